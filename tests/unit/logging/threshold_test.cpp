/*
 * Checks which entries pass the logger's level threshold, and what a logger does before anything
 * is configured.
 */
#include "logger_fixtures.hpp"

namespace logging::test {
namespace {

using Threshold = LoggerTest;

TEST_F(Threshold, WritesOnlyLevelsUpToIt) {
  log.setLevel(Level::warning);
  EXPECT_FALSE(log.enabled(Level::debug));
  EXPECT_FALSE(log.enabled(Level::info));
  EXPECT_TRUE(log.enabled(Level::warning));
  log.log(Level::debug, "d");
  log.logf(Level::info, "i %d", 1);
  log.logWithFields(Level::info, {{"k", "v"}}, "i");
  log.log(Level::warning, "w");
  log.log(Level::error, "e");
  EXPECT_THROW(log.fatalf("f %d", 1), Exited);
  // Waiting for three line feeds collects the lines together, so a dropped debug or info entry
  // that got through would spoil the comparison.
  EXPECT_EQ(take(3),
            "time=\"2021-03-04T05:06:07Z\" level=warning msg=w\n"
            "time=\"2021-03-04T05:06:07Z\" level=error msg=e\n"
            "time=\"2021-03-04T05:06:07Z\" level=fatal msg=\"f 1\"\n");
}

TEST_F(Threshold, StartsAtInfo) {
  // The fixture lowers its own logger to debug, so the initial threshold needs an untouched one.
  Logger fresh;
  EXPECT_TRUE(fresh.enabled(Level::info));
  EXPECT_FALSE(fresh.enabled(Level::debug));
}

TEST(ProcessLogger, StartsOnStandardErrorInTheDefaultLayout) {
  // The death test runs this in a child process, whose status and standard error are matched.
  EXPECT_EXIT(logger().fatal("bad ", Error{"HTTP_PORT"}), ::testing::ExitedWithCode(1),
              "^time=\"[-0-9T:Z+]+\" level=fatal msg=\"bad HTTP_PORT\"\n$");
}

}  // namespace
}  // namespace logging::test

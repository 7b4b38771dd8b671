/*
 * Checks what happens when an entry cannot be written: the logger puts a notice on a second
 * output, drops the entry, and a fatal entry still ends the process. The fixture points the log at
 * a full device and the notices at their own pipe.
 */
#include "logger_fixtures.hpp"

namespace logging::test {
namespace {

// Every write to /dev/full fails with "no space left on device".
class WriteFailure : public LoggerTest {
 protected:
  WriteFailure() : full(::open("/dev/full", O_WRONLY | O_CLOEXEC)) {
    log.setOutput(full);
    log.setNoticeOutput(notice.fd());
  }
  ~WriteFailure() override { ::close(full); }

  int full;
  Sink notice{Sink::Kind::pipe};
};

TEST_F(WriteFailure, WritesANoticeAndDropsTheEntry) {
  // Without the device the test stops here, before it compares a notice caused by some other
  // error.
  ASSERT_GE(full, 0);
  log.log(Level::info, "lost");
  EXPECT_EQ(notice.take(), "Failed to write to log, No space left on device\n");
  log.setOutput(sink.fd());
  log.log(Level::info, "next");
  EXPECT_EQ(take(), "time=\"2021-03-04T05:06:07Z\" level=info msg=next\n");  // nothing of the lost entry
}

TEST_F(WriteFailure, FatalStillEndsTheProcess) {
  ASSERT_GE(full, 0);
  // Starts at 0 so that a missing exit call fails the check below.
  int status = 0;
  try {
    log.fatalf("Unknown logging level %s. Choose between debug, info, warning or error.", "warn");
  } catch (const Exited& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(notice.take(), "Failed to write to log, No space left on device\n");
}

TEST(FatalExit, EndsAtOnceWithStatusOne) {
  const auto fatalOnFullDevice = [] {
    Logger log;
    log.setOutput(::open("/dev/full", O_WRONLY));
    // If exit handlers ran, this text would reach standard error and break the anchored pattern
    // below.
    std::atexit([] { [[maybe_unused]] auto n = ::write(STDERR_FILENO, "clean-up ran\n", 13); });
    log.fatal("gone");
  };
  EXPECT_EXIT(fatalOnFullDevice(), ::testing::ExitedWithCode(1),
              "^Failed to write to log, No space left on device\n$");
}

}  // namespace
}  // namespace logging::test

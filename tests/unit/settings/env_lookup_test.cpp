/*
 * Checks how LookupEnvOrString and LookupEnvOrInt treat a variable that is unset, set, or set to a
 * text that does not convert. The tests share one variable, which the fixture removes after each
 * of them so that no value carries over.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "settings/settings.hpp"

namespace settings {
namespace {

constexpr const char* kVar = "OAUTH_RELAY_TEST_VAR";

class EnvLookup : public testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kVar); }
  void set(const char* value) { ::setenv(kVar, value, 1); }
};

TEST_F(EnvLookup, StringSetButEmptyCountsAsSet) {
  EXPECT_EQ(LookupEnvOrString(kVar, "fallback"), "fallback");
  set("");
  EXPECT_EQ(LookupEnvOrString(kVar, "fallback"), "");
  set(" warning ");
  EXPECT_EQ(LookupEnvOrString(kVar, "fallback"), " warning ");
}

TEST_F(EnvLookup, IntUnsetOrDecimal) {
  EXPECT_EQ(LookupEnvOrInt(kVar, 80), 80);
  set("+8080");
  EXPECT_EQ(LookupEnvOrInt(kVar, 80), 8080);
  set("-9223372036854775808");
  EXPECT_EQ(LookupEnvOrInt(kVar, 80), INT64_MIN);
}

struct Fatal {
  const char* value;
  const char* pattern;  // what follows the key in the fatal message
};

TEST_F(EnvLookup, IntThatDoesNotConvertIsFatal) {
  // This style runs the test binary again for the child process instead of only forking.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const Fatal& f : {
           Fatal{"", R"(ParseInt: parsing \\"\\": invalid syntax)"},
           Fatal{"0x10", R"(ParseInt: parsing \\"0x10\\": invalid syntax)"},
           Fatal{" 8", R"(ParseInt: parsing \\" 8\\": invalid syntax)"},
           Fatal{"1_0", R"(ParseInt: parsing \\"1_0\\": invalid syntax)"},
           Fatal{"9223372036854775808",
                 R"(ParseInt: parsing \\"9223372036854775808\\": value out of range)"},
       }) {
    set(f.value);
    // The value is quoted in the ParseInt text and that text is quoted again as msg, so the log
    // line holds \"0x10\" and the pattern has to match a backslash before each inner quote.
    const std::string line = std::string(R"(level=fatal msg="LookupEnvOrInt\[OAUTH_RELAY_TEST_VAR\]: )") +
                             f.pattern + "\"\n";
    EXPECT_EXIT(LookupEnvOrInt(kVar, 80), testing::ExitedWithCode(1), line) << f.value;
  }
}

}  // namespace
}  // namespace settings

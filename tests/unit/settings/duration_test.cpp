/*
 * Checks parseDuration against texts it must read and texts it must refuse.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "settings/operating.hpp"

namespace {

using namespace std::chrono_literals;
using settings::parseDuration;

// Parts add up, so "1m0.25s" is 60 s + 250 ms = 60250 ms. The micro unit is read as "us" or with
// either Unicode mu.
TEST(Duration, ReadsOperatorTexts) {
  const struct {
    std::string_view text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},           {"30s", 30s},         {"1m30s", 90s},      {"500ms", 500ms},
      {"1.5h", 90min},      {"2h45m", 165min},    {"10us", 10us},      {"10\xC2\xB5s", 10us},  {"10\xCE\xBCs", 10us},
      {"7ns", 7ns},         {"0s", 0ns},          {".5s", 500ms},      {"1.s", 1s},
      {"1m0.25s", 60250ms}, {"100000h", 100000h},
  };
  for (const auto& c : cases) {
    const auto got = parseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Only zero may go without a unit. "3000000h" is well formed but comes to 1.08e19 ns, beyond a
// signed 64-bit count.
TEST(Duration, RefusesWhatIsNotADuration) {
  for (std::string_view text : {"", "30", "s", "-1s", "+1s", "1 s", "1sec", "1d", "1.5", ".s", "1s ",
                                "3000000h", "1m30", "ms"}) {
    EXPECT_FALSE(parseDuration(text).has_value()) << text;
  }
}

}  // namespace

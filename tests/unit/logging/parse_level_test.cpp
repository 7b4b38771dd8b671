/*
 * Checks that level words are parsed whatever their case, and that other text gives no level.
 */
#include <gtest/gtest.h>

#include "logging/logger.hpp"

namespace logging {
namespace {

TEST(ParseLevel, AcceptsTheFourWordsInAnyCase) {
  const std::pair<std::string_view, Level> cases[] = {
      {"debug", Level::debug}, {"Debug", Level::debug},     {"info", Level::info},
      {"INFO", Level::info},   {"warning", Level::warning}, {"WaRnInG", Level::warning},
      {"error", Level::error}, {"ERROR", Level::error},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parseLevel(text), level) << text;
}

TEST(ParseLevel, RefusesEverythingElse) {
  // "fatal" is refused although the logger writes it as a level text. The last entry is U+0130,
  // which must not be folded to a plain "i".
  for (std::string_view text : {"", "warn", "fatal", "trace", " error", "info ", "de bug", "infoo",
                                "\xc4\xb0nfo" /* capital I with dot */}) {
    EXPECT_EQ(parseLevel(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace logging

// The one UTF-8 decoder of the log layouts and the token record: each boundary
// of the strict rules, as the character decoded or the one byte it refuses.
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace {

struct DecodeCase {
  std::string text;
  char32_t rune;  // for an invalid start: the lone byte
  std::size_t width;
  bool valid;
};

TEST(Utf8, DecodesTheFirstSequenceOrRefusesOneByte) {
  const DecodeCase cases[] = {
      {"a", U'a', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},              // the smallest two-byte form
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},          // the smallest three-byte form
      {"\xED\x9F\xBF", 0xD7FF, 3, true},          // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3, true},          // just above them
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},     // the smallest four-byte form
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},    // the last code point
      {"\xE2\x82\xAC!", 0x20AC, 3, true},         // what follows is not read
      {"\x80", 0x80, 1, false},                   // a lone continuation byte
      {"\xBF\x80", 0xBF, 1, false},
      {"\xC0\x80", 0xC0, 1, false},               // overlong NUL
      {"\xC1\xBF", 0xC1, 1, false},               // overlong
      {"\xE0\x9F\xBF", 0xE0, 1, false},           // overlong three-byte form
      {"\xED\xA0\x80", 0xED, 1, false},           // a high surrogate
      {"\xED\xBF\xBF", 0xED, 1, false},           // a low surrogate
      {"\xF0\x8F\xBF\xBF", 0xF0, 1, false},       // overlong four-byte form
      {"\xF4\x90\x80\x80", 0xF4, 1, false},       // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xF5, 1, false},
      {"\xFF", 0xFF, 1, false},
      {"\xC3", 0xC3, 1, false},                   // truncated
      {"\xE2\x82", 0xE2, 1, false},
      {"\xF0\x9F\x98", 0xF0, 1, false},
      {"\xC3(", 0xC3, 1, false},                  // a non-continuation second byte
      {"\xE2\x82(", 0xE2, 1, false},              // ... third byte
      {"\xF0\x9F\x98(", 0xF0, 1, false},          // ... fourth byte
  };
  for (const DecodeCase& c : cases) {
    const text::DecodedRune r = text::decodeRune(c.text, 0);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.text);
    EXPECT_EQ(static_cast<std::uint32_t>(r.rune), static_cast<std::uint32_t>(c.rune))
        << testing::PrintToString(c.text);
    EXPECT_EQ(text::validSequenceLength(c.text, 0), c.valid ? c.width : 0) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, DecodesFromTheGivenOffsetAndNotPastTheText) {
  const std::string text = "ab\xC3\xA9";
  EXPECT_EQ(text::decodeRune(text, 2).rune, U'\u00E9');
  // A sequence cut by the end of the view is refused even when bytes follow in memory.
  EXPECT_FALSE(text::decodeRune(std::string_view(text).substr(0, 3), 2).valid);
}

}  // namespace

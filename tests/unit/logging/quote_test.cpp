#include <gtest/gtest.h>

#include <string>

#include "logging/logger.hpp"

namespace logging {
namespace {

struct QuoteCase {
  std::string_view text;
  std::string_view quoted;
};

TEST(Quote, EscapesByTheTable) {
  using namespace std::string_view_literals;
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text, with: punctuation!", R"("plain text, with: punctuation!")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x1f"sv, R"("\x01\x1b\x1f")"},
      {"nul\0byte"sv, R"("nul\x00byte")"},
      {"\x7f", R"("\u007f")"},
      // Invalid UTF-8: lone continuation, truncated sequence, overlong form,
      // surrogate, beyond U+10FFFF, bytes that never start a sequence.
      {"\x80", R"("\x80")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xfe\xff", R"("\xfe\xff")"},
      // Printable non-ASCII letters, marks, numbers, punctuation and symbols stay.
      {"caf\xc3\xa9 e\xcc\x81 \xe2\x85\xa7 \xc2\xab\xc2\xbb \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 e\xcc\x81 \xe2\x85\xa7 \xc2\xab\xc2\xbb \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is a valid, printable symbol
      // Non-printables below U+10000: C1 control, no-break space, other spaces,
      // line separator, format characters, private use, unassigned.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x83\xe3\x80\x80", R"("\u2003\u3000")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      // From U+10000 up: eight digits.
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << "input " << quote(c.text);
}

// Long texts are scanned in blocks: each escaped form at every offset of the
// blocks and of the tail, with plain text around it.
TEST(Quote, EscapesAtEveryOffsetOfALongText) {
  const QuoteCase marks[] = {{"\"", R"(\")"},         {"\\", R"(\\)"},      {"\x1f", R"(\x1f)"},
                             {"\x7f", R"(\u007f)"},   {"\x80", R"(\x80)"},    {"\xc3\xa9", "\xc3\xa9"},
                             {"\xe2\x80\xa8", R"(\u2028)"}, {" ", " "},     {"~", "~"}};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& m : marks) {
        const std::string before(at, 'p'), after(length - at, 'q');
        const std::string text = before + std::string(m.text) + after;
        EXPECT_EQ(quote(text), "\"" + before + std::string(m.quoted) + after + "\"") << quote(text);
      }
    }
  }
}

}  // namespace
}  // namespace logging

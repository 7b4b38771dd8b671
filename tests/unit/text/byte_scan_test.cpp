// The byte-set search, SSE2 and plain alike, against the set's own membership:
// each byte of a set at every offset of the 16-byte blocks and of the tail, the
// bytes outside it passed over, and a search that starts past the first match.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "text/byte_scan.hpp"

namespace {

using Find = std::size_t (*)(std::string_view, std::size_t);

struct Search {
  const char* name;
  text::ByteSet set;
  Find find;
  Find findPlain;
};

void PrintTo(const Search& s, std::ostream* os) { *os << s.name; }

template <text::ByteSet kSet>
Search search(const char* name) {
  return {name, kSet, &text::findFirstOf<kSet>, &text::findFirstOfPlain<kSet>};
}

class ByteScanTest : public testing::TestWithParam<Search> {};

TEST_P(ByteScanTest, FindsEachMemberAtEveryOffset) {
  const Search& s = GetParam();
  std::vector<char> members, others;
  for (int c = 0; c < 256; ++c) (s.set.contains(static_cast<char>(c)) ? members : others).push_back(static_cast<char>(c));
  ASSERT_FALSE(members.empty());
  ASSERT_FALSE(others.empty());
  for (const Find find : {s.find, s.findPlain}) {
    for (std::size_t length = 0; length <= 48; ++length) {
      std::string text(length, ' ');
      for (std::size_t i = 0; i < length; ++i) text[i] = others[(i * 7) % others.size()];
      EXPECT_EQ(find(text, 0), length) << s.name << " over " << length << " bytes outside the set";
      for (std::size_t at = 0; at < length; ++at) {
        for (const char c : members) {
          std::string marked = text;
          marked[at] = c;
          if (at + 1 < length) marked[length - 1] = c;  // a later one changes nothing
          ASSERT_EQ(find(marked, 0), at) << s.name << ": byte " << int(static_cast<unsigned char>(c)) << " at "
                                         << at << " of " << length;
        }
        // From past a match: the next one, or the end.
        std::string two = text;
        two[at] = members.front();
        for (std::size_t from = 0; from <= length; ++from)
          ASSERT_EQ(find(two, from), from <= at ? at : length) << s.name << ": from " << from << ", byte at " << at
                                                                 << " of " << length;
      }
    }
  }
}

// Sets of listed bytes only, of signed ranges only, of an inclusive range, and
// of both.
INSTANTIATE_TEST_SUITE_P(
    Sets, ByteScanTest,
    testing::Values(search<text::byteSet("&<>\"'")>("Listed"), search<text::byteSet("%")>("OneListed"),
                    search<text::byteSet("\x80\xff\x01\x7f" "a~\t=")>("EightListed"),
                    search<text::byteSet("", 1)>("NulOrHigh"), search<text::byteSet("", -128, 0x7E)>("DelOrHigh"),
                    search<text::byteSet("\"\\", 0x20, 0x7E)>("NotPlainAscii"),
                    search<text::withRange(text::byteSet("\x7f"), 0, 0x20)>("ControlSpaceOrDel"),
                    search<text::withRange(text::byteSet(""), -128, -100)>("LowestHigh")),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

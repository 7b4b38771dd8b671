// The byte searches of the reply path, against their plain definitions, with
// the byte to find at every offset of the 16-byte blocks and of the tail.
#include <gtest/gtest.h>

#include <string>

#include "http/byte_scan.hpp"

namespace {

struct Search {
  const char* name;
  std::size_t (*find)(std::string_view);
  std::string wanted;    // bytes it must find
  std::string unwanted;  // neighbours it must pass over
};

class ByteScanTest : public testing::TestWithParam<Search> {};

TEST_P(ByteScanTest, FindsTheFirstWantedByteAtEveryOffset) {
  const Search& s = GetParam();
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string text(length, 'a');
    for (std::size_t i = 0; i < length; ++i) text[i] = s.unwanted[i % s.unwanted.size()];
    EXPECT_EQ(s.find(text), length) << s.name << " over " << length << " unwanted bytes";
    for (std::size_t at = 0; at < length; ++at) {
      for (const char c : s.wanted) {
        std::string marked = text;
        marked[at] = c;
        if (at + 1 < length) marked[length - 1] = c;  // a later one changes nothing
        EXPECT_EQ(s.find(marked), at) << s.name << ": byte " << int(static_cast<unsigned char>(c)) << " at " << at
                                      << " of " << length;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Searches, ByteScanTest,
    testing::Values(Search{"NulOrHigh", http::findNulOrHighByte, std::string("\0\x80\xff\xc3", 4),
                           std::string("\x01\x7f a~%", 6)},
                    Search{"HtmlSpecial", http::findHtmlSpecial, "&<>\"'", "%;=?@!#a\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

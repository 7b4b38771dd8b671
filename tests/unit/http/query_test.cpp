#include "http/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using http::QueryValues;
using namespace std::string_literals;

struct ParseCase {
  std::string query;
  QueryValues expected;
};

class ParseQueryTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseQueryTest, ReadsValuesPerKey) {
  EXPECT_EQ(http::ParseQuery(GetParam().query), GetParam().expected) << GetParam().query;
}

INSTANTIATE_TEST_SUITE_P(
    Separators, ParseQueryTest,
    testing::Values(ParseCase{"", {}},
                    ParseCase{"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
                    ParseCase{"a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}},
                    ParseCase{"&&a=1;;&;b=2&", {{"a", {"1"}}, {"b", {"2"}}}},
                    ParseCase{"&;", {}},
                    // An escaped separator is data, not a cut.
                    ParseCase{"a=x%26y%3Bz", {{"a", {"x&y;z"}}}}));

INSTANTIATE_TEST_SUITE_P(
    KeysAndValues, ParseQueryTest,
    testing::Values(ParseCase{"a", {{"a", {""}}}},
                    ParseCase{"a=", {{"a", {""}}}},
                    ParseCase{"=v", {{"", {"v"}}}},
                    ParseCase{"=", {{"", {""}}}},
                    ParseCase{"a=b=c", {{"a", {"b=c"}}}},
                    ParseCase{"k=1&k=2;k=3&j=0&k=", {{"k", {"1", "2", "3", ""}}, {"j", {"0"}}}}));

INSTANTIATE_TEST_SUITE_P(
    Decoding, ParseQueryTest,
    testing::Values(ParseCase{"a+b=c+d", {{"a b", {"c d"}}}},
                    ParseCase{"%41%6a=%2B%2b", {{"Aj", {"++"}}}},
                    ParseCase{"k=%20+%2520", {{"k", {"  %20"}}}},  // decoded once
                    ParseCase{"k=%00%7f%80%FF", {{"k", {"\0\x7f\x80\xff"s}}}},
                    ParseCase{"k=\xff\xfe\xc3", {{"k", {"\xff\xfe\xc3"}}}},
                    ParseCase{"caf%C3%A9=%E2%82%AC", {{"caf\xc3\xa9", {"\xe2\x82\xac"}}}}));

INSTANTIATE_TEST_SUITE_P(
    MalformedPiecesDropped, ParseQueryTest,
    testing::Values(ParseCase{"a=%zz&b=2", {{"b", {"2"}}}},
                    ParseCase{"a%=1;b=2", {{"b", {"2"}}}},
                    ParseCase{"a=%4&b=2", {{"b", {"2"}}}},
                    ParseCase{"b=1&a=x%", {{"b", {"1"}}}},
                    ParseCase{"b=1&a=%2", {{"b", {"1"}}}},
                    ParseCase{"%g1", {}},
                    // The piece goes whole, the key's other pieces stay.
                    ParseCase{"k=1&k=%x1&k=3", {{"k", {"1", "3"}}}},
                    ParseCase{"k%zz=1&k=2", {{"k", {"2"}}}}));

TEST(FirstValue, FirstOfRepeatedKeyAndEmptyWhenAbsent) {
  const QueryValues values = http::ParseQuery("k=first&k=second&e=");
  EXPECT_EQ(http::FirstValue(values, "k"), "first");
  EXPECT_EQ(http::FirstValue(values, "e"), "");
  EXPECT_EQ(http::FirstValue(values, "absent"), "");
  EXPECT_EQ(http::FirstValue(QueryValues{{"k", {}}}, "k"), "");
}

struct EscapeCase {
  std::string value;
  std::string expected;
};

class QueryEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(QueryEscapeTest, WritesComponent) {
  EXPECT_EQ(http::QueryEscape(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, QueryEscapeTest,
    testing::Values(EscapeCase{"", ""},
                    EscapeCase{"AZaz09-._~", "AZaz09-._~"},
                    EscapeCase{" ", "+"},
                    EscapeCase{"+", "%2B"},
                    EscapeCase{"a b&c/d", "a+b%26c%2Fd"},
                    EscapeCase{"=?#%;:@!*'()", "%3D%3F%23%25%3B%3A%40%21%2A%27%28%29"},
                    EscapeCase{"\0\r\n\t\x7f"s, "%00%0D%0A%09%7F"},
                    EscapeCase{"caf\xc3\xa9\xff\x80", "caf%C3%A9%FF%80"},
                    EscapeCase{"https://c.example/cb-1", "https%3A%2F%2Fc.example%2Fcb-1"}));

TEST(AppendQueryEscaped, KeepsWhatIsThere) {
  std::string out = "x=";
  http::AppendQueryEscaped(out, "a b");
  http::AppendQueryEscaped(out, "");
  http::AppendQueryEscaped(out, "&");
  EXPECT_EQ(out, "x=a+b%26");
}

// What the relay writes into an address, the relay reads back unchanged, for
// every byte value.
TEST(QueryEscape, EveryByteRoundTripsThroughParseQuery) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const QueryValues values = http::ParseQuery("k=" + http::QueryEscape(all) + "&" +
                                              http::QueryEscape(all) + "=v");
  EXPECT_EQ(http::FirstValue(values, "k"), all);
  EXPECT_EQ(http::FirstValue(values, all), "v");
}

}  // namespace

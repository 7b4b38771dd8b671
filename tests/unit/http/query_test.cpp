#include "http/query.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/placed_text.hpp"

namespace text {

// Failures show the entries in arrival order.
void PrintTo(const QueryValues& values, std::ostream* os) {
  *os << "{";
  for (const auto& e : values.entries()) *os << " " << testing::PrintToString(std::pair(e.key, e.value));
  *os << " }";
}

}  // namespace text

namespace {

using http::QueryValues;
using namespace std::string_literals;

struct ParseCase {
  std::string query;
  QueryValues expected;
};

class ParseQueryTest : public testing::TestWithParam<ParseCase> {};

// The query is a view into the connection's read buffer, which holds the next
// request's bytes after it.
TEST_P(ParseQueryTest, ReadsValuesPerKey) {
  const ParseCase& c = GetParam();
  test::forEachPlacement(c.query, [&c](std::string_view query) {
    EXPECT_EQ(http::parseQuery(query), c.expected) << c.query;
  });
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

// Decoded parts share one room of owned text; each must keep its own bytes beside
// the borrowed ones, and a dropped piece must not disturb the parts around it.
INSTANTIATE_TEST_SUITE_P(
    DecodedBesideBorrowed, ParseQueryTest,
    testing::Values(ParseCase{"k=%41&k=b&k=%42", {{"k", {"A", "b", "B"}}}},
                    ParseCase{"%41=%42&%43=%44&e=f", {{"A", {"B"}}, {"C", {"D"}}, {"e", {"f"}}}},
                    ParseCase{"k=%41&k=%42%4x&k=+&%43=%zz&k=%43", {{"k", {"A", " ", "C"}}}}));

// The query is read in blocks of sixteen bytes, the last block overlapping the
// one before: a separator, an "=" or a "+" is found wherever it stands, and no
// block reads past the query's end.
TEST(ParseQuery, SpecialByteFoundAtEveryPlace) {
  const auto expectParsed = [](const std::string& query, const QueryValues& expected) {
    test::forEachPlacement(query, [&](std::string_view placed) { EXPECT_EQ(http::parseQuery(placed), expected) << query; });
  };
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      const std::string before(at, 'a');
      const std::string after(size - at - 1, 'b');
      QueryValues cutValues;
      if (!before.empty()) cutValues.add(before, "");
      if (!after.empty()) cutValues.add(after, "");
      expectParsed(before + "&" + after, cutValues);
      expectParsed(before + "=" + after, QueryValues{{before, {after}}});
      expectParsed(before + "+" + after, QueryValues{{before + " " + after, {""}}});
    }
  }
}

// More entries than fit inline: arrival order holds across the spill, and so
// does the first value of a key that recurs past it.
TEST(ParseQuery, ManyEntriesKeepArrivalOrder) {
  std::string query;
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "k" + std::to_string(i % 5);
    const std::string value = "v" + std::to_string(i);
    query += key + "=" + (i % 3 == 0 ? http::queryEscape(value + " ") : value) + "&";
    expected.emplace_back(key, i % 3 == 0 ? value + " " : value);
  }
  const QueryValues values = http::parseQuery(query);
  ASSERT_EQ(values.entries().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(values.entries()[i].key, expected[i].first) << i;
    EXPECT_EQ(values.entries()[i].value, expected[i].second) << i;
  }
  EXPECT_EQ(http::firstValue(values, "k4"), "v4");
}

// A query longer than the inline text, every value decoded: the values stay
// right to the last, and a copy keeps them once the query text is gone.
TEST(ParseQuery, CopyOwnsDecodedAndBorrowedText) {
  auto query = std::make_unique<std::string>();
  for (int i = 0; i < 100; ++i) *query += "k" + std::to_string(i) + "=%41+" + std::to_string(i) + ";";
  QueryValues copy{{"old", {"text"}}};
  {
    const QueryValues values = http::parseQuery(*query);
    ASSERT_EQ(values.entries().size(), 100u);
    copy = values;
  }
  query->assign(query->size(), 'x');
  query.reset();
  ASSERT_EQ(copy.entries().size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(copy.entries()[i].key, "k" + std::to_string(i));
    EXPECT_EQ(copy.entries()[i].value, "A " + std::to_string(i));
  }
  EXPECT_EQ(http::firstValue(copy, "old"), "");
}

// Equal values are equal whether they were borrowed or decoded, and whatever
// the order between keys; within a key the order counts.
TEST(QueryValues, EqualityComparesValuesPerKey) {
  EXPECT_EQ(http::parseQuery("k=ab&j=c"), http::parseQuery("j=%63&k=%61b"));
  EXPECT_EQ(http::parseQuery("k=1&j=2&k=3"), (QueryValues{{"j", {"2"}}, {"k", {"1", "3"}}}));
  EXPECT_NE(http::parseQuery("k=1&k=2"), http::parseQuery("k=2&k=1"));
  EXPECT_NE(http::parseQuery("k=1&k=2"), http::parseQuery("k=1"));
  EXPECT_NE(http::parseQuery("k=1"), http::parseQuery("j=1"));
}

// Values read from a temporary string would point into freed text.
template <class T>
concept Parsable = requires(T&& text) { http::parseQuery(std::forward<T>(text)); };
static_assert(!Parsable<std::string>);
static_assert(Parsable<const std::string&> && Parsable<std::string_view> && Parsable<const char*>);

TEST(FirstValue, FirstOfRepeatedKeyAndEmptyWhenAbsent) {
  const QueryValues values = http::parseQuery("k=first&k=second&e=");
  EXPECT_EQ(http::firstValue(values, "k"), "first");
  EXPECT_EQ(http::firstValue(values, "e"), "");
  EXPECT_EQ(http::firstValue(values, "absent"), "");
  EXPECT_EQ(http::firstValue(QueryValues{{"k", {}}}, "k"), "");
}

struct EscapeCase {
  std::string value;
  std::string expected;
};

class QueryEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(QueryEscapeTest, WritesComponent) {
  EXPECT_EQ(http::queryEscape(GetParam().value), GetParam().expected);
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
                    EscapeCase{"https://c.example/cb-1", "https%3A%2F%2Fc.example%2Fcb-1"},
                    // Longer than sixteen bytes: escapes at the ends of blocks,
                    // a run of plain blocks, a tail shorter than a block.
                    EscapeCase{"0123456789abcde/0123456789abcdefZ yxwvutsrqponm~`@[{\xc3\xa9",
                               "0123456789abcde%2F0123456789abcdefZ+yxwvutsrqponm~%60%40%5B%7B%C3%A9"},
                    EscapeCase{std::string(40, 'a') + "\x80", std::string(40, 'a') + "%80"}));

TEST(AppendQueryEscaped, KeepsWhatIsThere) {
  std::string out = "x=";
  http::appendQueryEscaped(out, "a b");
  http::appendQueryEscaped(out, "");
  http::appendQueryEscaped(out, "&");
  EXPECT_EQ(out, "x=a+b%26");
}

// What the relay writes into an address, the relay reads back unchanged, for
// every byte value.
TEST(QueryEscape, EveryByteRoundTripsThroughParseQuery) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string query = "k=" + http::queryEscape(all) + "&" + http::queryEscape(all) + "=v";
  const QueryValues values = http::parseQuery(query);
  EXPECT_EQ(http::firstValue(values, "k"), all);
  EXPECT_EQ(http::firstValue(values, all), "v");
}

}  // namespace

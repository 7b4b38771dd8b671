/*
 * Checks how the logger builds one message from its operands: joined plainly, put into a format,
 * or rendered from query values with grouping and masking. Each case logs one entry, and message()
 * takes the line back and strips prefix and padding, so that the text alone is compared. The
 * entries must therefore be at info level, in the default layout and within the first second of
 * the fixture's clock. Otherwise message() returns an "unexpected line" text, which shows up in
 * the failed comparison.
 */
#include <functional>
#include <string>
#include <vector>

#include "logger_fixtures.hpp"

namespace logging::test {
namespace {

// Messages are read back from the coloured line, which writes them unquoted.
class Compose : public TerminalLoggerTest {
 protected:
  std::string message() {
    std::string line = take();
    const std::string prefix = "\x1b[36mINFO\x1b[0m[0000] ";
    if (!line.starts_with(prefix) || !line.ends_with(" \n")) return "unexpected line: " + quote(line);
    line = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    // For an empty message find_last_not_of gives npos, and npos + 1 is 0, so the whole padding is
    // erased and "" remains.
    line.erase(line.find_last_not_of(' ') + 1);  // the padding; no message here ends in a space
    return line;
  }
};

// `call` logs exactly one entry. Lambdas that capture by reference use locals of the test, so
// cases must not outlive it.
struct ComposeCase {
  std::function<void(Logger&)> call;
  std::string_view message;
};

// The keys are out of order on purpose, since the expected texts list them sorted. It is a global
// so that lambdas without a capture can use it.
const QueryValues kQuery{{"grant_type", {"authorization_code"}}, {"client_id", {"abc"}}, {"code", {"def"}}};

TEST_F(Compose, PlainJoinSpacesOnlyBetweenNonTexts) {
  const Error failure{"boom"};
  // A space goes between two operands only if neither is a text: 1, 2, -3 are spaced, but "port",
  // 80, "x" gives "port80x". An error counts as a non-text. The smallest 64-bit number is written
  // as a subtraction because its digits alone do not fit a signed literal.
  const ComposeCase cases[] = {
      {[](Logger& l) { l.log(Level::info, "a", "b", "c"); }, "abc"},
      {[](Logger& l) { l.log(Level::info, 1, 2, -3); }, "1 2 -3"},
      {[](Logger& l) { l.log(Level::info, "port", 80, "x"); }, "port80x"},
      {[&](Logger& l) { l.log(Level::info, failure, 7, failure); }, "boom 7 boom"},
      {[&](Logger& l) { l.log(Level::info, "failed: ", failure); }, "failed: boom"},
      {[](Logger& l) { l.log(Level::info, "Query received - ", kQuery); }, "Query received - map[client_id:[abc] code:[def] grant_type:[authorization_code]]"},
      {[](Logger& l) { l.log(Level::info, kQuery, 1); }, "map[client_id:[abc] code:[def] grant_type:[authorization_code]] 1"},
      {[](Logger& l) { l.log(Level::info, std::int64_t{-9223372036854775807 - 1}, std::uint16_t{65535}); }, "-9223372036854775808 65535"},
      {[](Logger& l) { l.log(Level::info, std::string("owned"), std::string_view("view")); }, "ownedview"},
  };
  for (const auto& c : cases) {
    c.call(log);
    EXPECT_EQ(message(), c.message);
  }
}

TEST_F(Compose, FormatReplacesPlaceholdersInOrder) {
  const Error failure{"parsing \"x\": invalid syntax"};
  // %v takes an operand of either kind, while %d and %s name the type and value of one that does
  // not suit them. "%%" uses up no operand.
  const ComposeCase cases[] = {
      {[](Logger& l) { l.logf(Level::info, "no placeholders"); }, "no placeholders"},
      {[&](Logger& l) { l.logf(Level::info, "LookupEnvOrInt[%s]: %v", "HTTP_PORT", failure); },
       "LookupEnvOrInt[HTTP_PORT]: parsing \"x\": invalid syntax"},
      {[](Logger& l) { l.logf(Level::info, "%d/%v/%s", 42, 43, "t"); }, "42/43/t"},
      {[](Logger& l) { l.logf(Level::info, "%v!", kQuery); }, "map[client_id:[abc] code:[def] grant_type:[authorization_code]]!"},
      {[](Logger& l) { l.logf(Level::info, "%q", "a\"b\x01"); }, "\"a\\\"b\\x01\""},
      {[](Logger& l) { l.logf(Level::info, "100%% sure"); }, "100% sure"},
      // A mistaken format shows what went wrong instead of losing an operand.
      {[](Logger& l) { l.logf(Level::info, "%d and %s", "text", 5); }, "%!d(string=text) and %!s(int=5)"},
      {[](Logger& l) { l.logf(Level::info, "%s and %s", "one"); }, "one and %!s(MISSING)"},
      {[](Logger& l) { l.logf(Level::info, "only %s", "one", 2); }, "only one%!(EXTRA int=2)"},
      {[](Logger& l) { l.logf(Level::info, "trailing %"); }, "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) {
    c.call(log);
    EXPECT_EQ(message(), c.message);
  }
}

TEST_F(Compose, QueryValuesRendering) {
  // Upper case sorts before lower case, so "A" comes before "a". Values are joined by single
  // spaces without quotes, which is why two empty ones give "[ ]".
  const std::pair<QueryValues, std::string_view> cases[] = {
      {{}, "map[]"},
      {{{"b", {"2", "1", "3"}}, {"a", {""}}, {"A", {"x y", "%"}}}, "map[A:[x y %] a:[] b:[2 1 3]]"},
      {{{"k", {}}}, "map[]"},  // a key without values holds no entry
      {{{"k", {"", ""}}}, "map[k:[ ]]"},
  };
  for (const auto& [query, rendered] : cases) {
    log.log(Level::info, query);
    EXPECT_EQ(message(), rendered);
  }
}

// Values as a query delivers them, keys interleaved: grouped per key at render
// time, each key's values in arrival order, masked ones too.
TEST_F(Compose, InterleavedValuesGroupedByKey) {
  QueryValues query;
  const std::pair<std::string_view, std::string_view> arrivals[] = {
      {"b", "2"}, {"client_secret", "s1"}, {"a", ""}, {"A", "x y"}, {"b", "1"}, {"client_secret", "s2"},
      {"A", "%"}, {"b", "3"}};
  for (const auto& [key, value] : arrivals) query.add(key, value);
  log.log(Level::info, query);
  EXPECT_EQ(message(), "map[A:[x y %] a:[] b:[2 1 3] client_secret:[[hidden] [hidden]]]");
}

// A few values are ordered one way and a long query another: both group alike,
// each key's values in arrival order (not in byte order: "10" after "9").
TEST_F(Compose, LongQueryGroupedAlike) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 12; ++i) numbers.push_back(std::to_string(i));
  QueryValues query;
  // Adds 36 values in the order c, b, a for each number, so the keys have to be reordered while
  // the twelve values of each keep their sequence.
  for (const std::string& n : numbers)
    for (const char* key : {"c", "b", "a"}) query.add(key, n);
  const std::string values = "0 1 2 3 4 5 6 7 8 9 10 11";
  log.log(Level::info, query);
  EXPECT_EQ(message(), "map[a:[" + values + "] b:[" + values + "] c:[" + values + "]]");
}

TEST_F(Compose, SecretsNeverReachTheLine) {
  // Names are matched with their case, so "Client_Secret" is shown. Each masked value gets its own
  // "[hidden]", and so their number stays visible.
  const QueryValues query{{"client_secret", {"s1", "s2"}},
                          {"refresh_token", {"r1"}},
                          {"Client_Secret", {"shown"}},
                          {"client_id", {"abc"}}};
  log.log(Level::info, "Query received - ", query);
  EXPECT_EQ(message(), "Query received - map[Client_Secret:[shown] client_id:[abc] client_secret:[[hidden] [hidden]] "
                       "refresh_token:[[hidden]]]");
  // The format path must mask just as the plain one does.
  log.logf(Level::info, "%v", query);
  EXPECT_EQ(message(), "map[Client_Secret:[shown] client_id:[abc] client_secret:[[hidden] [hidden]] "
                       "refresh_token:[[hidden]]]");
}

}  // namespace
}  // namespace logging::test

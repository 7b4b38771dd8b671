/*
 * Checks, byte for byte, the lines the logger writes in its JSON layout. A test sets the clock or
 * zone, logs one entry through the fixture's pipe or pseudo-terminal, then takes that line back
 * before logging the next. Each expected line is built from the same pieces: the time, the level,
 * the message, then the fields in name order. The clock value and TZ are shared state, so the time
 * test changes them while the others rely on the fixture's defaults.
 */
#include "logger_fixtures.hpp"

namespace logging::test {
namespace {

class JsonLine : public LoggerTest {
 protected:
  // The base constructor has already set up the logger, so this only replaces its layout.
  JsonLine() { use(Layout::json); }
};

// The fixture's clock, 05:06:07 in UTC0, has no fraction, yet six digits are still written.
const std::string kTime = R"("time":"2021-03-04T05:06:07.000000Z")";

TEST_F(JsonLine, StartUpEntry) {
  log.logf(Level::info, "Starting Server on port %d\n", 80);
  EXPECT_EQ(take(), "{" + kTime + R"(,"level":"info","msg":"Starting Server on port 80\n"})" "\n");
}

TEST_F(JsonLine, LevelTextsAndAnEmptyMessage) {
  const std::pair<Level, std::string_view> cases[] = {
      {Level::error, "error"}, {Level::warning, "warning"}, {Level::info, "info"}, {Level::debug, "debug"}};
  // An empty message keeps its "msg" member here, while the default plain layout leaves the pair
  // out.
  for (const auto& [level, text] : cases) {
    log.log(level, "");
    EXPECT_EQ(take(), "{" + kTime + R"(,"level":")" + std::string(text) + R"(","msg":""})" "\n");
  }
  // The entry is written before the exit action throws, so the line can still be read afterwards.
  EXPECT_THROW(log.fatalf("Unknown logging level %s.", "x"), Exited);
  EXPECT_EQ(take(), "{" + kTime + R"(,"level":"fatal","msg":"Unknown logging level x."})" "\n");
}

struct ZoneCase {
  const char* tz;
  std::chrono::microseconds fraction;
  std::string_view time;
};

TEST_F(JsonLine, TimeWithFractionAndZoneOffset) {
  // TZ strings count hours west of UTC, so "XXX-1" lies one hour east and is written as +01:00.
  const ZoneCase cases[] = {
      {"UTC0", std::chrono::microseconds(123456), "2021-03-04T05:06:07.123456Z"},
      {"XXX-1", std::chrono::microseconds(1), "2021-03-04T06:06:07.000001+01:00"},
      {"<-0330>3:30", std::chrono::microseconds(999999), "2021-03-04T01:36:07.999999-03:30"},
  };
  // Each pass overwrites the clock, so the fraction must be added to this saved start and not to
  // the previous case's time.
  const TimePoint second = now;
  for (const auto& c : cases) {
    SetTimeZone(c.tz);
    // With 999999 microseconds the fraction is .999999999, which rounding would carry into second
    // 08.
    now = second + c.fraction + std::chrono::nanoseconds(999);  // below a microsecond: cut, not rounded
    log.log(Level::info, "m");
    EXPECT_EQ(take(), R"({"time":")" + std::string(c.time) + R"(","level":"info","msg":"m"})" "\n") << c.tz;
  }
}

// Fields follow in name order, masked as in every layout; a field named like one
// of the three members every line has is renamed in its place, so no member
// appears twice.
TEST_F(JsonLine, FieldsMaskedAndNeverHidingTheLineMembers) {
  const Fields fields{{"msg", "x"},   {"time", "t"},           {"level", "l"}, {"client_secret", "s3cret"},
                      {"a", ""},      {"refresh_token", "r3"}, {"code", "def"}};
  log.logWithFields(Level::debug, fields, "result");
  // Sorting uses the original names: "time" comes after "refresh_token", so "fields.time" stands
  // last.
  EXPECT_EQ(take(), "{" + kTime +
                        R"(,"level":"debug","msg":"result","a":"","client_secret":"[hidden]","code":"def",)"
                        R"("fields.level":"l","fields.msg":"x","refresh_token":"[hidden]","fields.time":"t"})" "\n");
  const QueryValues query{{"client_secret", {"s1"}}, {"client_id", {"abc"}}};
  log.log(Level::debug, "Query received - ", query);
  EXPECT_EQ(take(), "{" + kTime +
                        R"(,"level":"debug","msg":"Query received - map[client_id:[abc] client_secret:[[hidden]]]"})"
                        "\n");
}

struct ValueCase {
  std::string value;
  std::string written;  // inside the quotes
};

// Every value becomes one JSON string: escapes where JSON needs them, U+FFFD
// for each byte that is not UTF-8, \u escapes for whatever the quoting would
// not print (line and paragraph separators, bidi and format controls, C1).
TEST_F(JsonLine, HostileValuesStayOneString) {
  // The explicit length 7 keeps the text after the NUL, and "\x9b" is split from "2J" because the
  // 2 would otherwise join the hex escape. U+E0001 lies above U+FFFF, so it becomes the surrogate
  // pair db40, dc01.
  const ValueCase cases[] = {
      {"", ""},
      {"say \"hi\" \\ /", R"(say \"hi\" \\ /)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"\x01\x1b[2J\x1f\x7f", R"(\u0001\u001b[2J\u001f\u007f)"},
      {std::string("nul\0end", 7), R"(nul\u0000end)"},
      {"\xff\xfe", R"(\ufffd\ufffd)"},
      {"cut\xe2\x82", R"(cut\ufffd\ufffd)"},
      {"over\xc0\xaf sur\xed\xa0\x80", R"(over\ufffd\ufffd sur\ufffd\ufffd\ufffd)"},
      {"\x9b" "2J \xc2\x9b", R"(\ufffd2J \u009b)"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9rlo\xe2\x80\xae", R"(ls\u2028ps\u2029rlo\u202e)"},
      {"nbsp\xc2\xa0zw\xe2\x80\x8b bom\xef\xbb\xbf", R"(nbsp\u00a0zw\u200b bom\ufeff)"},
      {"tag\xf3\xa0\x80\x81", R"(tag\udb40\udc01)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string(20, 'a') + "\"" + std::string(20, 'b') + "\n", std::string(20, 'a') + "\\\"" + std::string(20, 'b') + "\\n"},
  };
  for (const auto& c : cases) {
    // The same value goes in as message and as field, so both must be escaped alike.
    log.logWithFields(Level::info, {{"v", c.value}}, c.value);
    const std::string& s = c.written;
    EXPECT_EQ(take(), "{" + kTime + R"(,"level":"info","msg":")" + s + R"(","v":")" + s + "\"}\n") << quote(c.value);
  }
}

using JsonLineOnATerminal = TerminalLoggerTest;

TEST_F(JsonLineOnATerminal, IsNeverColoured) {
  use(Layout::json);
  log.log(Level::warning, "m");
  EXPECT_EQ(take(), "{" + kTime + R"(,"level":"warning","msg":"m"})" "\n");
}

}  // namespace
}  // namespace logging::test

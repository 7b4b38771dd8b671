/*
 * Checks the two plain key="value" layouts on a pipe: the default one, which quotes a value only
 * when needed, and the configured one, which quotes each value and writes the time without a zone.
 * Tests start in the default layout and call use() to switch, and the choice lasts until the next
 * call. Each entry is read back before the next is logged, so a comparison sees one line.
 */
#include "logger_fixtures.hpp"

namespace logging::test {
namespace {

using PlainLine = LoggerTest;

TEST_F(PlainLine, ConfiguredLayoutQuotesEveryValue) {
  use(Layout::configured);
  log.logf(Level::info, "Starting Server on port %d\n", 80);
  EXPECT_EQ(take(), "time=\"2021-03-04 05:06:07\" level=\"info\" msg=\"Starting Server on port 80\\n\"\n");
  log.logWithFields(Level::debug, {{"b", "two"}, {"a", ""}, {"c", "x y"}}, "result");
  // The fields were given as b, a, c and come out sorted by name.
  EXPECT_EQ(take(), "time=\"2021-03-04 05:06:07\" level=\"debug\" msg=\"result\" a=\"\" b=\"two\" c=\"x y\"\n");
}

TEST_F(PlainLine, DefaultLayoutQuotesOnlyWhatNeedsIt) {
  // The "plain" value gathers punctuation that needs no quotes. A space, colon, bracket, equals
  // sign, quote or non-ASCII letter brings them on, but an empty value does not.
  log.logWithFields(Level::warning,
                    {{"plain", "az-AZ.09_/@^+"}, {"empty", ""}, {"space", "a b"}, {"colon", "a:b"},
                     {"bracket", "[x]"}, {"accent", "caf\xc3\xa9"}, {"quote", "\""}, {"eq", "a=b"}},
                    "hello");
  EXPECT_EQ(take(),
            "time=\"2021-03-04T05:06:07Z\" level=warning msg=hello accent=\"caf\xc3\xa9\" bracket=\"[x]\" "
            "colon=\"a:b\" empty= eq=\"a=b\" plain=az-AZ.09_/@^+ quote=\"\\\"\" space=\"a b\"\n");
}

TEST_F(PlainLine, EmptyMessageLeavesOutTheMsgPair) {
  log.log(Level::error, "");
  EXPECT_EQ(take(), "time=\"2021-03-04T05:06:07Z\" level=error\n");
  log.logWithFields(Level::error, {{"k", "v"}}, "");
  EXPECT_EQ(take(), "time=\"2021-03-04T05:06:07Z\" level=error k=v\n");
}

TEST_F(PlainLine, LineFeedsAndControlsStayEscapedOnOneLine) {
  log.log(Level::info, "one\ntwo\x1b[2J\r");
  EXPECT_EQ(take(), "time=\"2021-03-04T05:06:07Z\" level=info msg=\"one\\ntwo\\x1b[2J\\r\"\n");
}

TEST_F(PlainLine, LevelTexts) {
  const std::pair<Level, std::string_view> cases[] = {
      {Level::error, "error"}, {Level::warning, "warning"}, {Level::info, "info"}, {Level::debug, "debug"}};
  for (const auto& [level, text] : cases) {
    log.log(level, "m");
    EXPECT_EQ(take(), "time=\"2021-03-04T05:06:07Z\" level=" + std::string(text) + " msg=m\n");
  }
  EXPECT_THROW(log.fatal("m"), Exited);
  EXPECT_EQ(take(), "time=\"2021-03-04T05:06:07Z\" level=fatal msg=m\n");
}

TEST_F(PlainLine, SecretFieldsAreMasked) {
  // Masking goes by the whole field name: "refresh_token" is shown as the value of grant_type, and
  // the field "refresh_token_x" is shown too.
  const Fields fields{{"client_id", "abc"},  {"client_secret", "s3cret"}, {"code", "def"},
                      {"grant_type", "refresh_token"}, {"refresh_token", "r3fresh"}, {"refresh_token_x", "shown"}};
  log.logWithFields(Level::debug, fields, "result");
  EXPECT_EQ(take(), "time=\"2021-03-04T05:06:07Z\" level=debug msg=result client_id=abc client_secret=\"[hidden]\" "
                    "code=def grant_type=refresh_token refresh_token=\"[hidden]\" refresh_token_x=shown\n");
  use(Layout::configured);
  // An empty secret is masked as well, so the line does not tell that it was empty.
  log.logWithFields(Level::debug, {{"client_secret", ""}}, "result");
  EXPECT_EQ(take(), "time=\"2021-03-04 05:06:07\" level=\"debug\" msg=\"result\" client_secret=\"[hidden]\"\n");
}

struct ZoneCase {
  const char* tz;
  std::string_view defaultTime;
  std::string_view configuredTime;
};

TEST_F(PlainLine, TimestampsInLocalTime) {
  // The date moves with the zone: "XXX11" is eleven hours behind UTC, so 05:06:07 on 4 March
  // becomes 18:06:07 on 3 March.
  const ZoneCase cases[] = {
      {"UTC0", "2021-03-04T05:06:07Z", "2021-03-04 05:06:07"},
      {"XXX-1", "2021-03-04T06:06:07+01:00", "2021-03-04 06:06:07"},
      {"<-0330>3:30", "2021-03-04T01:36:07-03:30", "2021-03-04 01:36:07"},
      {"XXX-14", "2021-03-04T19:06:07+14:00", "2021-03-04 19:06:07"},
      {"XXX11", "2021-03-03T18:06:07-11:00", "2021-03-03 18:06:07"},
  };
  now += std::chrono::milliseconds(999);  // fractions of a second are never shown
  for (const auto& c : cases) {
    SetTimeZone(c.tz);
    // The previous pass left the configured layout on, so the default must be set again.
    use(Layout::defaults);
    log.log(Level::info, "m");
    EXPECT_EQ(take(), "time=\"" + std::string(c.defaultTime) + "\" level=info msg=m\n") << c.tz;
    use(Layout::configured);
    log.log(Level::info, "m");
    EXPECT_EQ(take(), "time=\"" + std::string(c.configuredTime) + "\" level=\"info\" msg=\"m\"\n") << c.tz;
  }
}

}  // namespace
}  // namespace logging::test

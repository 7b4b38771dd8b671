/*
 * Checks the log entry written for a finished request, and the functions that decide which path
 * and request id it may show. The entry tests share one course: use() picks the layout,
 * logRequest() writes a record to the fixture's `log`, and take() hands back the text for
 * comparison. The expected lines carry one fixed time, which the fixtures have to supply. The
 * remaining tests call accessPath(), keptRequestId() and the request parser directly, without a
 * logger.
 */
#include "http/access_log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>

#include "http/request_parser.hpp"
#include "logging/logger_fixtures.hpp"

namespace {

using logging::Layout;
using logging::test::LoggerTest;
using logging::test::TerminalLoggerTest;
using namespace std::chrono_literals;

// The record keeps the address of `upstream`, so the note must live until the record has been
// logged.
http::RequestRecord tokenRecord(const http::UpstreamNote& upstream) {
  // The starting point is arbitrary, as only the difference to `end` is logged: 1500 ms and 999 ns
  // give "1.500000".
  const http::AccessClock::time_point start{10s};
  return {.method = "POST",
          .path = "/token",
          .status = 200,
          .bytes = 1234,
          .start = start,
          .end = start + 1500ms + 999ns,  // below a microsecond: cut
          .remote = "[2001:db8::1]:40000",
          .requestId = "abc-123",
          .upstream = &upstream};
}

// Outcome::status makes the entry show the code, "200"; the 83'400 microseconds read "0.083400"
// seconds.
const http::UpstreamNote kUpstream{metrics::Outcome::status, 200, 83'400us};

// The same Layout::configured gives key=value lines under the first fixture and coloured ones
// under the second.
class AccessEntry : public LoggerTest {};
class AccessEntryOnTerminal : public TerminalLoggerTest {};

TEST_F(AccessEntry, PlainAndJsonLines) {
  use(Layout::configured);
  http::logRequest(tokenRecord(kUpstream), log);
  // After the message the fields stand in alphabetical order, and numbers are quoted like text, in
  // JSON too.
  EXPECT_EQ(take(),
            R"(time="2021-03-04 05:06:07" level="info" msg="request" bytes="1234" duration="1.500000" )"
            R"(method="POST" path="/token" remote="[2001:db8::1]:40000" request_id="abc-123" status="200" )"
            R"(upstream="200" upstream_duration="0.083400")"
            "\n");
  use(Layout::json);
  http::logRequest(tokenRecord(kUpstream), log);
  EXPECT_EQ(take(),
            R"({"time":"2021-03-04T05:06:07.000000Z","level":"info","msg":"request","bytes":"1234",)"
            R"("duration":"1.500000","method":"POST","path":"/token","remote":"[2001:db8::1]:40000",)"
            R"("request_id":"abc-123","status":"200","upstream":"200","upstream_duration":"0.083400"})"
            "\n");
}

TEST_F(AccessEntryOnTerminal, ColouredLine) {
  use(Layout::configured);
  // Without a reply there is no code to show, so `upstream` names the outcome, "timeout", and the
  // 0 does not appear.
  const http::UpstreamNote timedOut{metrics::Outcome::timeout, 0, 60s};
  http::logRequest(tokenRecord(timedOut), log);
  const auto field = [](const char* name, const char* value) {
    return std::string(" \x1b[36m") + name + "\x1b[0m=\"" + value + "\"";
  };
  // The message is padded to 44 columns, 7 for "request" and 37 spaces. The single space after it
  // and the one that opens each field make two before "bytes".
  EXPECT_EQ(take(), "\x1b[36mINFO   \x1b[0m[2021-03-04 05:06:07] request" + std::string(37, ' ') + " " +
                        field("bytes", "1234") + field("duration", "1.500000") + field("method", "POST") +
                        field("path", "/token") + field("remote", "[2001:db8::1]:40000") +
                        field("request_id", "abc-123") + field("status", "200") + field("upstream", "timeout") +
                        field("upstream_duration", "60.000000") + "\n");
}

// A path holds what the client sent; every layout escapes it as any value, so
// that it can neither end the line nor close its quotes.
struct HostilePath {
  std::string path;
  std::string plain;  // the value as the key=value line writes it
  std::string json;
};

const HostilePath kHostilePaths[] = {
    {"/a\nlevel=\"fatal\"", R"("/a\nlevel=\"fatal\"")", R"("/a\nlevel=\"fatal\"")"},
    {"/\"quoted\" \\back", R"("/\"quoted\" \\back")", R"("/\"quoted\" \\back")"},
    {"/\xff\xfe/\xc3", R"("/\xff\xfe/\xc3")", R"("/\ufffd\ufffd/\ufffd")"},
    {"/\x1b[31m\r", R"("/\x1b[31m\r")", R"("/\u001b[31m\r")"},
    {"/caf\xc3\xa9", "\"/caf\xc3\xa9\"", "\"/caf\xc3\xa9\""},
};

http::RequestRecord withPath(const std::string& path) {
  return {.method = "GET", .path = path, .status = 404, .remote = "127.0.0.1:1", .requestId = "r"};
}

TEST_F(AccessEntry, HostilePathsAreEscapedInEachLayout) {
  for (const HostilePath& c : kHostilePaths) {
    use(Layout::configured);
    http::logRequest(withPath(c.path), log);
    const std::string plain = take();
    // Searching from the field's name to the next field's pins the whole value, closing quote
    // included.
    EXPECT_NE(plain.find(" path=" + c.plain + " remote="), std::string::npos) << plain;
    // The first newline must be the last character, so the path has not split the entry in two.
    EXPECT_EQ(plain.find('\n'), plain.size() - 1) << plain;
    use(Layout::json);
    http::logRequest(withPath(c.path), log);
    const std::string json = take();
    EXPECT_NE(json.find(R"("path":)" + c.json + R"(,"remote")"), std::string::npos) << json;
  }
}

TEST_F(AccessEntryOnTerminal, HostilePathsAreEscapedOnATerminal) {
  use(Layout::configured);
  for (const HostilePath& c : kHostilePaths) {
    http::logRequest(withPath(c.path), log);
    const std::string line = take();
    EXPECT_NE(line.find("path\x1b[0m=" + c.plain + " "), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// Without a request id of the caller's, each entry shows one the relay made,
// never the same twice, whatever thread writes it.
TEST_F(AccessEntry, MadeRequestIdsDiffer) {
  use(Layout::json);
  const http::RequestRecord record{.method = "GET", .path = "/", .status = 404};
  http::logRequest(record, log);
  http::logRequest(record, log);
  // Joined at once, so that all three entries are written before take(3) reads them.
  std::thread([&] { http::logRequest(record, log); }).join();
  const std::string lines = take(3);
  std::set<std::string> ids;
  // The step of 30 is the 14 characters of "request_id":" and the 16 digits of the id. At that
  // offset the closing quote and comma must stand, which proves the id is no longer than 16.
  for (std::size_t at = 0; (at = lines.find(R"("request_id":")", at)) != std::string::npos; at += 30) {
    const std::string id = lines.substr(at + 14, 16);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << lines;
    EXPECT_EQ(lines.substr(at + 30, 2), "\",") << lines;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u) << lines;
}

TEST_F(AccessEntry, NothingBelowTheThreshold) {
  use(Layout::configured);
  log.setLevel(logging::Level::warning);
  http::logRequest(withPath("/"), log);
  log.setLevel(logging::Level::info);
  // The second entry gives take() something to return; that it stands alone shows the request left
  // nothing.
  log.log(logging::Level::info, "next");
  EXPECT_EQ(take(), "time=\"2021-03-04 05:06:07\" level=\"info\" msg=\"next\"\n");
}

// The query may hold secrets, as in the first case, and must stay out of the log. An encoded %3F
// is not decoded and so does not cut; a target that starts with the question mark leaves an empty
// path.
TEST(AccessPath, CutAtTheFirstQuestionMark) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/token?client_secret=s", "/token"}, {"/a%3Fb?c?d", "/a%3Fb"}, {"?only", ""}, {"*", "*"}, {"/", "/"}};
  for (const auto& [target, path] : cases) EXPECT_EQ(http::accessPath(target), path) << target;
}

TEST(KeptRequestId, LettersDigitsDotUnderscoreHyphenUpTo64) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},          {"Req_1.2-3", true},  {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {"", false},          {"a b", false},       {"a/b", false},               {"caf\xc3\xa9", false},
      {"id\r\nx: y", false}, {"a\"b", false},
  };
  for (const auto& [value, kept] : cases) EXPECT_EQ(http::keptRequestId(value), kept) << value;
}

// The parser keeps the first X-Request-Id it may, and only when asked to.
TEST(RequestParserRequestId, KeptOnlyWhenAskedForAndValid) {
  const struct {
    std::string fields;
    std::string kept;
  } cases[] = {
      {"X-Request-Id: abc\r\n", "abc"},
      {"x-request-id:  Abc-1 \r\n", "Abc-1"},
      {"X-Request-Id: a b\r\nX-Request-Id: second\r\n", "second"},
      {"X-Request-Id: first\r\nX-Request-Id: second\r\n", "first"},
      {"X-Request-Id: " + std::string(65, 'x') + "\r\n", ""},
      {"X-Request-Ids: abc\r\n", ""},
  };
  // The cases also show that the field name matches in any case, that blanks around the value are
  // dropped, and that an invalid id does not use up the chance of a later valid one.
  for (const auto& c : cases) {
    for (const bool asked : {true, false}) {
      std::string bytes = "GET / HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n";
      http::RequestParser parser;
      std::string id;
      if (asked) parser.keepRequestId(&id);
      boost::beast::error_code ec;
      parser.putHead(boost::asio::buffer(bytes), ec);
      // An id that is not kept is no parse error: the request goes on without it.
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_TRUE(parser.is_header_done());
      EXPECT_EQ(id, asked ? c.kept : "") << c.fields;
    }
  }
}

}  // namespace

// The server's pure rules: header values, content detection, dates, accept retries,
// diagnostic lines, request targets and the header lines of a reply.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "http/accept_retry.hpp"
#include "http/content_type.hpp"
#include "http/diagnostic.hpp"
#include "http/request_target.hpp"
#include "http/response_writer.hpp"
#include "http/wire.hpp"
#include "support/placed_text.hpp"

namespace {

using namespace std::string_literals;

// The fields are std::string rather than C strings so that a case can hold a NUL byte. Such
// literals need the s suffix, since conversion from a plain literal stops at the first NUL.
struct TextCase {
  std::string input;
  std::string expected;
};

class SanitizeHeaderValueTest : public testing::TestWithParam<TextCase> {};

TEST_P(SanitizeHeaderValueTest, WritesLineBreaksAsSpacesAndTrims) {
  EXPECT_EQ(http::sanitizeHeaderValue(GetParam().input), GetParam().expected);
}

// CR, LF and NUL each become one space, so a CRLF leaves two and the text after it stays inside
// the value. Trimming comes after the replacement: "\r\nedge\r\n" turns into spaces around "edge"
// and then loses them. Inner runs of spaces are kept.
INSTANTIATE_TEST_SUITE_P(Values, SanitizeHeaderValueTest,
                         testing::Values(TextCase{"plain", "plain"}, TextCase{"", ""},
                                         TextCase{"a\r\nSet-Cookie: x", "a  Set-Cookie: x"},
                                         TextCase{"a\nb\rc", "a b c"}, TextCase{"  \t padded \t ", "padded"},
                                         TextCase{"\r\nedge\r\n", "edge"}, TextCase{"\r\n", ""},
                                         TextCase{"nul\0byte"s, "nul byte"}, TextCase{"in  side", "in  side"}));

class DetectContentTypeTest : public testing::TestWithParam<TextCase> {};

TEST_P(DetectContentTypeTest, Detects) {
  EXPECT_EQ(http::detectContentType(GetParam().input), GetParam().expected) << GetParam().input;
}

// An HTML tag counts only after optional leading whitespace and when a space or ">" ends its name,
// so "<pre>" is not taken for "<p" and an unfinished "<html" stays plain. Tab, CR, LF, form feed,
// escape and bytes above 0x7f are text, while NUL, 0x01 and 0x02 make the body binary. In the last
// case the NUL is byte 513 and goes unnoticed, as only the first 512 bytes are examined.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DetectContentTypeTest,
    testing::Values(TextCase{"OK\n", "text/plain; charset=utf-8"},
                    TextCase{"404 page not found\n", "text/plain; charset=utf-8"},
                    TextCase{"{\"access_token\":\"x\"}", "text/plain; charset=utf-8"},
                    TextCase{"caf\xc3\xa9\t\r\n\x0c\x1b", "text/plain; charset=utf-8"},
                    TextCase{"<html><body>", "text/html; charset=utf-8"},
                    TextCase{" \r\n\t<!doctype html>", "text/html; charset=utf-8"},
                    TextCase{"<a href=\"/x\">y</a>", "text/html; charset=utf-8"},
                    TextCase{"<p>", "text/html; charset=utf-8"}, TextCase{"<!-- c -->", "text/html; charset=utf-8"},
                    TextCase{"<pre>", "text/plain; charset=utf-8"}, TextCase{"<html", "text/plain; charset=utf-8"},
                    TextCase{"bin\0ary"s, "application/octet-stream"},
                    TextCase{"\x01\x02", "application/octet-stream"},
                    TextCase{std::string(512, 'a') + "\0"s, "text/plain; charset=utf-8"}));

// The values cover a day padded to two digits, the epoch itself, the last second of a leap day in
// a century year, and noon on the last day of a year.
TEST(HttpDateTest, FormatsImfFixdateInGmt) {
  EXPECT_EQ(http::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::httpDate(951868799), "Tue, 29 Feb 2000 23:59:59 GMT");
  EXPECT_EQ(http::httpDate(1798718405), "Thu, 31 Dec 2026 12:00:05 GMT");
}

TEST(DiagnosticLineTest, StartsWithLocalDateAndTime) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so month 0 must print as 01. The single-digit
  // fields check the zero padding, and the expected line ends in a newline that the message does
  // not have.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(http::diagnosticLine(t, "http: Accept error: x; retrying in 5ms"),
            "2026/01/05 07:08:09 http: Accept error: x; retrying in 5ms\n");
}

// With connect set, the target is a bare authority such as "host:443" and yields an empty path.
// Without it, text like "abc" that is neither a path, "*" nor an absolute URL is refused.
struct TargetCase {
  std::string target;
  bool connect;
  bool ok;
  std::string path;
  std::string query;  // "-" when the target has no "?"
};

class ParseRequestTargetTest : public testing::TestWithParam<TargetCase> {};

// The target is a view into the connection's read buffer, which holds the next
// request's bytes after it.
TEST_P(ParseRequestTargetTest, SplitsAndDecodes) {
  const TargetCase& c = GetParam();
  test::forEachPlacement(c.target, [&](std::string_view target) {
    const auto t = http::parseRequestTarget(target, c.connect);
    // An ASSERT inside the lambda returns only from that call, so the remaining placements still
    // run after a failure.
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) return;
    EXPECT_EQ(t->path, c.path) << c.target;
    // queryAt is an offset into the target, just past the "?". For "/a?" it is 3, the target's own
    // length, where substr is still valid and gives an empty query, distinct from the "-" of a
    // target without "?".
    const std::string_view query = t->queryAt == std::string::npos ? "-" : target.substr(t->queryAt);
    EXPECT_EQ(query, c.query) << c.target;
  });
}

// Only the path is decoded and checked: "%zz" is refused there but passes through unchanged in a
// query. The split comes before decoding, so "%3f" puts a "?" into the path without starting a
// query, and a second "?" belongs to the query. An absolute URL loses its scheme and host, which
// may leave the path empty.
INSTANTIATE_TEST_SUITE_P(
    Targets, ParseRequestTargetTest,
    testing::Values(TargetCase{"/healthcheck", false, true, "/healthcheck", "-"},
                    TargetCase{"/auth?x=1&y=%zz", false, true, "/auth", "x=1&y=%zz"},
                    TargetCase{"/a?", false, true, "/a", ""},
                    TargetCase{"/a?b?c", false, true, "/a", "b?c"},
                    TargetCase{"/%61uth", false, true, "/auth", "-"},
                    TargetCase{"/a%2Fb%3fc", false, true, "/a/b?c", "-"},
                    TargetCase{"/a%00b", false, true, "/a\0b"s, "-"},
                    TargetCase{"/%zz", false, false, "", ""}, TargetCase{"/%4", false, false, "", ""},
                    TargetCase{"/a%", false, false, "", ""},
                    TargetCase{"http://host:8080/p?q", false, true, "/p", "q"},
                    TargetCase{"http://host", false, true, "", "-"},
                    TargetCase{"http://host?q", false, true, "", "q"},
                    TargetCase{"*", false, true, "*", "-"},
                    TargetCase{"abc", false, false, "", ""},
                    TargetCase{"host:443", true, true, "", "-"}));

// The handler's header lines as they reach the wire.
TEST(AppendReplyTest, HandlerHeadersSortedSanitisedAndValidatedFramingKeptByServer) {
  http::ResponseWriter w;
  // The headers are set out of order on purpose, as the reply lists them by name. A name with a
  // space in it is dropped whole, whereas a value with a line break is kept in cleaned form.
  w.header().set("X-Zeta", " last ");
  w.header().set("Bad Name", "dropped");
  w.header().set("X-Alpha", "one\r\nInjected: yes");
  // The handler has no say in framing: its length of 99 gives way to the 2 bytes of "{}", and its
  // Transfer-Encoding vanishes.
  w.header().set("Content-Length", "99");
  w.header().set("Transfer-Encoding", "gzip");
  w.header().set("Content-Type", "application/json");
  w.write("{}");
  std::string out;
  http::ReplyContext c;
  c.date = "Thu, 01 Jan 1970 00:00:00 GMT";
  // The result tells whether the connection must end after this reply; false keeps it open.
  EXPECT_FALSE(http::appendReply(out, w, c));
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "X-Alpha: one  Injected: yes\r\n"
            "X-Zeta: last\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Length: 2\r\n"
            "\r\n{}");
}

TEST(AppendReplyTest, StatusWithoutBodyAndWithoutReasonPhrase) {
  http::ResponseWriter w;
  // A Date set by the handler wins over the one in the context. A 204 has no body and so gets no
  // Content-Length either, unlike the empty 299 below.
  w.header().set("Date", "kept");
  w.writeHeader(204);
  std::string out;
  http::ReplyContext c;
  c.date = "unused";
  http::appendReply(out, w, c);
  EXPECT_EQ(out, "HTTP/1.1 204 No Content\r\nDate: kept\r\n\r\n");

  http::ResponseWriter odd;
  odd.writeHeader(299);
  // appendReply adds to the end of out, so the first reply has to be cleared before the second is
  // compared.
  out.clear();
  http::appendReply(out, odd, c);
  // The space after 299 stays although no phrase follows, because the status line's syntax
  // requires it.
  EXPECT_EQ(out, "HTTP/1.1 299 \r\nDate: unused\r\nContent-Length: 0\r\n\r\n");
}

TEST(AppendReplyTest, HandlerConnectionCloseEndsTheConnection) {
  http::ResponseWriter w;
  w.header().set("Connection", "close");
  w.writeHeader(400);
  std::string out;
  http::ReplyContext c;
  c.date = "d";
  // The handler's own header is enough to end the connection, and it appears once in the reply.
  EXPECT_TRUE(http::appendReply(out, w, c));
  EXPECT_EQ(out, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: d\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace

namespace {

TEST(AcceptRetryTest, DelayDoublesFromFiveMillisecondsToOneSecond) {
  using std::chrono::milliseconds;
  const char* expected[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  // Zero stands for no failure yet. Each result is fed back in as the previous delay: 5, 10, 20
  // and so on to 640, where doubling would give 1280 and the cap holds it at 1000, printed as
  // "1s".
  milliseconds delay{0};
  for (const char* text : expected) {
    delay = http::nextAcceptDelay(delay);
    EXPECT_EQ(http::delayText(delay), text);
  }
  EXPECT_EQ(http::nextAcceptDelay(milliseconds{0}), milliseconds{5});  // a success starts over
}

TEST(AcceptRetryTest, OnlyPassingFailuresAreRetried) {
  using boost::system::error_code;
  using boost::system::system_category;
  // These errors can clear by themselves: descriptors or memory run short for a while, or one
  // incoming connection fails before it is accepted.
  for (const int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO})
    EXPECT_TRUE(http::temporaryAcceptError(error_code(e, system_category()))) << e;
  // These point at the listening socket itself, so another accept on it would fail in the same
  // way.
  for (const int e : {EBADF, EINVAL, ENOTSOCK})
    EXPECT_FALSE(http::temporaryAcceptError(error_code(e, system_category()))) << e;
}

}  // namespace

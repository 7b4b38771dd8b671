// Reading requests: the server's own refusals (400, 431, 501), request bodies
// read on demand, "Expect: 100-continue", and unread bodies drained or closed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/request_parser.hpp"
#include "server_fixture.hpp"

namespace {

using servertest::ServerFixture;
using testclient::Client;

// The expected text is exact down to the header order: Content-Type, then Connection: close, then
// the body, with neither a Date nor a Content-Length. With no length given, the client can tell
// where the body ends only from the close.
std::string refusal(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// Most malformed heads share this bare text. The two Host header cases spell out their own,
// because the reason appears in both the status line and the body.
const std::string kBad = refusal("400 Bad Request", "400 Bad Request");
const std::string kUnsupported = refusal("501 Not Implemented", "Unsupported transfer encoding");

// The name becomes the suffix of the generated test name, so it has to be unique within the list
// and hold only letters, digits and underscores.
struct RefusalCase {
  std::string name;
  std::string request;
  std::string expected;
};

// ServerFixture is already a test fixture, so only the parameter interface is mixed in;
// TestWithParam would bring in a second testing::Test base.
class RefusalTest : public ServerFixture, public testing::WithParamInterface<RefusalCase> {};

// Every byte received is compared, so a second reply, say to the "ab" that follows the conflicting
// lengths, would fail the case as surely as a wrong status.
TEST_P(RefusalTest, AnswersItselfAndCloses) {
  Client client(port());
  ASSERT_TRUE(client.send(GetParam().request));
  EXPECT_EQ(client.readToEnd(), GetParam().expected);
}

// A framing that contradicts itself gets 400: two different Content-Length values, or a length
// together with chunked. A transfer coding other than a single chunked gets 501, and that includes
// chunked listed twice or gzip placed before it. A lone LF ahead of the request line is not taken
// as an empty line.
INSTANTIATE_TEST_SUITE_P(
    Heads, RefusalTest,
    testing::Values(
        RefusalCase{"MissingHost", "GET /healthcheck HTTP/1.1\r\n\r\n",
                    refusal("400 Bad Request: missing required Host header",
                            "400 Bad Request: missing required Host header")},
        RefusalCase{"TwoHosts", "GET /healthcheck HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                    refusal("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers")},
        RefusalCase{"NoRequestLine", "GARBAGE\r\n\r\n", kBad},
        RefusalCase{"UnknownVersion", "GET /healthcheck HTTP/2.0\r\nHost: a\r\n\r\n", kBad},
        RefusalCase{"BadHeaderLine", "GET /healthcheck HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n", kBad},
        RefusalCase{"TargetNotAPath", "GET healthcheck HTTP/1.1\r\nHost: a\r\n\r\n", kBad},
        RefusalCase{"BadPercentEscape", "GET /health%zzcheck HTTP/1.1\r\nHost: a\r\n\r\n", kBad},
        RefusalCase{"ConflictingLengths", "POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                    kBad},
        RefusalCase{"LengthAndChunked",
                    "POST /ignore HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nab", kBad},
        RefusalCase{"UnknownCoding", "POST /ignore HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", kUnsupported},
        RefusalCase{"CodingBeforeChunked",
                    "POST /ignore HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", kUnsupported},
        RefusalCase{"LineFeedBeforeRequestLine", "\nGET /healthcheck HTTP/1.1\r\nHost: a\r\n\r\n", kBad},
        RefusalCase{"EmptyLinesPastTheHeadLimit", [] {
                      // Each empty line is two bytes, so kHeadLimit / 2 of them use up the whole
                      // limit before the valid request starts. The 431 shows that skipped lines
                      // count towards the head and cannot be sent without end.
                      std::string lines;
                      for (std::size_t i = 0; i < http::kHeadLimit / 2; ++i) lines += "\r\n";
                      return lines + "GET /healthcheck HTTP/1.1\r\nHost: a\r\n\r\n";
                    }(),
                    refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        RefusalCase{"RepeatedCoding",
                    "POST /ignore HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                    kUnsupported}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerFixture, HeadUpToTheLimitIsRead) {
  const std::string start = "GET /size?1 HTTP/1.1\r\nHost: t\r\nX-Fill: ";
  // The 4 stands for the closing CRLF CRLF, so start, fill and ending add up to exactly
  // kHeadLimit. The limit is inclusive.
  const std::string head = start + std::string(http::kHeadLimit - start.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(head.size(), http::kHeadLimit);
  Client client(port());
  ASSERT_TRUE(client.send(head));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "a");
}

TEST_F(ServerFixture, HeadPastTheLimitGets431) {
  const std::string start = "GET /size?1 HTTP/1.1\r\nHost: t\r\nX-Fill: ";
  // Subtracting 3 instead of 4 adds one fill byte, which makes the head kHeadLimit + 1 bytes long,
  // the smallest size refused.
  const std::string head = start + std::string(http::kHeadLimit - start.size() - 3, 'x') + "\r\n\r\n";
  Client client(port());
  ASSERT_TRUE(client.send(head));
  EXPECT_EQ(client.readToEnd(),
            refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
}

// Empty lines before a request line are ignored, as some clients send one
// after a request body, also when a line's CR and LF come apart.
TEST_F(ServerFixture, EmptyLinesBeforeARequestLineAreIgnored) {
  Client client(port());
  // The first send ends in a lone CR after the two-byte body "ab"; its LF opens the next send.
  ASSERT_TRUE(client.send("\r\n\r\nGET /size?1 HTTP/1.1\r\nHost: t\r\n\r\n"
                          "POST /echo?100 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab\r"));
  // The pause lets the server meet the CR by itself. Without it both sends could arrive in one
  // read and the split line would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.send("\nGET /size?2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (const std::string expected : {"a", "read ab", "aa"}) {
    const auto reply = client.read();
    ASSERT_TRUE(reply) << expected;
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->body, expected);
  }
}

TEST_F(ServerFixture, HandlerReadsLengthDelimitedAndChunkedBodies) {
  Client client(port());
  // Three requests go out at once on one connection, so each body has to be consumed to its exact
  // end before the next head can be parsed. The chunks of 5 and 6 bytes join to "hello world" with
  // the extension ";ext=1" ignored, and the last body fills its limit of 5 exactly, which is still
  // accepted.
  ASSERT_TRUE(client.send("POST /echo?100 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                          "POST /echo?100 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"
                          "POST /echo?5 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nlimit"));
  for (const std::string expected : {"read hello", "read hello world", "read limit"}) {
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
    // An HTTP/1.1 connection persists by default, so a missing Connection header is how a reply
    // says it stays open.
    EXPECT_EQ(reply->header("Connection"), std::nullopt);
  }
}

TEST_F(ServerFixture, BodyOverTheHandlersLimitClosesTheConnection) {
  // Both bodies hold 5 bytes against a limit of 4. The first announces that in its head; the
  // chunked one passes the limit only at its second chunk, 3 + 2, after reading has begun.
  for (const std::string request :
       {"POST /echo?4 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
        "POST /echo?4 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"}) {
    Client client(port());
    ASSERT_TRUE(client.send(request));
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 413);
    EXPECT_EQ(reply->body, "too large\n");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST_F(ServerFixture, ContinueIsSentWhenTheHandlerReadsTheBody) {
  Client client(port());
  // Only the head is sent. The body is held back until the interim reply arrives, as a client that
  // expects 100-continue would do.
  ASSERT_TRUE(client.send("POST /echo?100 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = client.read();
  ASSERT_TRUE(interim);
  // The client reads a 1xx reply as having no body, so raw ends at the empty line and the next
  // read() starts at the final reply.
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "read hello");
  EXPECT_EQ(reply->header("Connection"), std::nullopt);
}

TEST_F(ServerFixture, NoContinueAndCloseWhenTheHandlerLeavesTheBody) {
  Client client(port());
  ASSERT_TRUE(client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->body, "ignored");
  // The client was never told to continue, so the server cannot know whether the 5 announced bytes
  // will still come. Closing avoids taking them for the next request.
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerFixture, SmallUnreadBodyIsDrainedAndTheConnectionKept) {
  // Both bodies are 262144 bytes, the largest size drained here: 256 * 1024 by length, and four
  // chunks of hex 10000, which is 65536 bytes each.
  const std::string body(256 * 1024, 'b');
  std::string chunked;
  for (int i = 0; i < 4; ++i) chunked += "10000\r\n" + std::string(65536, 'c') + "\r\n";
  Client client(port());
  // The final GET is answered only if both ignored bodies were skipped to their last byte,
  // trailing chunk lines included; leftovers would be parsed as a request line.
  ASSERT_TRUE(client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body + "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          chunked + "0\r\n\r\nGET /size?1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (const std::string expected : {"ignored", "ignored", "a"}) {
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
    EXPECT_EQ(reply->header("Connection"), std::nullopt);
  }
}

TEST_F(ServerFixture, LargeUnreadBodyClosesTheConnection) {
  std::string chunked;
  // Five chunks make 327680 bytes, past the 262144 that the server still drains, while the
  // length-delimited body below exceeds that by a single byte.
  for (int i = 0; i < 5; ++i) chunked += "10000\r\n" + std::string(65536, 'c') + "\r\n";
  for (const std::string& request :
       {"POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 262145\r\n\r\n" + std::string(262145, 'b'),
        "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"}) {
    Client client(port());
    // The GET behind the body must stay unanswered. Any byte after the first reply would make
    // closedByServer() return false.
    ASSERT_TRUE(client.send(request + "GET /size?1 HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ignored");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST_F(ServerFixture, Http10HostIsOptional) {
  Client client(port());
  // The same request as HTTP/1.1 is refused with 400 for its missing Host. The reply's status line
  // repeats the client's version, 1.0.
  ASSERT_TRUE(client.send("GET /healthcheck HTTP/1.0\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(reply->body, "OK\n");
}

}  // namespace

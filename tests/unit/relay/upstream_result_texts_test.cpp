// The status and failure texts of an exchange result.
#include "relay/upstream/curl_result_texts.hpp"

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

// Each row passes the raw line with its line ending next to the already parsed status. The CR LF
// must not reach the text, but the blank after a code without a phrase stays: both 299 rows expect
// "299 " with its trailing space, so trimming the result would break them.
TEST(UpstreamResultTexts, StatusTextFromTheStatusLine) {
  struct Case {
    std::string line;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200, "200 OK"},
      {"HTTP/1.0 404 Not Found\r\n", 404, "404 Not Found"},
      // HTTP/1 keeps the upstream's own phrase, whatever it says.
      {"HTTP/1.1 200 Fine By Me\r\n", 200, "200 Fine By Me"},
      {"HTTP/1.1 299 \r\n", 299, "299 "},
      // HTTP/2 has no reason phrase: the standard text stands in, empty when none.
      {"HTTP/2 200 \r\n", 200, "200 OK"},
      {"HTTP/2 400 \r\n", 400, "400 Bad Request"},
      {"HTTP/2 302 \r\n", 302, "302 Found"},
      {"HTTP/2 299 \r\n", 299, "299 "},
      {"HTTP/3 503\r\n", 503, "503 Service Unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay::statusTextFromLine(c.line, c.status), c.text) << c.line;
}

// A non-empty detail wins over the generic text and loses a trailing line feed, so "reset by
// peer\n" ends at "peer". The redirect row expects neither the detail nor the generic text.
TEST(UpstreamResultTexts, FailureText) {
  struct Case {
    int code;
    std::string detail;
    std::string text;
  };
  // Every row passes this same text, even where it does not fit the code, so it may show up only
  // where the detail is empty.
  const std::string generic = "Couldn't resolve host name";
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: gw.prd.api.enedis.fr",
       "Could not resolve host: gw.prd.api.enedis.fr"},
      // No detail in the error buffer: libcurl's text for the code.
      {CURLE_COULDNT_RESOLVE_HOST, "", generic},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer\n",
       "Recv failure: Connection reset by peer"},
      {CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed", "stopped after 10 redirects"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay::failureText(c.code, c.detail, generic), c.text) << c.detail;
}

// The kind depends on the code alone. A timeout reported by libcurl counts as connect, together
// with name resolution and proxy failures, while errors in sending or receiving fall under other.
TEST(UpstreamResultTexts, FailureKinds) {
  using relay::FailureKind;
  const std::pair<int, FailureKind> cases[] = {
      {CURLE_COULDNT_RESOLVE_PROXY, FailureKind::connect},
      {CURLE_COULDNT_RESOLVE_HOST, FailureKind::connect},
      {CURLE_COULDNT_CONNECT, FailureKind::connect},
      {CURLE_OPERATION_TIMEDOUT, FailureKind::connect},
      {CURLE_PROXY, FailureKind::connect},
      {CURLE_SSL_CONNECT_ERROR, FailureKind::tls},
      {CURLE_PEER_FAILED_VERIFICATION, FailureKind::tls},
      {CURLE_SSL_CACERT_BADFILE, FailureKind::tls},
      {CURLE_RECV_ERROR, FailureKind::other},
      {CURLE_SEND_ERROR, FailureKind::other},
      {CURLE_TOO_MANY_REDIRECTS, FailureKind::other},
      {CURLE_BAD_CONTENT_ENCODING, FailureKind::other},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(relay::failureKindOf(code), kind) << code;
}

// The table turns every limit into nanoseconds, so the unit in the text cannot come from the
// literal. It is the largest of s, ms, us and ns that divides the limit evenly: 1500ms is no whole
// number of seconds and stays in ms, and 90s is not split into minutes.
TEST(UpstreamResultTexts, TimeoutFailureNamesTheLimit) {
  using namespace std::chrono_literals;
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {60s, "exchange took longer than 60s"},
      {90s, "exchange took longer than 90s"},
      {500ms, "exchange took longer than 500ms"},
      {1500ms, "exchange took longer than 1500ms"},
      {250us, "exchange took longer than 250us"},
      {7ns, "exchange took longer than 7ns"},
  };
  for (const auto& [limit, text] : cases) EXPECT_EQ(relay::timeoutFailure(limit), text);
}

}  // namespace

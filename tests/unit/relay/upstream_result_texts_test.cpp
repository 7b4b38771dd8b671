// The status and failure texts of an exchange result.
#include "relay/curl_result_texts.hpp"

#include <curl/curl.h>

#include <string>

#include <gtest/gtest.h>

namespace {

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

TEST(UpstreamResultTexts, FailureText) {
  struct Case {
    int code;
    std::string detail;
    std::string text;
  };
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

}  // namespace

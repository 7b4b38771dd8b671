// /token end to end inside the process: intake, the form sent to a fake
// upstream, the entries of the exchange and the reply for each upstream outcome.
#include "relay/token_handler.hpp"

#include <gtest/gtest.h>

#include "relay/handlers.hpp"
#include "token_fakes.hpp"

namespace relay {
namespace {

using test::FakeRequest;
using test::FakeUpstream;
using test::LogCapture;
using test::response;
using test::runToEnd;

// Runs the token handler on a fake request and a fake upstream and checks what leaves it: the form
// posted, the log entries and the reply. Each table case pairs a canned upstream result with the
// status, body and entries expected from it. The intake runs first, so the query has to pass it
// for the exchange to be reached, and exchangeEntries drops the intake's entries before the
// comparison. The last two tests look at the calls the upstream received.
const std::string kQuery = "client_id=id&client_secret=secret&code=abc&grant_type=authorization_code";
// The URL follows the word endpoint with no blank between them, and statusEntry joins its text in
// the same way. Entries are compared whole, so the spacing counts.
const std::string kSend = R"(level="debug" msg="Send request to token endpoint)" + std::string(kTokenURL) + "\"";
// What a reply without any known member turns into: each field is still written, strings as "" and
// expires_in as 0, and a newline ends the body.
const std::string kEmptyJson =
    R"({"access_token":"","token_type":"","expires_in":0,"refresh_token":"","scope":"",)"
    R"("refresh_token_issued_at":"","issued_at":"","usage_points_id":""})"
    "\n";

std::string statusEntry(const std::string& text) {
  return R"(level="debug" msg="Endpoint response with status)" + text + "\"";
}

// With withResponse set, the result is both failed and answered, as at the redirect limit. The
// handler then logs the status first and the error after it, and the client still gets the status
// of the failure, not the 302.
ExchangeResult failure(std::string cause, bool withResponse = false,
                       FailureKind kind = FailureKind::other) {
  ExchangeResult r;
  r.failed = true;
  r.failure = std::move(cause);
  r.kind = kind;
  if (withResponse) {
    r.hasResponse = true;
    r.status = 302;
    r.statusText = "302 Found";
  }
  return r;
}

// The entries after the intake's own, which end with its "result" entry.
std::vector<std::string> exchangeEntries(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool after = false;
  for (const auto& line : lines) {
    // Tested before the flag is updated, so the "result" entry itself is left out and collecting
    // starts with the one after it. If there is no such entry, the list stays empty.
    if (after) out.push_back(line);
    after = after || line.starts_with(R"(level="debug" msg="result")");
  }
  return out;
}

// One upstream outcome with what the client and the log get from it. status is the one sent to the
// client and can differ from upstream.status: a 201 from the upstream goes out as 200.
struct ReplyCase {
  const char* name;
  ExchangeResult upstream;
  int status;
  std::string body;
  std::vector<std::string> entries;  // after the send entry
};

std::vector<ReplyCase> replyCases() {
  const std::string ok = statusEntry("200 OK");
  const std::string url = std::string(kTokenURL);
  // A status in the 200s with readable JSON gives 200, and with an unreadable body 500 with the
  // parse error as text. Other three-digit statuses pass through, as 199 and 599 do, while 99 and
  // 1000 give 502. Among the failures a timeout gives 504, rejected and queued give 503, and the
  // other kinds listed give 502.
  return {
      {"a token reply is filtered and rewritten",
       response(200, "200 OK",
                R"({"access_token":"a<b>&c","token_type":"Bearer","expires_in":3600,"id_token":"dropped",)"
                R"("refresh_token":"r","scope":"s","refresh_token_issued_at":"1","issued_at":"2",)"
                R"("usage_points_id":"u"})"),
       200,
       R"({"access_token":"a\u003cb\u003e\u0026c","token_type":"Bearer","expires_in":3600,"refresh_token":"r",)"
       R"("scope":"s","refresh_token_issued_at":"1","issued_at":"2","usage_points_id":"u"})"
       "\n",
       {ok}},
      {"null gives every member empty", response(200, "200 OK", "null"), 200, kEmptyJson, {ok}},
      {"data after the value is ignored; keys match without case",
       response(201, "201 Created", R"({"Access_Token":"a","EXPIRES_IN":1} <html>)"), 200,
       R"({"access_token":"a","token_type":"","expires_in":1,"refresh_token":"","scope":"",)"
       R"("refresh_token_issued_at":"","issued_at":"","usage_points_id":""})"
       "\n",
       {statusEntry("201 Created")}},
      {"usage_point_id in the singular is not usage_points_id",
       response(200, "200 OK", R"({"usage_point_id":"u"})"), 200, kEmptyJson, {ok}},
      {"an empty body", response(200, "200 OK", ""), 500, "EOF\n", {ok}},
      {"an HTML page", response(299, "299 ", "<html></html>"), 500,
       "invalid character '<' looking for beginning of value\n", {statusEntry("299 ")}},
      {"expires_in as a string", response(200, "200 OK", R"({"expires_in":"3600"})"), 500,
       "json: cannot unmarshal string into TokenResponse.expires_in of type int64\n", {ok}},
      {"a refusal carries the upstream's status, not its body",
       response(400, "400 Bad Request", R"({"error":"invalid_grant"})"), 400, "Bad Request\n",
       {statusEntry("400 Bad Request")}},
      {"a status without a standard text", response(599, "599 ", "x"), 599, "\n", {statusEntry("599 ")}},
      {"an informational status is passed on too", response(199, "199 ", ""), 199, "\n",
       {statusEntry("199 ")}},
      {"a status beyond three digits", response(1000, "1000 ", ""), 502, "Bad Gateway\n",
       {statusEntry("1000 ")}},
      {"a status below 100", response(99, "99 ", ""), 502, "Bad Gateway\n", {statusEntry("99 ")}},
      {"a failed call", failure("Could not resolve host: gw.prd.api.enedis.fr"), 502, "Bad Gateway\n",
       {R"(level="error" msg="Post \")" + url + R"(\": Could not resolve host: gw.prd.api.enedis.fr")"}},
      {"a call failed at the redirect limit", failure("stopped after 10 redirects", true), 502,
       "Bad Gateway\n",
       {statusEntry("302 Found"),
        R"(level="error" msg="Post \")" + url + R"(\": stopped after 10 redirects")"}},
      {"a call past its time limit", failure("exchange took longer than 60s", false, FailureKind::timeout),
       504, "Gateway Timeout\n",
       {R"(level="error" msg="Post \")" + url + R"(\": exchange took longer than 60s")"}},
      {"a call refused for the exchanges in flight",
       failure("5 exchanges already in flight", false, FailureKind::rejected), 503,
       "Service Unavailable\n",
       {R"(level="error" msg="Post \")" + url + R"(\": 5 exchanges already in flight")"}},
      {"a call still waiting for a connection at its limit",
       failure("no upstream connection within 60s", false, FailureKind::queued), 503, "Service Unavailable\n",
       {R"(level="error" msg="Post \")" + url + R"(\": no upstream connection within 60s")"}},
      {"a failed TLS handshake", failure("TLS handshake timeout", false, FailureKind::tls), 502,
       "Bad Gateway\n", {R"(level="error" msg="Post \")" + url + R"(\": TLS handshake timeout")"}},
  };
}

TEST(TokenHandler, Replies) {
  for (const ReplyCase& c : replyCases()) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, like the request, upstream and writer below, so that nothing logged
    // or written by one case reaches the next.
    LogCapture log;
    FakeRequest request(kQuery);
    FakeUpstream upstream(c.upstream);
    http::ResponseWriter w;
    runToEnd(tokenHandlerWith(request, w, upstream));

    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // Each case gets as far as the exchange, so the send entry is expected first, ahead of any
    // status or error entry, also when the call fails.
    std::vector<std::string> entries = {kSend};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(exchangeEntries(log.entries()), entries);

    const auto& headers = w.sentHeaders();
    // No failing case in the table ends in 200, so the status alone tells a token reply from a
    // plain-text one.
    const bool json = c.status == 200;
    // ASSERT ends the test on a missing header, before the next line dereferences a null pointer.
    ASSERT_NE(headers.get("Content-Type"), nullptr);
    EXPECT_EQ(*headers.get("Content-Type"), json ? "application/json" : "text/plain; charset=utf-8");
    if (json) {
      ASSERT_NE(headers.get("Cache-Control"), nullptr);
      EXPECT_EQ(*headers.get("Cache-Control"), "no-store");
      ASSERT_NE(headers.get("Pragma"), nullptr);
      EXPECT_EQ(*headers.get("Pragma"), "no-cache");
    } else {
      // The absence is checked as well: the two caching headers go with replies that carry tokens,
      // not with error texts.
      EXPECT_EQ(headers.get("Cache-Control"), nullptr);
      EXPECT_EQ(headers.get("Pragma"), nullptr);
    }
    // Only a refusal for the relay's own load says when to come back.
    const std::string* retry = headers.get("Retry-After");
    EXPECT_EQ(retry ? *retry : "", c.status == 503 ? "1" : "");
  }
}

TEST(TokenHandler, PostsTheFormToTheTokenEndpoint) {
  LogCapture log;
  // The intake decodes these values and the form encodes them again: a+b becomes "a b" and then
  // a+b, s%3D becomes "s=" and then s%3D. The refresh token r also replaces authorization_code as
  // the grant type.
  FakeRequest request("client_id=a+b&client_secret=s%3D&code=&grant_type=authorization_code&refresh_token=r");
  FakeUpstream upstream(response(200, "200 OK", "{}"));
  http::ResponseWriter w;
  runToEnd(tokenHandlerWith(request, w, upstream));
  // One request makes exactly one post. ASSERT is needed because calls[0] is read below.
  ASSERT_EQ(upstream.calls.size(), 1u);
  EXPECT_EQ(upstream.calls[0].url, kTokenURL);
  EXPECT_EQ(upstream.calls[0].form,
            "client_id=a+b&client_secret=s%3D&code=&grant_type=refresh_token&refresh_token=r");
}

TEST(TokenHandler, ARefusedBodyGoesNowhereUpstream) {
  LogCapture log;
  // Without a query the intake reads the body, where the 5 bytes after client_id= fall short of
  // the 36 it cuts. The upstream is set to answer 200, so the 500 has to come from the refusal.
  FakeRequest request(std::nullopt, "client_id=short");
  FakeUpstream upstream(response(200, "200 OK", "{}"));
  http::ResponseWriter w;
  runToEnd(tokenHandlerWith(request, w, upstream));
  EXPECT_TRUE(upstream.calls.empty());
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Internal Server Error\n");
}

}  // namespace
}  // namespace relay

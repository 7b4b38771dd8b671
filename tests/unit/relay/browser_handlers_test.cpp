// The two browser routes, /auth and /redirect: the Location they send and the
// entries they log, compared byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>


#include "http/response_writer.hpp"
#include "logging/logger.hpp"
#include "relay/handlers.hpp"
#include "support/fake_request.hpp"
#include "support/process_log_capture.hpp"
#include "support/run_to_end.hpp"

namespace {

using logging::Level;
using namespace std::string_literals;

using test::FakeRequest;
using test::LogCapture;
using test::runToEnd;

// Builds the expected log line in the configured layout, with a fixed time and no line feed at the
// end. The message is given unescaped, as quote() adds the quotes and escapes.
std::string line(std::string_view level, std::string_view message) {
  return "time=\"2026-01-02 03:04:05\" level=\"" + std::string(level) + "\" msg=" + logging::quote(message);
}

// The marker keeps a missing Location apart from one that is present but empty.
std::string locationOf(const http::ResponseWriter& w) {
  const std::string* value = w.sentHeaders().get("Location");
  return value ? *value : "<absent>";
}

const std::string kRelayCallback = "https://relay.example/redirect";
const std::string kAuthPrefix = std::string(relay::kAuthURL) + "?client_id=";
// Contains kRelayCallback in its escaped form, so the two constants must change together. The
// parameters stand in name order, which is why client_id comes before this part and state ends it.
const std::string kAuthMiddle =
    "&duration=P6M&redirect_uri=https%3A%2F%2Frelay.example%2Fredirect&response_type=code&state=";

struct AuthCase {
  // No value means a request without a query, as opposed to an empty one; both must give the same
  // Location.
  std::optional<std::string> query;
  std::string clientId;  // as it stands in the Location
  // The caller's state, a "-" and the caller's redirect_uri, escaped as they stand in the
  // Location. With both missing only the "-" is left.
  std::string state;
};

class AuthHandlerTest : public testing::TestWithParam<AuthCase> {};

TEST_P(AuthHandlerTest, SendsBrowserToAuthorizeEndpoint) {
  const AuthCase& c = GetParam();
  // At info the handler's debug entries are held back, as this test looks at the response alone.
  LogCapture capture(Level::info);
  FakeRequest r("GET", "/auth", c.query);
  http::ResponseWriter w;
  runToEnd(relay::authHandler(r, w, kRelayCallback));
  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(locationOf(w), kAuthPrefix + c.clientId + kAuthMiddle + c.state);
  // The answer depends on the query only, so the handler must not read the request body.
  EXPECT_FALSE((r.bodyReads > 0));
}

// The first value of a repeated key wins. A semicolon separates pairs as "&" does, so "state=a;b"
// gives state "a". A pair with a broken escape such as "%zz" or "s%" counts as absent. Values are
// decoded and then escaped again: "a%20b" and "a+b" both come out as "a+b", and the CR and LF in
// the last case stay escaped as %0D%0A.
INSTANTIATE_TEST_SUITE_P(
    Queries, AuthHandlerTest,
    testing::Values(
        AuthCase{"client_id=X1&state=S1&redirect_uri=O1", "X1", "S1-O1"},
        AuthCase{std::nullopt, "", "-"},
        AuthCase{"", "", "-"},
        AuthCase{"client_id=first&client_id=second&state=s&state=t", "first", "s-"},
        AuthCase{"client_id=a+b%26c%2Fd", "a+b%26c%2Fd", "-"},
        AuthCase{"client_id=a%20b%26c%2Fd", "a+b%26c%2Fd", "-"},
        AuthCase{"state=a;b&redirect_uri=o", "", "a-o"},
        AuthCase{"state=a-b&redirect_uri=https://c.example/x-y", "", "a-b-https%3A%2F%2Fc.example%2Fx-y"},
        AuthCase{"client_id=%zz&state=s%&redirect_uri=o", "", "-o"},
        AuthCase{"redirect_uri=%C3%A9%FF%00", "", "-%C3%A9%FF%00"},
        AuthCase{"state=%0D%0ASet-Cookie:+x", "", "%0D%0ASet-Cookie%3A+x-"}));

TEST(AuthHandler, EncodesTheCallbackSettingAndLinksTheAddressForGet) {
  LogCapture capture(Level::info);
  FakeRequest r("GET", "/auth", "client_id=c&state=s&redirect_uri=https://o.example");
  http::ResponseWriter w;
  // The callback setting is itself a query value here, so its "?", "=" and ":" are percent-escaped
  // and its space becomes "+".
  runToEnd(relay::authHandler(r, w, "http://relay.local:8080/redirect?x=1 2"));
  const std::string url = kAuthPrefix + "c&duration=P6M&redirect_uri=" +
                          "http%3A%2F%2Frelay.local%3A8080%2Fredirect%3Fx%3D1+2" +
                          "&response_type=code&state=s-https%3A%2F%2Fo.example";
  EXPECT_EQ(locationOf(w), url);
  // The body holds the same address inside an HTML attribute, so each "&" is written as "&amp;".
  EXPECT_EQ(w.body(), "<a href=\"" + std::string(relay::kAuthURL) +
                          "?client_id=c&amp;duration=P6M&amp;redirect_uri=" +
                          "http%3A%2F%2Frelay.local%3A8080%2Fredirect%3Fx%3D1+2" +
                          "&amp;response_type=code&amp;state=s-https%3A%2F%2Fo.example\">Found</a>.\n\n");
}

TEST(AuthHandler, LogsThreeDebugEntriesWithMaskedSecrets) {
  LogCapture capture(Level::debug);
  // The keys are out of order and x is repeated, to show that the logged map is sorted by key and
  // keeps both values as [1 2]. The client_secret is masked there and does not enter the redirect
  // address.
  FakeRequest r("POST", "/auth", "state=S&client_id=X&redirect_uri=O&client_secret=s3cret&x=1&x=2");
  http::ResponseWriter w;
  runToEnd(relay::authHandler(r, w, kRelayCallback));
  const std::string url = kAuthPrefix + "X" + kAuthMiddle + "S-O";
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                line("debug", "New auth request"),
                line("debug", "Query received - map[client_id:[X] client_secret:[" +
                                  std::string(logging::kMaskText) + "] redirect_uri:[O] state:[S] x:[1 2]]"),
                line("debug", "Redirect to - " + url),
            }));
}

TEST(AuthHandler, LogsNothingAboveDebug) {
  // An empty list at each of these levels means that a normal redirect logs at debug only.
  for (const Level level : {Level::info, Level::warning, Level::error}) {
    LogCapture capture(level);
    FakeRequest r("GET", "/auth", "state=S");
    http::ResponseWriter w;
    runToEnd(relay::authHandler(r, w, kRelayCallback));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{}) << static_cast<int>(level);
  }
}

// A query as the browser brings it back, and the exact Location expected for it.
struct CallbackCase {
  std::string query;
  std::string location;
};

class RedirectHandlerTest : public testing::TestWithParam<CallbackCase> {};

TEST_P(RedirectHandlerTest, SendsBrowserToCallerOrigin) {
  const CallbackCase& c = GetParam();
  LogCapture capture(Level::info);
  FakeRequest r("GET", "/redirect", c.query);
  http::ResponseWriter w;
  runToEnd(relay::redirectHandler(r, w));
  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(locationOf(w), c.location);
  EXPECT_FALSE((r.bodyReads > 0));
}

INSTANTIATE_TEST_SUITE_P(
    Queries, RedirectHandlerTest,
    testing::Values(
        CallbackCase{"code=C1&state=S1-https://caller.example/cb&usage_point_id=U1",
                     "https://caller.example/cb?code=C1&state=S1&usage_point_id=U1"},
        CallbackCase{"state=a-https://b-c.example/x-y", "https://b-c.example/x-y?code=&state=a&usage_point_id="},
        CallbackCase{"state=-https://o.example", "https://o.example?code=&state=&usage_point_id="},
        // Origins without scheme and host resolve against the relay's own "/".
        CallbackCase{"state=a-b-c", "/b-c?code=&state=a&usage_point_id="},
        CallbackCase{"state=s-&code=C", "/?code=C&state=s&usage_point_id="},
        CallbackCase{"state=-", "/?code=&state=&usage_point_id="},
        CallbackCase{"state=s-abc", "/abc?code=&state=s&usage_point_id="},
        CallbackCase{"state=s-https://o.example/cb?x=1", "https://o.example/cb?x=1?code=&state=s&usage_point_id="},
        CallbackCase{"code=a%26b+c&state=s-https://o.example&usage_point_id=%3D",
                     "https://o.example?code=a%26b+c&state=s&usage_point_id=%3D"},
        CallbackCase{"code=C&code=D;state=s-https://o.example;state=t-https://p.example;error=access_denied",
                     "https://o.example?code=C&state=s&usage_point_id="},
        CallbackCase{"state=s%C3%A9-https://o.example/caf%C3%A9",
                     "https://o.example/caf%c3%a9?code=&state=s%C3%A9&usage_point_id="},
        // The origin goes in unescaped: its CR and LF are left for the server,
        // which writes them as spaces; its NUL is escaped here.
        CallbackCase{"state=s-https://o.example/%0D%0ASet-Cookie:%20x%00",
                     "https://o.example/\r\nSet-Cookie: x%00?code=&state=s&usage_point_id="}));

TEST(RedirectHandler, LinksTheUnescapedTargetForGet) {
  LogCapture capture(Level::info);
  FakeRequest r("GET", "/redirect", "state=s-https://o.example/caf%C3%A9&code=a%26b");
  http::ResponseWriter w;
  runToEnd(relay::redirectHandler(r, w));
  // The link keeps the raw bytes of the accented letter, whereas the Location header carries them
  // as %c3%a9.
  EXPECT_EQ(w.body(),
            "<a href=\"https://o.example/caf\xc3\xa9?code=a%26b&amp;state=s&amp;usage_point_id=\">Found</a>.\n\n");
}

TEST(RedirectHandler, LogsThreeDebugEntries) {
  LogCapture capture(Level::debug);
  FakeRequest r("GET", "/redirect", "code=C&state=S-https://o.example&usage_point_id=U&refresh_token=r1");
  http::ResponseWriter w;
  runToEnd(relay::redirectHandler(r, w));
  // The refresh_token is masked in the query entry and missing from the target, as it is not one
  // of the forwarded parameters. The last entry has no space after its dash, unlike the one of the
  // /auth route.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                line("debug", "New redirect request"),
                line("debug", "map[code:[C] refresh_token:[" + std::string(logging::kMaskText) +
                                  "] state:[S-https://o.example] usage_point_id:[U]]"),
                line("debug", "Redirect to -https://o.example?code=C&state=S&usage_point_id=U"),
            }));
}

TEST(RedirectHandler, LogsNothingAboveDebug) {
  for (const Level level : {Level::info, Level::warning, Level::error}) {
    LogCapture capture(level);
    FakeRequest r("GET", "/redirect", "state=S-O");
    http::ResponseWriter w;
    runToEnd(relay::redirectHandler(r, w));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{}) << static_cast<int>(level);
  }
}

// Without a "-" there is no caller origin: the browser gets a 400 and goes nowhere.
TEST(RedirectHandler, StateWithoutDashIsRefused) {
  // The three queries are a state without a dash, an empty state and no query at all; each must
  // end in the same refusal.
  for (const std::optional<std::string>& query :
       {std::optional<std::string>("code=C&state=abc&usage_point_id=U"), std::optional<std::string>("state="),
        std::optional<std::string>(std::nullopt)}) {
    LogCapture capture(Level::warning);
    FakeRequest r("GET", "/redirect", query);
    http::ResponseWriter w;
    runToEnd(relay::redirectHandler(r, w));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(locationOf(w), "<absent>");
    EXPECT_EQ(*w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body(), "Bad Request\n");
    // The capture starts at warning, so this also shows that the refusal writes one entry and
    // nothing more severe.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{line("warning", "No host found")});
  }
}

TEST(RedirectHandler, NoHostWarningAtEveryLevelButError) {
  // The refusal is a warning, so a threshold of error hides it, while debug also shows the two
  // entries written before the state is examined.
  const std::vector<std::pair<Level, std::vector<std::string>>> table = {
      {Level::debug,
       {line("debug", "New redirect request"), line("debug", "map[state:[abc]]"),
        line("warning", "No host found")}},
      {Level::info, {line("warning", "No host found")}},
      {Level::warning, {line("warning", "No host found")}},
      {Level::error, {}},
  };
  for (const auto& [level, expected] : table) {
    LogCapture capture(level);
    FakeRequest r("GET", "/redirect", "state=abc");
    http::ResponseWriter w;
    runToEnd(relay::redirectHandler(r, w));
    EXPECT_EQ(capture.lines(), expected) << static_cast<int>(level);
  }
}

// With an allow-list, both routes redirect to listed origins exactly as without
// one, and refuse every other origin with a 400 and one error entry, whatever
// the debug entries before it. The list is the same object both routes read.
struct ListedCase {
  bool auth;  // /auth with redirect_uri, else /redirect with state
  std::string query;
  std::optional<std::string> refused;  // the origin named in the error entry; none: redirected
};

class AllowListTest : public testing::TestWithParam<ListedCase> {};

TEST_P(AllowListTest, RedirectsOnlyToListedOrigins) {
  const ListedCase& c = GetParam();
  // The handlers get a pointer to this list, so it must stay alive until they have run to their
  // end.
  const auto parsed = relay::parseAllowedOrigins("https://app.example.org");
  // At error, debug entries stay out, so a redirect leaves no line and a refusal leaves just its
  // own.
  LogCapture capture(Level::error);
  FakeRequest r("GET", c.auth ? "/auth" : "/redirect", c.query);
  http::ResponseWriter w;
  if (c.auth) runToEnd(relay::authHandler(r, w, kRelayCallback, &parsed.origins));
  else runToEnd(relay::redirectHandler(r, w, &parsed.origins));

  // The same request runs again without a list, and its answer is the reference for the redirected
  // cases. It runs under the same capture, so an error entry from it would show up in the
  // comparisons below.
  FakeRequest unlisted("GET", c.auth ? "/auth" : "/redirect", c.query);
  http::ResponseWriter reference;
  if (c.auth) runToEnd(relay::authHandler(unlisted, reference, kRelayCallback));
  else runToEnd(relay::redirectHandler(unlisted, reference));

  if (!c.refused) {
    EXPECT_EQ(w.status(), 302);
    // Comparing with the reference shows that the list does not alter the address of a listed
    // origin.
    EXPECT_EQ(locationOf(w), locationOf(reference));
    EXPECT_EQ(w.body(), reference.body());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(locationOf(w), "<absent>");
  EXPECT_EQ(w.body(), "Bad Request\n");
  // The origin is quoted twice, once inside the message and once with the whole message. The two
  // backslashes of "/\\evil.example" therefore become four, then eight, in the captured line.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{line("error", "Caller origin not allowed: " + logging::quote(*c.refused))});
}

// The check sees the decoded first value: an escaped redirect_uri is still recognised, and
// "%73tate" counts as the key "state" and wins over the later one. A missing redirect_uri is
// refused as an empty origin. Browsers read a backslash as a slash and drop tabs, so
// "/\\evil.example" and "/", tab, "/evil.example" would both lead to another host, though they
// look like local paths. The last case has a listed origin behind an escape sequence, which must
// not match.
INSTANTIATE_TEST_SUITE_P(
    Routes, AllowListTest,
    testing::Values(
        ListedCase{true, "client_id=c&state=s&redirect_uri=https://app.example.org/cb", std::nullopt},
        ListedCase{true, "client_id=c&state=s&redirect_uri=https%3A%2F%2Fevil.example%2F", "https://evil.example/"},
        ListedCase{true, "redirect_uri=https://app.example.org/&redirect_uri=https://evil.example/", std::nullopt},
        ListedCase{true, "state=s", ""},
        ListedCase{false, "code=C&state=s-https://app.example.org/cb&usage_point_id=U", std::nullopt},
        // The query keys are decoded before the first value is taken, whatever a
        // proxy in front matched.
        ListedCase{false, "%73tate=x-https://evil.example/&state=x-https://app.example.org/&code=C",
                   "https://evil.example/"},
        ListedCase{false, "state=x-/%5C%5Cevil.example&code=C", "/\\\\evil.example"},
        ListedCase{false, "state=x-/%09/evil.example", "/\t/evil.example"},
        ListedCase{false, "state=x-javascript:alert(1)", "javascript:alert(1)"},
        ListedCase{false, "state=x-\x1b[31mhttps://app.example.org", "\x1b[31mhttps://app.example.org"}));

}  // namespace

// The /token intake: query mode, body mode with its fixed widths and checks,
// the entries written and the refusals.
#include "relay/token_intake.hpp"

#include <ostream>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "support/placed_text.hpp"
#include "token_fakes.hpp"

namespace relay {

// Feeds gatherTokenParams a query or a body and checks what it leaves behind: the parameters, the
// log entries in order and, on a refusal, the reply. A query with a usable key supplies the values
// itself; otherwise the body is searched for key texts and cut at fixed widths. One table covers
// the checks and their order, a second has bodies whose values run into each other, and both go
// through scanTokenBody again with other bytes behind them. PrintTo stands in the namespace of
// TokenParams so that GoogleTest finds it by argument-dependent lookup.
void PrintTo(const TokenParams& p, std::ostream* os) {
  *os << "{" << p.clientId << "|" << p.clientSecret << "|" << p.code << "|" << p.grantType << "|"
      << p.refreshToken << "}";
}

namespace {

using test::FakeRequest;
using test::LogCapture;
using test::runToEnd;

// The four samples have exactly the width that the body scan cuts for their key, so a cut that is
// one byte off shows as a wrong value or a refusal.
const std::string kId = "11111111-2222-3333-4444-555555555555";      // 36 bytes
const std::string kSecret = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";  // 36 bytes
const std::string kCode = "c0d3c0d3c0d3c0d3c0d3c0d3c0d3c0";          // 30 bytes
const std::string kRefresh = "RT0123456789RT0123456789RT0123456789RT01234567";  // 46 bytes

const std::string kWarning =
    R"(level="warning" msg="No params found in url query - Trying to catch them from body")";

// Holds no code and ends with the refresh token, so that cutting one byte off the end shortens
// that value alone. grant_type stands before it because its value is read up to the next &.
std::string refreshBody() {
  return "client_id=" + kId + "&client_secret=" + kSecret +
         "&grant_type=refresh_token&refresh_token=" + kRefresh;
}

std::string error(const std::string& text) { return R"(level="error" msg=")" + text + "\""; }

// The "result" entry as the configured layout writes it, secrets masked.
std::string resultEntry(const TokenParams& p) {
  // Both secrets are written as [hidden] whatever p holds, even when they are empty, so a caller
  // may leave those two fields blank.
  return R"(level="debug" msg="result" client_id=")" + p.clientId + R"(" client_secret="[hidden]" code=")" +
         p.code + R"(" grant_type=")" + p.grantType + R"(" refresh_token="[hidden]")";
}

struct IntakeCase {
  const char* name;
  // No value means a request without a query, an empty string a query with nothing in it. Both
  // lead to body mode.
  std::optional<std::string> query;
  std::string body;
  std::optional<TokenParams> want;  // nothing: refused with `status`
  std::vector<std::string> entries;  // between the query entry and the result entry
  // Compared only when want is empty. Accepted cases leave it at 0, because the intake then writes
  // no reply.
  int status = 0;
  // The default suits body mode, where the query had no usable key and is logged as an empty map.
  std::string queryEntry = "map[]";
  std::optional<TokenParams> shown = std::nullopt;  // in the result entry, when not `want`
};

std::vector<IntakeCase> intakeCases() {
  const std::string noCode = R"x(level="info" msg="No code found (optional param)")x";
  const TokenParams refresh{kId, kSecret, "", "refresh_token", kRefresh};
  std::string atLimit = refreshBody();
  // Padding with & adds no key and lies behind the 46 bytes cut for the refresh token, so the
  // values stay those of refreshBody. This body has exactly kMaxTokenBody bytes, the next one a
  // byte more.
  atLimit.resize(kMaxTokenBody, '&');
  std::string overLimit = refreshBody();
  overLimit.resize(kMaxTokenBody + 1, '&');

  // The checks run in the order client_id, client_secret, code, grant_type, refresh_token, and the
  // first failure ends them, so a refusal lists no later error. A missing code is merely noted. In
  // the 20-byte case the cut of 36 takes 20 bytes of the id, the 15 of &client_secret= and 1 of
  // the secret. The secret is still found by its own key, and the entry masks what follows the 20
  // bytes.
  return {
      {"query mode takes each key's first value, secrets masked in the entry",
       "client_id=abc&client_secret=s3&code=xyz&grant_type=authorization_code&client_id=again",
       refreshBody(),
       TokenParams{"abc", "s3", "xyz", "authorization_code", ""},
       {},
       0,
       "map[client_id:[abc again] client_secret:[[hidden]] code:[xyz] grant_type:[authorization_code]]"},
      {"query values arrive decoded; a key without value is empty", "client_id=a+b%2B%25&refresh_token",
       "", TokenParams{"a b+%", "", "", "", ""}, {}, 0, "map[client_id:[a b+%] refresh_token:[[hidden]]]"},
      {"any key selects query mode and the body is left unread", "unrelated=1", refreshBody(),
       TokenParams{}, {}, 0, "map[unrelated:[1]]"},
      {"no query and no body fails the first check only", std::nullopt, "", std::nullopt,
       {kWarning, error("No client_id found")}, 500},
      {"an empty query selects body mode", "", refreshBody(), refresh, {kWarning, noCode}},
      {"a query whose every piece is dropped selects body mode", "a%zz=1&%", refreshBody(), refresh,
       {kWarning, noCode}},
      {"a body with every parameter", std::nullopt,
       "grant_type=authorization_code&code=" + kCode + "&" + refreshBody(),
       TokenParams{kId, kSecret, kCode, "authorization_code", kRefresh}, {kWarning}},
      {"body values are taken verbatim", std::nullopt,
       "client_id=%41+" + kId.substr(4) + "&client_secret=" + kSecret +
           "&grant_type=a+b%20&refresh_token=" + kRefresh,
       TokenParams{"%41+" + kId.substr(4), kSecret, "", "a+b%20", kRefresh}, {kWarning, noCode}},
      {"the first occurrence of a key text counts", std::nullopt,
       refreshBody() + "&client_id=" + std::string(36, 'x') + "&grant_type=second&",
       refresh, {kWarning, noCode}},
      {"a 20-byte client_id runs on into the next key", std::nullopt,
       "client_id=" + kId.substr(0, 20) + "&client_secret=" + kSecret +
           "&grant_type=refresh_token&refresh_token=" + kRefresh,
       TokenParams{kId.substr(0, 20) + "&client_secret=" + kSecret.substr(0, 1), kSecret, "",
                   "refresh_token", kRefresh},
       {kWarning, noCode},
       0,
       "map[]",
       TokenParams{kId.substr(0, 20) + "[hidden]", kSecret, "", "refresh_token", kRefresh}},
      {"an empty grant type before its &", std::nullopt,
       "client_id=" + kId + "&client_secret=" + kSecret + "&grant_type=&refresh_token=" + kRefresh,
       TokenParams{kId, kSecret, "", "", kRefresh}, {kWarning, noCode}},
      {"no client_secret", std::nullopt, "client_id=" + kId + "&grant_type=refresh_token&", std::nullopt,
       {kWarning, error("No client_secret found")}, 500},
      {"no grant_type", std::nullopt, "client_id=" + kId + "&client_secret=" + kSecret + "&refresh_token=" + kRefresh,
       std::nullopt, {kWarning, noCode, error("No grant_type found")}, 500},
      {"grant_type last has no closing &", std::nullopt,
       "client_id=" + kId + "&client_secret=" + kSecret + "&refresh_token=" + kRefresh +
           "&grant_type=refresh_token",
       std::nullopt, {kWarning, noCode, error("No closing tag for grant_type found")}, 500},
      {"an authorisation-code body without refresh_token", std::nullopt,
       "client_id=" + kId + "&client_secret=" + kSecret + "&code=" + kCode + "&grant_type=authorization_code&",
       std::nullopt, {kWarning, error("No refresh_token found")}, 500},
      {"client_id shorter than its width", std::nullopt, "client_id=abc", std::nullopt,
       {kWarning, error("client_id too short")}, 500},
      {"client_secret shorter than its width", std::nullopt, "client_id=" + kId + "&client_secret=s",
       std::nullopt, {kWarning, error("client_secret too short")}, 500},
      {"code shorter than its width", std::nullopt, refreshBody() + "&code=abc", std::nullopt,
       {kWarning, error("code too short")}, 500},
      {"a body ending 1 byte short of refresh_token's width", std::nullopt,
       refreshBody().substr(0, refreshBody().size() - 1), std::nullopt,
       {kWarning, noCode, error("refresh_token too short")}, 500},
      {"a body of exactly the size limit is read", std::nullopt, atLimit, refresh, {kWarning, noCode}},
      {"a body over the size limit is refused unread", std::nullopt, overLimit, std::nullopt,
       {kWarning, error("Request body too large")}, 413},
  };
}

TEST(TokenIntake, Table) {
  for (const IntakeCase& c : intakeCases()) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeRequest request(c.query, c.body);
    http::ResponseWriter w;
    const std::optional<TokenParams> got = runToEnd(gatherTokenParams(request, w));

    // These two entries come first in both modes. The whole list is compared, so an entry too many
    // or out of order fails the case as well.
    std::vector<std::string> entries = {R"(level="debug" msg="New token request")",
                                        R"(level="debug" msg=")" + c.queryEntry + "\""};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    // A refusal ends without a result entry. shown takes the place of want where the entry masks
    // part of a value; the returned parameters are still compared with want.
    if (c.want) entries.push_back(resultEntry(c.shown.value_or(*c.want)));
    EXPECT_EQ(log.entries(), entries);
    EXPECT_EQ(got, c.want);
    // Each body-mode case lists at least the warning and each query-mode case lists nothing, so an
    // empty list stands for query mode here. A query case added with entries of its own would
    // break that.
    EXPECT_EQ(request.bodyReads, c.entries.empty() ? 0 : 1);
    if (c.want) {
      // On success the reply is left for the handler to write; on a refusal the intake has already
      // written it.
      EXPECT_FALSE(w.started());
    } else {
      EXPECT_EQ(w.status(), c.status);
      EXPECT_EQ(w.body(), c.status == 413 ? "Request Entity Too Large\n" : "Internal Server Error\n");
    }
  }
}

// Secrets made of bytes nothing else in these bodies holds, so that any byte of
// one in a log line shows.
const std::string kHashSecret(36, '#');
// Like the other two marker strings this has the full width of its value, 46 here and 36 there, so
// it fills the cut exactly when it stands right behind its key.
const std::string kTildeRefresh(46, '~');
const std::string kStarSecret(36, '*');  // a second client_secret value, or one of a key that is not one

// A body with keys that overlap, repeat or come in an unusual order, but that the intake still
// accepts. client_secret and refresh_token stay empty in shown, since resultEntry masks them
// without looking.
struct HostileBody {
  const char* name;
  std::string body;
  TokenParams shown;  // client_id, code and grant_type as the result entry shows them
};

std::vector<HostileBody> hostileBodies() {
  // Gives grant_type the closing & it needs and ends with a refresh token of full width, so that
  // bodies built on it pass the last checks.
  const std::string tail = "&grant_type=refresh_token&refresh_token=" + kTildeRefresh;
  // A value that shares bytes with a secret is masked. With client_secret= inside client_id, the
  // secret's 36 bytes are 22 # and then &grant_type=re, so the grant type, which begins with those
  // two letters, shows as [hidden]. A secret of 10 bytes runs on over the 11 of &client_id= and 15
  // of the id. Bytes behind the cut count too: after 36 # the code found in the rest of the same
  // value is masked as well.
  return {
      {"empty client_id and code swallow the next keys",
       "client_id=&client_secret=" + kHashSecret + "&grant_type=refresh_token&code=&refresh_token=" + kTildeRefresh,
       {"[hidden]", "", "[hidden]", "refresh_token", ""}},
      {"every key empty", "client_id=&client_secret=&code=&grant_type=&refresh_token=&" + std::string(46, 'x'),
       {"[hidden]", "", "[hidden]", "", ""}},
      {"keys in reverse order, each of its width",
       "refresh_token=" + kTildeRefresh + "&grant_type=refresh_token&code=" + kCode + "&client_secret=" +
           kHashSecret + "&client_id=" + kId,
       {kId, "", kCode, "refresh_token", ""}},
      {"a short secret runs on into client_id",
       "client_secret=##########&client_id=" + kId + tail, {"[hidden]", "", "", "refresh_token", ""}},
      {"keys repeated: the first counts, none is shown",
       "client_id=" + kId + "&client_secret=" + kHashSecret + "&client_secret=" + kStarSecret + tail +
           "&refresh_token=" + kTildeRefresh,
       {kId, "", "", "refresh_token", ""}},
      {"the only code= stands in a second client_secret",
       "client_id=" + kId + "&client_secret=" + kHashSecret + tail + "&client_secret=*****code=" +
           std::string(30, '*'),
       {kId, "", "[hidden]", "refresh_token", ""}},
      {"client_secret= inside client_id's value", "client_id=client_secret=" + std::string(22, '#') + tail,
       {"client_secret[hidden]", "", "", "[hidden]", ""}},
      {"code= inside the secret", "client_id=" + kId + "&client_secret=####code=" + std::string(27, '#') + tail,
       {kId, "", "[hidden]", "refresh_token", ""}},
      {"code= in a secret longer than its width",
       "client_id=" + kId + "&client_secret=" + kHashSecret + "####code=" + std::string(30, '#') + tail,
       {kId, "", "[hidden]", "refresh_token", ""}},
      {"client_id= inside the refresh token",
       "client_secret=" + kHashSecret + "&grant_type=refresh_token&refresh_token=~~~~client_id=" +
           std::string(40, '~'),
       {"[hidden]", "", "", "refresh_token", ""}},
      {"percent-encoded keys are no keys in a body",
       "client_id=" + kId + "&client%5Fsecret=" + kStarSecret + "&client_secret=" + kHashSecret +
           "&refresh%5Ftoken=" + kStarSecret + tail,
       {kId, "", "", "refresh_token", ""}},
  };
}

// The parameters by the fixed-width rule alone, as they go upstream.
TokenParams cutByTheRule(std::string_view body) {
  // substr stops at the end of the body, so a short value would come back short here where the
  // intake refuses it. The bodies compared with this give each key they hold its full width. A
  // missing key gives an empty string, as for an absent code.
  const auto fixed = [body](std::string_view key, std::size_t width) {
    const std::size_t at = body.find(key);
    return at == std::string_view::npos ? std::string() : std::string(body.substr(at + key.size(), width));
  };
  // 11 is the length of grant_type=. Unlike the lambda above, this has no branch for a missing
  // key, so a body used here has to contain it, with an & after its value.
  const std::size_t grant = body.find("grant_type=") + 11;
  return {fixed("client_id=", 36), fixed("client_secret=", 36), fixed("code=", 30),
          std::string(body.substr(grant, body.find('&', grant) - grant)), fixed("refresh_token=", 46)};
}

TEST(TokenIntake, NoByteOfASecretIsLoggedWhateverTheBody) {
  for (const HostileBody& c : hostileBodies()) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeRequest request(std::nullopt, c.body);
    http::ResponseWriter w;
    const std::optional<TokenParams> got = runToEnd(gatherTokenParams(request, w));
    // These bodies are odd but acceptable, so a refusal is a failure; ASSERT also guards the
    // dereference in the next check.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, cutByTheRule(c.body));  // what is sent is the cut, unmasked
    const std::vector<std::string> entries = log.entries();
    ASSERT_FALSE(entries.empty());
    // The result entry is the last one the intake writes, so back() picks it out without counting
    // the notes before it.
    EXPECT_EQ(entries.back(), resultEntry(c.shown));
    // All lines are searched, not just the result entry, because a note written earlier could
    // carry a secret byte too.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find_first_of("#~*"), std::string::npos) << line;
  }
}

// Turns the notes into one string, with the level as a number, so that a difference in level,
// text, order or count shows in a single comparison.
std::string notesOf(const BodyIntake& in) {
  std::string out;
  for (const BodyIntake::Note& n : in.notes) out += std::to_string(static_cast<int>(n.level)) + " " + n.text + "\n";
  return out;
}

// The body is scanned where it lies, in a buffer that may hold more after it:
// those bytes change no value, no note and no refusal.
TEST(TokenIntake, BytesAfterTheBodyChangeNothing) {
  std::vector<std::string> bodies;
  // The refused bodies are wanted here as much as the accepted ones, since a byte behind the body
  // could also turn a "too short" into a value.
  for (const IntakeCase& c : intakeCases()) bodies.push_back(c.body);
  for (const HostileBody& c : hostileBodies()) bodies.push_back(c.body);
  for (const std::string& body : bodies) {
    // Cut to 200 bytes, because the bodies at the size limit would otherwise flood the failure
    // message.
    SCOPED_TRACE(body.substr(0, 200));
    // The scan of the plain string is the reference for each placement. A view has no terminator,
    // so the scan has to stop at its length: a refresh token one byte short must stay short
    // although more bytes follow in memory.
    const BodyIntake want = scanTokenBody(body);
    ::test::forEachPlacement(body, [&want](std::string_view placed) {
      const BodyIntake got = scanTokenBody(placed);
      EXPECT_EQ(got.refused, want.refused);
      EXPECT_EQ(got.params, want.params);
      EXPECT_EQ(got.shown, want.shown);
      EXPECT_EQ(notesOf(got), notesOf(want));
    });
  }
}

TEST(TokenIntake, ReadFailureIsLoggedFirstAndTheChecksRunOnWhatWasRead) {
  LogCapture log;
  // The 70 bytes are client_id= and its value (46), &client_secret= (15) and 9 bytes of the
  // secret. The id therefore passes, and the secret is 27 bytes short.
  FakeRequest request(std::nullopt, refreshBody().substr(0, 70));
  request.failReadWith(boost::asio::error::connection_reset);
  http::ResponseWriter w;
  EXPECT_EQ(runToEnd(gatherTokenParams(request, w)), std::nullopt);
  // The read error does not end the intake, so the error of the scan follows it in the log. Its
  // text is taken from the error code because the wording depends on the platform.
  const std::vector<std::string> want = {
      R"(level="debug" msg="New token request")", R"(level="debug" msg="map[]")", kWarning,
      error(boost::system::error_code(boost::asio::error::connection_reset).message()),
      error("client_secret too short")};
  EXPECT_EQ(log.entries(), want);
  EXPECT_EQ(w.status(), 500);
}

// A read error alone is no ground for refusal: here the bytes that arrived hold all that is
// required, so the parameters are returned and the reply stays unwritten. The test before this one
// has the same error with a body cut short, and there the scan refuses.
TEST(TokenIntake, ReadFailureAfterACompleteBodyStillYieldsTheParameters) {
  LogCapture log;
  FakeRequest request(std::nullopt, refreshBody());
  request.failReadWith(boost::asio::error::connection_reset);
  http::ResponseWriter w;
  EXPECT_EQ(runToEnd(gatherTokenParams(request, w)),
            (TokenParams{kId, kSecret, "", "refresh_token", kRefresh}));
  EXPECT_FALSE(w.started());
}

}  // namespace
}  // namespace relay

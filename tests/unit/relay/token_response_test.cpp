// Reading the upstream token JSON (records and error texts, checked against
// Boost.JSON for which documents are well-formed) and writing the record back.
#include "relay/token_response.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace relay {

// GoogleTest finds this by argument-dependent lookup when it prints a record in a failed
// expectation, so it has to stand in relay itself. Moved into the unnamed namespace below, it
// would no longer be found.
void PrintTo(const TokenResponse& r, std::ostream* os) {
  *os << "{" << r.AccessToken << "|" << r.TokenType << "|" << r.ExpiresIn << "|" << r.RefreshToken << "|"
      << r.Scope << "|" << r.RefreshTokenIssuedAt << "|" << r.IssueAt << "|" << r.UsagePointId << "}";
}

namespace {

// Members without a parameter keep their defaults, so comparing a whole record with this one also
// checks that the reader left those members alone.
TokenResponse record(std::string access, std::int64_t expires = 0, std::string scope = {}) {
  TokenResponse r;
  r.AccessToken = std::move(access);
  r.ExpiresIn = expires;
  r.Scope = std::move(scope);
  return r;
}

// One document with its expected outcome. Two tests walk the same table: one compares the record
// or error text, the other only whether the document counts as well-formed.
struct ReadCase {
  std::string doc;
  std::optional<TokenResponse> want;  // nothing: `error` is expected
  // Stays empty when a record is expected. The table test compares it in both cases, so a success
  // must also report no error text.
  std::string error;
  // Boost.JSON 1.81 refuses an unpaired surrogate escape, which reads as U+FFFD here.
  bool boostAgrees = true;
};

// Both helpers leave boostAgrees at true. A case on which Boost.JSON differs has to be written as
// a plain braced initializer with the flag at its end.
ReadCase ok(std::string doc, TokenResponse want) { return {std::move(doc), std::move(want), {}}; }
ReadCase bad(std::string doc, std::string error) { return {std::move(doc), std::nullopt, std::move(error)}; }

// Each member gets a value of its own, so two members swapped by the reader or the writer show up
// as a mismatch.
TokenResponse fullRecord() {
  TokenResponse r;
  r.AccessToken = "at";
  r.TokenType = "Bearer";
  r.ExpiresIn = 12600;
  r.RefreshToken = "rt";
  r.Scope = "s";
  r.RefreshTokenIssuedAt = "1";
  r.IssueAt = "2";
  r.UsagePointId = "u1,u2";
  return r;
}

// Every entry added here is also run against Boost.JSON, so it must be either something both
// parsers judge alike or be marked as a disagreement.
std::vector<ReadCase> readCases() {
  // The UTF-8 bytes of U+FFFD, which the reader puts in place of bytes and escapes that form no
  // character.
  const std::string fffd = "\xEF\xBF\xBD";
  TokenResponse typeOnly;
  typeOnly.TokenType = "x";
  TokenResponse usage;
  usage.UsagePointId = "u";
  usage.ExpiresIn = 5;
  usage.AccessToken = "a";
  // Exactly 10000 levels, the deepest nesting accepted. Alone it passes the syntax check and fails
  // only as an array where a record is wanted; as a member's value the enclosing object adds a
  // level, and the same text is refused for its depth.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  // For a repeated key the last value wins, but null leaves the earlier value in place. Bad UTF-8
  // is replaced byte by byte: after the b, E2 82 gives two U+FFFD, ED A0 80 three and C0 AF two,
  // seven in all. Some literals are split, as in "\xFF" "b", because a hex escape takes in every
  // hex digit that follows and would swallow the b.
  std::vector<ReadCase> cases = {
      // Records.
      ok(R"({"access_token":"at","token_type":"Bearer","expires_in":12600,"refresh_token":"rt",)"
         R"("scope":"s","refresh_token_issued_at":"1","issued_at":"2","usage_points_id":"u1,u2"})",
         fullRecord()),
      ok("{}", {}),
      ok(" \r\n\tnull", {}),
      ok("null<html>", {}),
      ok(R"({"access_token":"a"} trailing {"access_token":"b")", record("a")),
      ok(R"({"access_token":"a"}})", record("a")),
      ok(R"({"ACCESS_TOKEN":"a","Expires_In":5,"uSaGe_PoInTs_Id":"u"})", usage),
      ok(R"({"usage_point_id":"u","issuedAt":"x","access_token ":"y"})", {}),
      ok(R"({"to\u212Aen_type":"x"})", typeOnly),  // KELVIN SIGN folds to k
      ok("{\"to\xE2\x84\xAA" "en_type\":\"x\"}", typeOnly),
      ok(R"({"\u017Fcope":"s"})", record("", 0, "s")),  // LONG S folds to s
      ok(R"({"ıssued_at":"x","İssued_at":"y"})", {}),  // dotted and dotless I fold to no ASCII letter
      ok(R"({"access_token":"a","Access_Token":"b"})", record("b")),
      ok(R"({"scope":"s","scope":null,"expires_in":7,"expires_in":null})", record("", 7, "s")),
      ok(R"({"x":{"a":[1,{"b":"}]\""}],"c":-1.5e+3},"y":[true,false,null],"scope":"s"})",
         record("", 0, "s")),
      ok(R"({"expires_in":-9223372036854775808})", record("", INT64_MIN)),
      ok(R"({"expires_in":9223372036854775807})", record("", INT64_MAX)),
      ok(R"({"expires_in":-0})", record("")),
      ok(R"({"access_token":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})",
         record("\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")),
      ok("{\"access_token\":\"a\xFF" "b\xE2\x82\xED\xA0\x80\xC0\xAF\"}",
         record("a" + fffd + "b" + fffd + fffd + fffd + fffd + fffd + fffd + fffd)),
      ok("{\"access_token\":\"\xF0\x9F\x98\x80\xE2\x80\xA8<>&\"}",
         record("\xF0\x9F\x98\x80\xE2\x80\xA8<>&")),
      {R"({"access_token":"\ud800x\ude00\ud800\u0041"})", record(fffd + "x" + fffd + fffd + "A"), {},
       false},
      ok("{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"scope\":\"s\"}",
         record("", 0, "s")),
      bad("{\"x\":" + deep + "}", "invalid character '[' exceeded max depth"),

      // Empty and cut-off bodies.
      bad("", "EOF"),
      bad(" \t\r\n ", "EOF"),
      bad("{", "unexpected EOF"),
      bad(R"({"access_token":"a")", "unexpected EOF"),
      bad(R"({"access_token":"a)", "unexpected EOF"),
      bad(R"({"access_token")", "unexpected EOF"),
      bad(R"({"access_token":)", "unexpected EOF"),
      bad(R"({"expires_in":1)", "unexpected EOF"),
      bad(R"({"a":"\u12)", "unexpected EOF"),
      bad("[1,", "unexpected EOF"),
      bad("tru", "unexpected EOF"),
      bad("-", "unexpected EOF"),
      bad("1.", "unexpected EOF"),
      bad("1e+", "unexpected EOF"),

      // Syntax errors name the character and what was expected there.
      bad("<!DOCTYPE html><html></html>", "invalid character '<' looking for beginning of value"),
      bad(R"({"a" x})", "invalid character 'x' after object key"),
      bad(R"({"a":1 x})", "invalid character 'x' after object key:value pair"),
      bad(R"({"a":1])", "invalid character ']' after object key:value pair"),
      bad(R"({"a":1")", "invalid character '\"' after object key:value pair"),
      bad("[1 2]", "invalid character '2' after array element"),
      bad(R"({"a":1,})", "invalid character '}' looking for beginning of object key string"),
      bad("{a:1}", "invalid character 'a' looking for beginning of object key string"),
      bad("[,]", "invalid character ',' looking for beginning of value"),
      bad(R"({"a":01})", "invalid character '1' after object key:value pair"),
      bad(R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"),
      bad(R"({"a":1e})", "invalid character '}' in exponent of numeric literal"),
      bad("-x", "invalid character 'x' in numeric literal"),
      bad("tx", "invalid character 'x' in literal true (expecting 'r')"),
      bad("nul1", "invalid character '1' in literal null (expecting 'l')"),
      bad("fase", "invalid character 's' in literal false (expecting 'l')"),
      bad("\"a\x01\"", "invalid character '\\x01' in string literal"),
      bad("\"a\n\"", "invalid character '\\n' in string literal"),
      bad(R"("\q")", "invalid character 'q' in string escape code"),
      bad(R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"),
      bad("'a'", "invalid character '\\'' looking for beginning of value"),
      bad("\\", "invalid character '\\\\' looking for beginning of value"),
      bad("\x7F", "invalid character '\\x7f' looking for beginning of value"),
      bad("\x85", "invalid character '\\u0085' looking for beginning of value"),
      bad("\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"),
      bad(tooDeep, "invalid character '[' exceeded max depth"),
      // The whole value is checked before any type is: the syntax error wins.
      bad(R"({"expires_in":"x","a":})", "invalid character '}' looking for beginning of value"),

      // Type mismatches.
      bad(R"({"expires_in":"3600"})", "json: cannot unmarshal string into TokenResponse.expires_in of type int64"),
      bad(R"({"expires_in":1.5})", "json: cannot unmarshal number 1.5 into TokenResponse.expires_in of type int64"),
      bad(R"({"EXPIRES_IN":1E3})", "json: cannot unmarshal number 1E3 into TokenResponse.expires_in of type int64"),
      bad(R"({"expires_in":9223372036854775808})",
          "json: cannot unmarshal number 9223372036854775808 into TokenResponse.expires_in of type int64"),
      bad(R"({"expires_in":true})", "json: cannot unmarshal bool into TokenResponse.expires_in of type int64"),
      bad(R"({"access_token":1})", "json: cannot unmarshal number into TokenResponse.access_token of type string"),
      bad(R"({"scope":false})", "json: cannot unmarshal bool into TokenResponse.scope of type string"),
      bad(R"({"Usage_Points_Id":{}})",
          "json: cannot unmarshal object into TokenResponse.usage_points_id of type string"),
      bad(R"({"issued_at":[]})", "json: cannot unmarshal array into TokenResponse.issued_at of type string"),
      bad(R"({"access_token":1,"expires_in":"x"})",
          "json: cannot unmarshal number into TokenResponse.access_token of type string"),
      bad("[]", "json: cannot unmarshal array into TokenResponse"),
      bad(deep, "json: cannot unmarshal array into TokenResponse"),
      bad(R"("token")", "json: cannot unmarshal string into TokenResponse"),
      bad("true", "json: cannot unmarshal bool into TokenResponse"),
      bad("01", "json: cannot unmarshal number into TokenResponse"),
  };
  // Reading stops after the first complete value, which explains some of the expected texts. A
  // bare 01 is the number 0 followed by ignored text, hence a type mismatch, while inside an
  // object the 1 stands where a comma or brace must be and is a syntax error. A non-ASCII byte is
  // named by its own value: C3 is reported as U+00C3, whose UTF-8 form is C3 83.
  return cases;
}

TEST(TokenResponseReader, Table) {
  for (const ReadCase& c : readCases()) {
    // Cuts the trace short, since the deeply nested documents run to 20000 bytes and more.
    SCOPED_TRACE(c.doc.substr(0, 80));
    // A fresh record for each case, because a member that is absent or null is not written and
    // would otherwise show the value of the case before.
    TokenResponse got;
    const TokenDecodeResult result = decodeTokenResponse(c.doc, got);
    EXPECT_EQ(result.error, c.error);
    // After a failure only the error text is checked; what the record then holds is left open.
    if (c.want) {
      EXPECT_EQ(got, *c.want);
    }
  }
}

// Whether Boost.JSON finds a well-formed first value at the start of `doc`.
bool boostAccepts(const std::string& doc) {
  boost::json::parse_options options;
  // The same limit as the reader's. Boost.JSON's default is far lower and would refuse the nested
  // documents that the reader accepts.
  options.max_depth = 10000;
  // The reader replaces malformed UTF-8 instead of refusing it, so Boost.JSON must let it through
  // for the two verdicts to be comparable.
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some stops at the end of the first value and leaves the rest unread, whereas write would
  // report trailing text as an error. That matches the reader, which accepts null<html>.
  parser.write_some(doc.data(), doc.size(), ec);
  // Tells the parser that no more input follows. This turns a cut-off document such as
  // {"expires_in":1 into an error, and it lets a number at the very end of the text count as
  // complete.
  if (!ec && !parser.done()) parser.finish(ec);
  return !ec;
}

// Checks the table itself against a second parser: an expectation that mistakes a malformed
// document for a good one, or the reverse, fails here even if the reader shares the mistake.
TEST(TokenResponseReader, AcceptsAndRefusesTheDocumentsBoostJsonDoes) {
  for (const ReadCase& c : readCases()) {
    if (!c.boostAgrees) continue;
    SCOPED_TRACE(c.doc.substr(0, 80));
    TokenResponse got;
    const auto failure = decodeTokenResponse(c.doc, got).failure;
    // A type mismatch still counts as well-formed: {"expires_in":"3600"} is valid JSON that merely
    // does not fit the record, and Boost.JSON knows nothing of the record.
    const bool wellFormed =
        failure == TokenDecodeResult::Failure::none || failure == TokenDecodeResult::Failure::type;
    EXPECT_EQ(wellFormed, boostAccepts(c.doc));
  }
}

// A parser that calls itself for each level could exhaust the stack on such input.
TEST(TokenResponseReader, NestingFarBeyondTheLimitIsRefusedWithoutRecursion) {
  TokenResponse got;
  // The brackets are never closed, so the depth error must come before the end of input is
  // noticed. The object is level 1, which makes the 10000th bracket the first one over the limit.
  const std::string doc = "{\"x\":" + std::string(1'000'000, '[');
  EXPECT_EQ(decodeTokenResponse(doc, got).error, "invalid character '[' exceeded max depth");
}

// Plain bytes are passed over in blocks: a byte that needs a look is found
// wherever it stands in a run longer than a block, by the scan, the reading and
// the writing alike.
TEST(TokenResponseText, ABytePastPlainRunsIsSeenAtEveryOffset) {
  // A case fills either `read` and `written` or `error`, and leaves the other side empty.
  struct Case {
    std::string byte;     // as it stands in the reply's string
    std::string read;     // what the record then holds, or
    std::string error;    // the syntax error
    std::string written;  // what the record's byte `read` is written as
  };
  const Case cases[] = {
      {"\\n", "\n", "", "\\n"},
      {"\\u003c", "<", "", "\\u003c"},
      {"&", "&", "", "\\u0026"},
      {"\xC3\xA9", "\xC3\xA9", "", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD", "", "\xEF\xBF\xBD"},
      {"\x01", "", "invalid character '\\x01' in string literal", ""},
  };
  const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyzABCDE";  // 41 bytes
  for (const Case& c : cases) {
    // The bound is inclusive: the last round puts the byte after all 41 plain ones, right before
    // the closing quote.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(c.byte + " at " + std::to_string(at));
      const std::string head = plain.substr(0, at), tail = plain.substr(at);
      TokenResponse got;
      const auto result = decodeTokenResponse("{\"scope\":\"" + head + c.byte + tail + "\"}", got);
      EXPECT_EQ(result.error, c.error);
      // The syntax error leaves no record worth reading back or writing.
      if (!c.error.empty()) continue;
      EXPECT_EQ(got.Scope, head + c.read + tail);
      const std::string json = encodeTokenResponse(got);
      // Scope is neither the first nor the last member, so it has a comma on both sides. Searching
      // with both commas and the quotes pins the whole value, and a byte lost or added at either
      // end is noticed.
      EXPECT_NE(json.find(",\"scope\":\"" + head + c.written + tail + "\","), std::string::npos) << json;
    }
  }
}

// Empty members are written out too, and the text ends in a newline.
TEST(TokenResponseWriter, AllMembersInOrderAlwaysPresent) {
  EXPECT_EQ(encodeTokenResponse({}),
            R"({"access_token":"","token_type":"","expires_in":0,"refresh_token":"","scope":"",)"
            R"("refresh_token_issued_at":"","issued_at":"","usage_points_id":""})"
            "\n");
  TokenResponse r = fullRecord();
  // The longest text an int64 can have: 19 digits and a sign.
  r.ExpiresIn = INT64_MIN;
  EXPECT_EQ(encodeTokenResponse(r),
            R"({"access_token":"at","token_type":"Bearer","expires_in":-9223372036854775808,)"
            R"("refresh_token":"rt","scope":"s","refresh_token_issued_at":"1","issued_at":"2",)"
            R"("usage_points_id":"u1,u2"})"
            "\n");
}

TEST(TokenResponseWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text / 123", "plain text / 123"},
      {"\"\\", R"(\"\\)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\0\x01\b\f\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"<a href=\"x\">&amp;</a>", R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\\u2028|\\u2029|\xE2\x80\xAA"},
      {"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", R"(a\ufffdb)"},
      {"\xE2\x82", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},  // an encoded surrogate
      {"\xC0\xAF\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
  };
  const std::string prefix = R"({"access_token":")";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string json = encodeTokenResponse(record(c.in));
    // Stops the test on a mismatch, since the substr below relies on the prefix being there.
    ASSERT_TRUE(json.starts_with(prefix));
    // The two extra characters are the closing quote and the comma, so surplus output after the
    // expected text fails as well.
    EXPECT_EQ(json.substr(prefix.size(), c.out.size() + 2), c.out + "\",");
  }
}

TEST(TokenResponseWriter, WorstCaseEscapingFitsAndReadsBack) {
  TokenResponse r;
  // Each byte grows to a six-character escape, so this member alone takes 60000 characters.
  r.AccessToken = std::string(10000, '\x01');
  r.UsagePointId = std::string(10000, '\xFF');
  r.Scope = std::string(3000, '<') + "\xE2\x80\xA8";
  const std::string json = encodeTokenResponse(r);
  // parse throws on malformed text, so this also proves the output to be valid JSON by a parser
  // other than the relay's own.
  const boost::json::value v = boost::json::parse(json);
  EXPECT_EQ(v.at("access_token").as_string(), r.AccessToken);
  EXPECT_EQ(v.at("scope").as_string(), r.Scope);
  TokenResponse back;
  ASSERT_EQ(decodeTokenResponse(json, back).error, "");
  EXPECT_EQ(back.AccessToken, r.AccessToken);
  EXPECT_EQ(back.Scope, r.Scope);
  // This member cannot come back unchanged: U+FFFD takes three bytes in UTF-8, so 10000 bytes
  // become 30000.
  EXPECT_EQ(back.UsagePointId.size(), 30000u);  // each byte became U+FFFD
}

}  // namespace
}  // namespace relay

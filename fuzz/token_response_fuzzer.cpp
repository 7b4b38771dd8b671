// The TokenResponse reader against Boost.JSON.
//
// Comparison rule. Both readers take the first JSON value of the input and
// ignore whatever follows it. Boost.JSON's SAX parser reads that value (with
// invalid UTF-8 allowed and a nesting limit equal to the reader's), and the
// handler below derives from its events what the reader must do:
//   - Boost.JSON refuses the value: the reader fails with a syntax or EOF error;
//   - the value is not an object or null, or a member the record knows holds a
//     value of the wrong kind (a string field: anything but a string or null;
//     expires_in: anything but an integer that fits 64 bits, or null): the
//     reader fails with a type error, and its record is not compared;
//   - otherwise the reader succeeds, and the record must equal the one filled
//     from the events: members in order, the last of a repeated key winning,
//     null leaving a field as it was, keys matched to fields in ASCII letter case
//     or with KELVIN SIGN for "k" and LATIN SMALL LETTER LONG S for "s", and
//     every byte of a string that does not start a valid UTF-8 sequence read as
//     U+FFFD.
// Where the two disagree by design, Boost.JSON reads a copy of the input of the
// same length: a \u escape of an unpaired surrogate (refused by Boost.JSON, read
// as U+FFFD by the reader) becomes \ufffd, and the digits of every exponent
// become zeros (Boost.JSON refuses exponents it cannot hold; for the reader any
// exponent is valid syntax, and a number with one is never an integer field).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <utf8proc.h>

#include "check.hpp"
#include "relay/token_response.hpp"

namespace {

namespace json = boost::json;
using relay::TokenDecodeResult;
using relay::TokenResponse;

constexpr std::size_t kMaxDepth = 10000;

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The key as the record's field names are written: ASCII letters in lower case,
// KELVIN SIGN as "k", LATIN SMALL LETTER LONG S as "s".
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      const char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

enum class Member { unknown, text, integer };

struct Expectation {
  TokenResponse record;
  bool typeError = false;
};

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Handler(const TokenResponse& start) { expect.record = start; }

  Expectation expect;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth_ != 0) wrongKind();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return leave(); }
  bool on_array_begin(json::error_code&) {
    wrongKind();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return leave(); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part(s);
    if (depth_ == 1) selectMember(replaceInvalidUtf8(text_));
    text_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    part(s);
    if (memberValue() && member_ == Member::text && !expect.typeError)
      expect.record.*field_ = replaceInvalidUtf8(text_);
    else if (depth_ <= 1)
      wrongKind(Member::text);
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    if (memberValue() && member_ == Member::integer && !expect.typeError)
      expect.record.ExpiresIn = i;
    else if (depth_ <= 1)
      wrongKind(Member::integer);
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return true; }  // at the top or in a member: nothing changes
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool memberValue() const { return depth_ == 1; }

  bool part(json::string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool leave() {
    --depth_;
    return true;
  }

  bool scalar() {
    if (depth_ <= 1) wrongKind();
    return true;
  }

  // A value of kind `kind` at the top (where only an object or null fits) or in
  // the current member (where only the member's own kind fits).
  void wrongKind(std::optional<Member> kind = std::nullopt) {
    if (depth_ == 0 || (depth_ == 1 && member_ != Member::unknown && kind != member_)) expect.typeError = true;
  }

  void selectMember(const std::string& key) {
    static constexpr std::pair<std::string_view, std::string TokenResponse::*> kTexts[] = {
        {"access_token", &TokenResponse::AccessToken},
        {"token_type", &TokenResponse::TokenType},
        {"refresh_token", &TokenResponse::RefreshToken},
        {"scope", &TokenResponse::Scope},
        {"refresh_token_issued_at", &TokenResponse::RefreshTokenIssuedAt},
        {"issued_at", &TokenResponse::IssueAt},
        {"usage_points_id", &TokenResponse::UsagePointId},
    };
    const std::string folded = foldKey(key);
    member_ = folded == "expires_in" ? Member::integer : Member::unknown;
    for (const auto& [name, field] : kTexts) {
      if (folded == name) {
        member_ = Member::text;
        field_ = field;
      }
    }
  }

  std::size_t depth_ = 0;
  std::string text_;
  Member member_ = Member::unknown;
  std::string TokenResponse::*field_ = nullptr;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

std::optional<unsigned> escapedUnit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  for (std::size_t k = 2; k < 6; ++k)
    if (!isHex(s[at + k])) return std::nullopt;
  return static_cast<unsigned>(std::stoul(std::string(s.substr(at + 2, 4)), nullptr, 16));
}

// The copy Boost.JSON reads; see the comparison rule above.
std::string boostInput(std::string_view in) {
  std::string out(in);
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (!inString) {
      if (c == '"') inString = true;
      if ((c == 'e' || c == 'E') && i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9') {
        std::size_t k = i + 1;
        if (k < out.size() && (out[k] == '+' || out[k] == '-')) ++k;
        for (; k < out.size() && out[k] >= '0' && out[k] <= '9'; ++k) out[k] = '0';
        i = k - 1;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const auto unit = escapedUnit(out, i);
      if (!unit) {
        ++i;  // the escaped character
        continue;
      }
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = escapedUnit(out, i + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          i += 11;
          continue;
        }
      }
      if (*unit >= 0xD800 && *unit <= 0xDFFF) out.replace(i + 2, 4, "fffd");
      i += 5;
    }
  }
  return out;
}

TokenResponse startRecord() {
  TokenResponse r;
  r.AccessToken = "access";
  r.TokenType = "type";
  r.ExpiresIn = -7;
  r.RefreshToken = "refresh";
  r.Scope = "scope";
  r.RefreshTokenIssuedAt = "refresh issued";
  r.IssueAt = "issued";
  r.UsagePointId = "usage point";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text(data, size);

  TokenResponse got = startRecord();
  const TokenDecodeResult result = relay::decodeTokenResponse(body, got);

  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  json::basic_parser<Handler> parser(options, startRecord());
  const std::string copy = boostInput(body);
  json::error_code ec;
  parser.write_some(false, copy.data(), copy.size(), ec);
  const Expectation& want = parser.handler().expect;

  using Failure = TokenDecodeResult::Failure;
  FUZZ_CHECK(result.error.empty() == (result.failure == Failure::none));
  if (ec) {
    FUZZ_CHECK(result.failure == Failure::syntax || result.failure == Failure::eof);
    return 0;
  }
  if (want.typeError) {
    FUZZ_CHECK(result.failure == Failure::type);
    return 0;
  }
  FUZZ_CHECK(result.failure == Failure::none);
  FUZZ_CHECK(got == want.record);

  // The record written is JSON that Boost.JSON reads, and reads back as the same record.
  const std::string encoded = relay::encodeTokenResponse(got);
  FUZZ_CHECK(encoded.ends_with('\n'));
  json::error_code encodedError;
  json::parse(encoded, encodedError);
  FUZZ_CHECK(!encodedError);
  TokenResponse again;
  FUZZ_CHECK(relay::decodeTokenResponse(encoded, again).failure == Failure::none);
  FUZZ_CHECK(again == got);
  return 0;
}

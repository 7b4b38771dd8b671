// Writing the token record for the caller: one compact object, safe to embed in
// HTML (<, > and & escaped) and in script (U+2028 and U+2029 escaped), with every
// byte that is not valid UTF-8 replaced. The text is written through a buffer
// sized up front for the worst case, never grown byte by byte.
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "relay/token_response.hpp"
#include "text/byte_scan.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace relay {
namespace {

// No input byte takes more than six output bytes ("\u00xx", "\ufffd").
constexpr std::size_t kMaxEscapedPerByte = 6;

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* putUnicodeEscape(char* p, unsigned char c) {
  p = put(p, "\\u00");
  *p++ = text::lowerHexDigit(c >> 4);
  *p++ = text::lowerHexDigit(c);
  return p;
}

// Escapes one byte below 0x80; returns nullptr when it goes out unchanged.
const char* asciiEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: return nullptr;
  }
}

// The bytes that may not go out as they are, or need a look first (from 0x80
// up): those between go over in runs.
constexpr text::ByteSet kEscapeStops = text::byteSet("\"\\<>&", 0x20);

char* putString(char* p, std::string_view s) {
  *p++ = '"';
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t stop = text::findFirstOf<kEscapeStops>(s, i); stop != i) {
      p = put(p, s.substr(i, stop - i));
      i = stop;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* e = asciiEscape(c)) {
        p = put(p, e);
      } else if (c < 0x20) {
        p = putUnicodeEscape(p, c);
      } else {
        *p++ = static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = text::validSequenceLength(s, i);
    if (n == 0) {
      p = put(p, "\\ufffd");
      ++i;
    } else if (n == 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      p = put(p, s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      p = put(p, s.substr(i, n));
      i += n;
    }
  }
  *p++ = '"';
  return p;
}

}  // namespace

std::string encodeTokenResponse(const TokenResponse& r) {
  const std::string_view texts[] = {r.AccessToken, r.TokenType, r.RefreshToken, r.Scope,
                                    r.RefreshTokenIssuedAt, r.IssueAt, r.UsagePointId};
  std::size_t bound = 256;  // keys, punctuation, the integer and the line feed
  // A text with no byte to look at goes out as it is; the usual record then
  // takes a small buffer, which the allocator hands out fastest.
  for (std::string_view t : texts)
    bound += text::findFirstOf<kEscapeStops>(t) == t.size() ? t.size() : t.size() * kMaxEscapedPerByte;

  std::string out(bound, '\0');
  char* p = out.data();
  p = put(p, "{\"access_token\":");
  p = putString(p, r.AccessToken);
  p = put(p, ",\"token_type\":");
  p = putString(p, r.TokenType);
  p = put(p, ",\"expires_in\":");
  p = std::to_chars(p, p + 24, r.ExpiresIn).ptr;
  p = put(p, ",\"refresh_token\":");
  p = putString(p, r.RefreshToken);
  p = put(p, ",\"scope\":");
  p = putString(p, r.Scope);
  p = put(p, ",\"refresh_token_issued_at\":");
  p = putString(p, r.RefreshTokenIssuedAt);
  p = put(p, ",\"issued_at\":");
  p = putString(p, r.IssueAt);
  p = put(p, ",\"usage_points_id\":");
  p = putString(p, r.UsagePointId);
  p = put(p, "}\n");
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace relay

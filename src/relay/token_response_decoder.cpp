// Reading the upstream token reply. Two passes over the first JSON value: the
// syntax scan finds where the value ends (or the first syntax error), then the
// decoding pass here fills the record from the checked value. Neither pass
// recurses.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/token_response.hpp"
#include "relay/token_response_scanner.hpp"
#include "text/ascii.hpp"
#include "text/byte_scan.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace relay {
namespace {

using Failure = TokenDecodeResult::Failure;

// The record's members by JSON key; `text` is null for the one integer field.
struct Field {
  std::string_view key;
  std::string TokenResponse::*text;
};

constexpr Field kFields[] = {
    {"access_token", &TokenResponse::AccessToken},
    {"token_type", &TokenResponse::TokenType},
    {"expires_in", nullptr},
    {"refresh_token", &TokenResponse::RefreshToken},
    {"scope", &TokenResponse::Scope},
    {"refresh_token_issued_at", &TokenResponse::RefreshTokenIssuedAt},
    {"issued_at", &TokenResponse::IssueAt},
    {"usage_points_id", &TokenResponse::UsagePointId},
};

// Compares a member key with a record key (lower-case ASCII) under simple case
// folding: ASCII letters in either case, and the two non-ASCII characters that
// fold to ASCII letters, KELVIN SIGN (to "k") and LATIN SMALL LETTER LONG S (to "s").
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (text::asciiLower(static_cast<char>(c)) != want) return false;
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

const Field* findField(std::string_view key) {
  for (const Field& f : kFields)
    if (f.key == key) return &f;
  for (const Field& f : kFields)
    if (equalFold(key, f.key)) return &f;
  return nullptr;
}

void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Fills the record from a value the scanner has accepted, so every step here
// may take the syntax for granted.
class RecordDecoder {
 public:
  RecordDecoder(std::string_view value, TokenResponse& record) : t_(value), record_(record) {}

  TokenDecodeResult run() {
    skipSpace();
    const char c = t_[i_];
    if (c == 'n') return {};
    if (c != '{') return typeError(kindAt(), nullptr);
    ++i_;
    skipSpace();
    if (t_[i_] == '}') return {};
    std::string scratch;
    for (;;) {
      const std::string_view key = readKey(scratch);
      skipSpace();
      ++i_;  // ':'
      skipSpace();
      if (auto failed = readMember(key); failed.failure != Failure::none) return failed;
      skipSpace();
      if (t_[i_++] == '}') return {};
      skipSpace();
    }
  }

 private:
  void skipSpace() {
    while (i_ < t_.size() && isJsonSpace(t_[i_])) ++i_;
  }

  std::string_view kindAt() const {
    switch (t_[i_]) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

  // Names the JSON kind found and, for a member, the field by its JSON key and
  // the type it holds.
  static TokenDecodeResult typeError(std::string_view kind, const Field* field) {
    std::string text = "json: cannot unmarshal ";
    text += kind;
    text += " into TokenResponse";
    if (field != nullptr) {
      text += ".";
      text += field->key;
      text += field->text ? " of type string" : " of type int64";
    }
    return {Failure::type, std::move(text)};
  }

  TokenDecodeResult readMember(std::string_view key) {
    const Field* f = findField(key);
    if (f == nullptr || t_[i_] == 'n') {
      skipValue();
      return {};
    }
    if (f->text) {
      if (t_[i_] != '"') return typeError(kindAt(), f);
      std::string& field = record_.*(f->text);
      field.clear();
      readString(field);
      return {};
    }
    return readInteger(f);
  }

  TokenDecodeResult readInteger(const Field* field) {
    if (kindAt() != "number") return typeError(kindAt(), field);
    const std::size_t start = i_;
    skipScalar();
    const std::string_view literal = t_.substr(start, i_ - start);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
    if (ec != std::errc() || end != literal.data() + literal.size()) {
      std::string kind = "number ";
      kind += literal;
      return typeError(kind, field);
    }
    record_.ExpiresIn = n;
    return {};
  }

  void skipScalar() {
    while (i_ < t_.size() && !isJsonSpace(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']') ++i_;
  }

  void skipString() {
    for (++i_; t_[i_] != '"'; ++i_)
      if (t_[i_] == '\\') ++i_;
    ++i_;
  }

  void skipValue() {
    std::size_t depth = 0;
    do {
      const char c = t_[i_];
      if (c == '"') {
        skipString();
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (!isJsonSpace(c) && c != ',' && c != ':') {
        skipScalar();
        continue;
      }
      ++i_;
    } while (depth > 0);
  }

  std::uint32_t hex4(std::size_t at) const {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(text::hexValue(t_[at + k]));
    return v;
  }

  // A \uXXXX escape at i_ (the backslash), with a following low surrogate
  // escape when it is a high one; an unpaired surrogate reads as U+FFFD.
  std::uint32_t readUnicodeEscape() {
    const std::uint32_t cp = hex4(i_ + 2);
    i_ += 6;
    if (cp < 0xD800 || cp > 0xDFFF) return cp;
    if (cp <= 0xDBFF && t_.substr(i_, 2) == "\\u") {
      const std::uint32_t low = hex4(i_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i_ += 6;
        return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    return 0xFFFD;
  }

  void readEscape(std::string& out) {
    const char e = t_[i_ + 1];
    if (e == 'u') {
      appendCodePoint(out, readUnicodeEscape());
      return;
    }
    i_ += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += e; break;  // '"', '\\' and '/'
    }
  }

  // A member key as it stands in the text when it has only plain bytes, as
  // keys do; else decoded into `scratch`.
  std::string_view readKey(std::string& scratch) {
    const std::size_t start = i_ + 1;
    const std::size_t stop = text::findFirstOf<kPlainStops>(t_, start);
    if (t_[stop] == '"') {
      i_ = stop + 1;
      return t_.substr(start, stop - start);
    }
    scratch.clear();
    readString(scratch);
    return scratch;
  }

  // The end of a string, an escape, and every byte from 0x80 up, which is
  // checked for UTF-8: the bytes between go over in runs.
  static constexpr text::ByteSet kPlainStops = text::byteSet("\"\\", 0);

  void readString(std::string& out) {
    ++i_;
    for (;;) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        readEscape(out);
      } else if (c < 0x80) {
        const std::size_t start = i_;
        i_ = text::findFirstOf<kPlainStops>(t_, i_);
        out.append(t_.substr(start, i_ - start));
      } else if (const std::size_t n = text::validSequenceLength(t_, i_); n > 0) {
        out.append(t_.substr(i_, n));
        i_ += n;
      } else {
        out += text::kReplacementCharacter;
        ++i_;
      }
    }
    ++i_;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  TokenResponse& record_;
};

}  // namespace

TokenDecodeResult decodeTokenResponse(std::string_view body, TokenResponse& record) {
  ScanResult scan = scanJsonValue(body);
  if (scan.failure != Failure::none) return {scan.failure, std::move(scan.error)};
  return RecordDecoder(body.substr(0, scan.end), record).run();
}

}  // namespace relay

// Reading the upstream token reply. Two passes over the first JSON value: a
// syntax scan that finds where the value ends (or the first syntax error), then
// a decoding pass over the checked value that fills the record. Neither pass
// recurses, so no nesting depth can exhaust the stack; containers deeper than
// kMaxDepth are refused outright.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/token_response.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace relay {
namespace {

using Failure = TokenDecodeResult::Failure;

constexpr std::size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The offending byte in single quotes, read as the code point of the same value:
// control characters and the unprintable Latin-1 ones (U+0080 to U+00A0, U+00AD)
// escaped, every other one written as itself in UTF-8.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return {'\'', '\\', 'x', text::lowerHexDigit(c >> 4), text::lowerHexDigit(c), '\''};
  if (c < 0x7F) return {'\'', static_cast<char>(c), '\''};
  if (c <= 0xA0 || c == 0xAD) return {'\'', '\\', 'u', '0', '0', text::lowerHexDigit(c >> 4), text::lowerHexDigit(c), '\''};
  return {'\'', static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), '\''};
}

struct ScanResult {
  Failure failure = Failure::none;
  std::string error;
  std::size_t end = 0;  // one past the value, when there is no failure
};

// Finds the end of the first JSON value, checking its whole syntax on the way.
class SyntaxScanner {
 public:
  explicit SyntaxScanner(std::string_view text) : t_(text) {}

  ScanResult run() {
    skipSpace();
    if (atEnd()) return {Failure::eof, "EOF", 0};
    if (!scanValue()) return std::move(result_);
    result_.end = i_;
    return std::move(result_);
  }

 private:
  bool atEnd() const { return i_ >= t_.size(); }
  char cur() const { return t_[i_]; }
  void skipSpace() {
    while (!atEnd() && isSpace(cur())) ++i_;
  }

  bool fail(char c, std::string_view context) {
    result_.failure = Failure::syntax;
    result_.error = "invalid character " + quoteChar(static_cast<unsigned char>(c)) + " ";
    result_.error += context;
    return false;
  }
  bool failEof() {
    result_.failure = Failure::syntax;
    result_.error = "unexpected EOF";
    return false;
  }

  bool push(char kind) {
    if (stack_.size() >= kMaxDepth) return fail(cur(), "exceeded max depth");
    stack_.push_back(kind);
    ++i_;
    return true;
  }

  // One value, containers included, driven by the explicit stack: either a
  // value is due next, or one has just ended and what follows it decides.
  bool scanValue() {
    bool valueDue = true;
    for (;;) {
      if (valueDue) {
        if (!scanValueStart(valueDue)) return false;
        continue;
      }
      if (stack_.empty()) return true;
      if (!scanAfterValue(valueDue)) return false;
    }
  }

  // Scans a scalar whole, or opens a container; `valueDue` stays set when the
  // container's first element is next.
  bool scanValueStart(bool& valueDue) {
    skipSpace();
    if (atEnd()) return failEof();
    const char c = cur();
    if (c != '{' && c != '[') {
      valueDue = false;
      return scanScalar();
    }
    if (!push(c)) return false;
    skipSpace();
    if (atEnd()) return failEof();
    if (cur() == (c == '{' ? '}' : ']')) {
      stack_.pop_back();
      ++i_;
      valueDue = false;
      return true;
    }
    return c == '{' ? scanMemberKey() : true;
  }

  // What may follow a value inside the innermost container: a comma before the
  // next element, or the container's end.
  bool scanAfterValue(bool& valueDue) {
    skipSpace();
    if (atEnd()) return failEof();
    const char c = cur();
    const bool inObject = stack_.back() == '{';
    if (c == ',') {
      ++i_;
      valueDue = true;
      if (!inObject) return true;
      skipSpace();
      if (atEnd()) return failEof();
      return scanMemberKey();
    }
    if (c == (inObject ? '}' : ']')) {
      stack_.pop_back();
      ++i_;
      return true;
    }
    return fail(c, inObject ? "after object key:value pair" : "after array element");
  }

  bool scanMemberKey() {
    if (cur() != '"') return fail(cur(), "looking for beginning of object key string");
    if (!scanString()) return false;
    skipSpace();
    if (atEnd()) return failEof();
    if (cur() != ':') return fail(cur(), "after object key");
    ++i_;
    return true;
  }

  bool scanScalar() {
    const char c = cur();
    if (c == '"') return scanString();
    if (c == '-' || isDigit(c)) return scanNumber();
    if (c == 't') return scanLiteral("true");
    if (c == 'f') return scanLiteral("false");
    if (c == 'n') return scanLiteral("null");
    return fail(c, "looking for beginning of value");
  }

  bool scanString() {
    ++i_;
    for (;;) {
      if (atEnd()) return failEof();
      const char c = cur();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail(c, "in string literal");
      ++i_;
      if (c == '\\' && !scanEscape()) return false;
    }
  }

  bool scanEscape() {
    if (atEnd()) return failEof();
    const char e = cur();
    ++i_;
    if (e != 'u') {
      if (std::string_view("bfnrt\\/\"").find(e) == std::string_view::npos)
        return fail(e, "in string escape code");
      return true;
    }
    for (int k = 0; k < 4; ++k, ++i_) {
      if (atEnd()) return failEof();
      if (text::hexValue(cur()) < 0) return fail(cur(), "in \\u hexadecimal character escape");
    }
    return true;
  }

  bool scanDigits(std::string_view context) {
    if (atEnd()) return failEof();
    if (!isDigit(cur())) return fail(cur(), context);
    while (!atEnd() && isDigit(cur())) ++i_;
    return true;
  }

  // A number ends at the first byte that cannot continue it; at the end of the
  // body that is fine for a top-level number and an unexpected end otherwise
  // (reported by the caller when it looks for what follows).
  bool scanNumber() {
    if (cur() == '-') ++i_;
    if (atEnd()) return failEof();
    if (cur() == '0') {
      ++i_;
    } else if (!scanDigits("in numeric literal")) {
      return false;
    }
    if (!atEnd() && cur() == '.') {
      ++i_;
      if (!scanDigits("after decimal point in numeric literal")) return false;
    }
    if (!atEnd() && (cur() == 'e' || cur() == 'E')) {
      ++i_;
      if (!atEnd() && (cur() == '+' || cur() == '-')) ++i_;
      if (!scanDigits("in exponent of numeric literal")) return false;
    }
    return true;
  }

  bool scanLiteral(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (atEnd()) return failEof();
      if (cur() != word[k]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += quoteChar(static_cast<unsigned char>(word[k]));
        context += ")";
        return fail(cur(), context);
      }
    }
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::string stack_;  // '{' or '[' per open container
  ScanResult result_;
};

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
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      if (lower != want) return false;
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
    for (;;) {
      std::string key;
      readString(key);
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
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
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
    while (i_ < t_.size() && !isSpace(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']') ++i_;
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
      } else if (!isSpace(c) && c != ',' && c != ':') {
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

  static bool plainStringByte(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x80; }

  void readString(std::string& out) {
    ++i_;
    for (;;) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        readEscape(out);
      } else if (c < 0x80) {
        // Plain bytes go over in runs: appending them one by one is a call each.
        const std::size_t start = i_;
        while (i_ < t_.size() && plainStringByte(t_[i_])) ++i_;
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
  ScanResult scan = SyntaxScanner(body).run();
  if (scan.failure != Failure::none) return {scan.failure, std::move(scan.error)};
  return RecordDecoder(body.substr(0, scan.end), record).run();
}

}  // namespace relay

// The syntax scan of the upstream token reply: where its first JSON value ends,
// or the first syntax error in it. It does not recurse, so no nesting depth can
// exhaust the stack; containers deeper than kMaxDepth are refused outright.
#include "relay/token_response_scanner.hpp"

#include <string>

#include "text/byte_scan.hpp"
#include "text/hex.hpp"

namespace relay {
namespace {

using Failure = TokenDecodeResult::Failure;

constexpr std::size_t kMaxDepth = 10000;

// The bytes of a string literal that end a run of plain ones: its end, an
// escape, and the control characters (with every byte from 0x80 up, which the
// set cannot leave out; those are plain and the run goes on past them).
constexpr text::ByteSet kStringStops = text::byteSet("\"\\", 0x20);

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
    while (!atEnd() && isJsonSpace(cur())) ++i_;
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
      i_ = text::findFirstOf<kStringStops>(t_, i_);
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

}  // namespace

ScanResult scanJsonValue(std::string_view body) { return SyntaxScanner(body).run(); }

}  // namespace relay

#include "settings/integer_text.hpp"

#include <limits>

#include "logging/logger.hpp"
#include "text/ascii.hpp"

namespace settings {
namespace {

constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

// The digit's value, or a value at least 36 for anything that is not a digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char l = text::asciiLower(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return 36;
}

struct Signed {
  bool negative = false;
  std::string_view magnitude;
};

Signed splitSign(std::string_view text) {
  Signed s{false, text};
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    s.negative = text[0] == '-';
    s.magnitude.remove_prefix(1);
  }
  return s;
}

// Accumulates already validated digits (underscores skipped) and applies the sign.
// The form is checked before the range, so a malformed text is a syntax error
// however many digits it has.
IntParse accumulate(std::string_view digits, unsigned base, bool negative) {
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    const unsigned d = digitValue(c);
    if (n > (kMagnitudeLimit - d) / base) return {0, IntError::range};
    n = n * base + d;
  }
  if (!negative && n == kMagnitudeLimit) return {0, IntError::range};
  if (negative) return {n == kMagnitudeLimit ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(n),
                        IntError::none};
  return {static_cast<std::int64_t>(n), IntError::none};
}

// Every character is a digit of `base` or an underscore; an underscore follows a
// digit (or the prefix, when `afterDigit` says one came before) and precedes one.
bool validDigits(std::string_view digits, unsigned base, bool afterDigit) {
  bool sawDigit = afterDigit;
  bool sawUnderscore = false;
  for (const char c : digits) {
    if (c == '_') {
      if (!sawDigit) return false;
      sawDigit = false;
      sawUnderscore = true;
      continue;
    }
    if (digitValue(c) >= base) return false;
    sawDigit = true;
    sawUnderscore = false;
  }
  return !sawUnderscore;
}

}  // namespace

IntParse parseDecimal(std::string_view text) {
  const Signed s = splitSign(text);
  if (s.magnitude.empty()) return {0, IntError::syntax};
  for (const char c : s.magnitude)
    if (c < '0' || c > '9') return {0, IntError::syntax};
  return accumulate(s.magnitude, 10, s.negative);
}

IntParse parseIntLiteral(std::string_view text) {
  const Signed s = splitSign(text);
  std::string_view digits = s.magnitude;
  if (digits.empty()) return {0, IntError::syntax};
  unsigned base = 10;
  bool afterDigit = false;
  if (digits[0] == '0') {
    // The prefix, or the bare leading zero, counts as a digit for the underscore rule.
    afterDigit = true;
    const char marker = digits.size() >= 3 ? text::asciiLower(digits[1]) : '\0';
    base = marker == 'x' ? 16 : marker == 'b' ? 2 : 8;
    digits.remove_prefix(marker == 'x' || marker == 'o' || marker == 'b' ? 2 : 1);
  }
  if (!validDigits(digits, base, afterDigit)) return {0, IntError::syntax};
  return accumulate(digits, base, s.negative);
}

std::string decimalErrorText(std::string_view text, IntError error) {
  return "ParseInt: parsing " + logging::quote(text) + ": " +
         (error == IntError::range ? "value out of range" : "invalid syntax");
}

}  // namespace settings

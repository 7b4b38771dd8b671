// Hexadecimal digits: their values when reading escapes, and the one table of
// both cases that every writer of escapes uses.
#pragma once

#include <string_view>

namespace text {

// The sixteen lower-case digits, then the sixteen upper-case ones.
inline constexpr std::string_view kHexDigits = "0123456789abcdef0123456789ABCDEF";

// The digit of the low four bits of `value`.
constexpr char lowerHexDigit(unsigned value) { return kHexDigits[value & 0xF]; }
constexpr char upperHexDigit(unsigned value) { return kHexDigits[16 + (value & 0xF)]; }

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace text

// Hexadecimal digits: every byte's value, and both cases of every digit.
#include <gtest/gtest.h>

#include <string>

#include "text/hex.hpp"

namespace {

// The expected value is the position in digits, after A to F are folded to lower case: 'B' becomes
// 'b', found at 11. Any byte not found must give -1.
TEST(Hex, ValueOfEveryByte) {
  const std::string digits = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    std::size_t lower = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    if (c == 0) lower = std::string::npos;
    const int expected = lower == std::string::npos ? -1 : static_cast<int>(lower);
    EXPECT_EQ(text::hexValue(ch), expected) << c;
  }
}

// Higher bits are ignored, not refused: 0x1F gives the digit of 0xF and 0xAB that of 0xB.
TEST(Hex, DigitsOfTheLowFourBits) {
  EXPECT_EQ(std::string({text::lowerHexDigit(0x0), text::lowerHexDigit(0x9), text::lowerHexDigit(0xA),
                         text::lowerHexDigit(0xF), text::lowerHexDigit(0x1F)}),
            "09aff");
  EXPECT_EQ(std::string({text::upperHexDigit(0x0), text::upperHexDigit(0x9), text::upperHexDigit(0xA),
                         text::upperHexDigit(0xF), text::upperHexDigit(0xAB)}),
            "09AFB");
  // Both cases of each digit must read back as the same value.
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(text::hexValue(text::lowerHexDigit(v)), static_cast<int>(v));
    EXPECT_EQ(text::hexValue(text::upperHexDigit(v)), static_cast<int>(v));
  }
}

}  // namespace

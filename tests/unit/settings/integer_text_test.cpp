/*
 * Checks the two conversions from text to a signed 64-bit integer, and the wording of a failed
 * one. parseDecimal takes an optional sign and decimal digits, while parseIntLiteral also takes
 * base prefixes and underscores. Both return a value together with an IntError, so every row
 * compares the two. decimalErrorText then turns a refused text and its error into a message.
 */
#include "settings/integer_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace settings {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than kMax, so the digits 9223372036854775808 are in range only behind
// a minus sign. Both tables test this edge from either side.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A row of either table. The same text can have a different outcome in each: "0x10" and "1_0" are
// syntax errors for Decimal, while Literal reads prefixes and underscores.
struct Case {
  const char* text;
  std::int64_t value;
  IntError error;
};

// The quotes make the empty text and leading or trailing blanks visible in the test output.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Decimal : public testing::TestWithParam<Case> {};

// A number out of range yields 0 like a malformed one and is not clamped to kMax or kMin, so only
// the error tells a failure from a real "0".
TEST_P(Decimal, ConvertsOnlyTheStrictForm) {
  const IntParse got = parseDecimal(GetParam().text);
  EXPECT_EQ(got.error, GetParam().error);
  EXPECT_EQ(got.value, GetParam().value);  // 0 on failure
}

// The sign may appear once and needs a digit after it, and blanks are refused on both sides rather
// than skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, Decimal,
    testing::Values(Case{"80", 80, IntError::none}, Case{"+8080", 8080, IntError::none},
                    Case{"-1", -1, IntError::none}, Case{"0", 0, IntError::none},
                    Case{"-0", 0, IntError::none}, Case{"007", 7, IntError::none},
                    Case{"9223372036854775807", kMax, IntError::none},
                    Case{"-9223372036854775808", kMin, IntError::none},
                    Case{"9223372036854775808", 0, IntError::range},
                    Case{"-9223372036854775809", 0, IntError::range},
                    Case{"99999999999999999999999", 0, IntError::range},
                    Case{"", 0, IntError::syntax}, Case{"+", 0, IntError::syntax},
                    Case{"-", 0, IntError::syntax}, Case{"+-1", 0, IntError::syntax},
                    Case{"0x10", 0, IntError::syntax}, Case{"1_0", 0, IntError::syntax},
                    Case{" 8", 0, IntError::syntax}, Case{"8 ", 0, IntError::syntax},
                    Case{"8a", 0, IntError::syntax}, Case{"1e3", 0, IntError::syntax},
                    // malformed wins over too many digits
                    Case{"99999999999999999999999x", 0, IntError::syntax}));

class Literal : public testing::TestWithParam<Case> {};

// The sign comes before the prefix, and the digits after the prefix are read in its base: "-0x10"
// is -16.
TEST_P(Literal, ReadsPrefixesUnderscoresAndSigns) {
  const IntParse got = parseIntLiteral(GetParam().text);
  EXPECT_EQ(got.error, GetParam().error);
  EXPECT_EQ(got.value, GetParam().value);  // 0 on failure
}

// An underscore needs a digit or a prefix before it and a digit after it. In "0_10" the leading 0
// marks octal, so the value is 8; "0x_1F" is 16 + 15 = 31; "0b_1_0" is binary 10, which is 2. In
// "+_1" only a sign precedes the underscore, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Literal,
    testing::Values(
        Case{"8080", 8080, IntError::none}, Case{"+80", 80, IntError::none},
        Case{"-1", -1, IntError::none}, Case{"0", 0, IntError::none},
        Case{"-0", 0, IntError::none},
        // base prefixes, either case, and the bare leading zero for octal
        Case{"0x1F90", 8080, IntError::none}, Case{"0X1f90", 8080, IntError::none},
        Case{"-0x10", -16, IntError::none}, Case{"0o17", 15, IntError::none},
        Case{"0O17", 15, IntError::none}, Case{"010", 8, IntError::none},
        Case{"0b101", 5, IntError::none}, Case{"0B11", 3, IntError::none},
        Case{"00", 0, IntError::none},
        // underscores between digits, or between the prefix (or leading 0) and a digit
        Case{"8_080", 8080, IntError::none}, Case{"1_2_3", 123, IntError::none},
        Case{"0x_1F", 31, IntError::none}, Case{"0b_1_0", 2, IntError::none},
        Case{"0_10", 8, IntError::none}, Case{"-1_0", -10, IntError::none},
        Case{"_10", 0, IntError::syntax}, Case{"10_", 0, IntError::syntax},
        Case{"1__0", 0, IntError::syntax}, Case{"0x_", 0, IntError::syntax},
        Case{"+_1", 0, IntError::syntax}, Case{"0_", 0, IntError::syntax},
        // digits outside the base, lone prefixes, other characters
        Case{"08", 0, IntError::syntax}, Case{"09", 0, IntError::syntax},
        Case{"0o8", 0, IntError::syntax}, Case{"0b2", 0, IntError::syntax},
        Case{"0x1g", 0, IntError::syntax}, Case{"0x", 0, IntError::syntax},
        Case{"0b", 0, IntError::syntax}, Case{"0o", 0, IntError::syntax},
        Case{"12a", 0, IntError::syntax}, Case{"", 0, IntError::syntax},
        Case{"-", 0, IntError::syntax}, Case{"--1", 0, IntError::syntax},
        Case{" 1", 0, IntError::syntax}, Case{"1.0", 0, IntError::syntax},
        // the signed 64-bit range, in every base
        Case{"9223372036854775807", kMax, IntError::none},
        Case{"-9223372036854775808", kMin, IntError::none},
        Case{"0x7fffffffffffffff", kMax, IntError::none},
        Case{"-0x8000000000000000", kMin, IntError::none},
        Case{"9223372036854775808", 0, IntError::range},
        Case{"0x8000000000000000", 0, IntError::range},
        Case{"-0x8000000000000001", 0, IntError::range},
        Case{"0xffffffffffffffffff", 0, IntError::range},
        Case{"01000000000000000000000", 0, IntError::range}));

// The quoted value is escaped: in the last case the quote, the backslash and the tab each become
// two characters, and the raw string shows the text after that step.
TEST(DecimalErrorText, NamesTheConversionAndQuotesTheValue) {
  EXPECT_EQ(decimalErrorText("", IntError::syntax), R"(ParseInt: parsing "": invalid syntax)");
  EXPECT_EQ(decimalErrorText(" 8", IntError::syntax), R"(ParseInt: parsing " 8": invalid syntax)");
  EXPECT_EQ(decimalErrorText("9223372036854775808", IntError::range),
            R"(ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(decimalErrorText("a\"b\\c\td", IntError::syntax),
            R"(ParseInt: parsing "a\"b\\c\td": invalid syntax)");
}

}  // namespace
}  // namespace settings

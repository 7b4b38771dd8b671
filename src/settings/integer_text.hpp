// Reading integers from text: the strict decimal form of HTTP_PORT and the
// integer literals the http_port flag accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace settings {

enum class IntError { none, syntax, range };

struct IntParse {
  std::int64_t value = 0;
  IntError error = IntError::none;
};

// An optional "+" or "-", then one or more digits 0-9 and nothing else; the value
// must fit a signed 64-bit integer.
IntParse parseDecimal(std::string_view text);

// An optional sign, then "0x"/"0X" (base 16), "0o"/"0O" or a bare leading "0"
// (base 8), "0b"/"0B" (base 2) or no prefix (base 10). An underscore may stand
// only between two digits or between the prefix and a digit.
IntParse parseIntLiteral(std::string_view text);

// The error text of a failed decimal conversion of `text`:
// ParseInt: parsing "<text, quoted>": invalid syntax | value out of range
std::string decimalErrorText(std::string_view text, IntError error);

}  // namespace settings

// The escaping shared by quoted values, the %q placeholder, the control
// characters of a coloured line's message and the strings of a JSON line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging::detail {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t rune);

// Appends the backslash form of a character that is not written unchanged.
void appendEscapedRune(std::string& out, char32_t rune);

// Appends "\x" and the byte in two lower-case hexadecimal digits.
void appendEscapedByte(std::string& out, unsigned char byte);

// Where the run that starts at `pos` of printable ASCII other than the double
// quote and the backslash ends.
std::size_t plainAsciiRunEnd(std::string_view text, std::size_t pos);

// Appends the text in double quotes, escaped; Quote without the allocation.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace logging::detail

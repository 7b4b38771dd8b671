// The escaping shared by quoted values, the %q placeholder, the control
// characters of a coloured line's message and the strings of a JSON line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace logging::detail {

using text::DecodedRune;
using text::decodeRune;

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t rune);

// Appends the backslash form of a character that is not written unchanged.
void appendEscapedRune(std::string& out, char32_t rune);

// Appends "\x" and the byte in two lower-case hexadecimal digits.
void appendEscapedByte(std::string& out, unsigned char byte);

// Where the run that starts at `pos` of printable ASCII other than the double
// quote and the backslash ends.
std::size_t plainAsciiRunEnd(std::string_view text, std::size_t pos);

// The escape JSON and the quoting share for a control character: "\b", "\f",
// "\n", "\r" or "\t"; empty for any other character.
std::string_view shortEscape(char32_t rune);

// Appends the text, with `escape(rune)` called in place of each character that
// is not written unchanged (anything but printable ASCII other than the double
// quote and the backslash, and printable non-ASCII characters) and of each byte
// that is not part of valid UTF-8. Unchanged characters are copied in runs.
template <class Escape>
[[gnu::always_inline]] inline void appendEscapedText(std::string& out, std::string_view text, Escape&& escape) {
  std::size_t run = 0;
  std::size_t pos = 0;
  for (;;) {
    pos = plainAsciiRunEnd(text, pos);
    if (pos == text.size()) break;
    const DecodedRune r = decodeRune(text, pos);
    if (r.valid && r.rune >= 0x80 && isPrintable(r.rune)) {
      pos += r.width;
      continue;
    }
    out.append(text.substr(run, pos - run));
    escape(r);
    pos += r.width;
    run = pos;
  }
  out.append(text.substr(run));
}

// Appends the text in double quotes, escaped; Quote without the allocation.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace logging::detail

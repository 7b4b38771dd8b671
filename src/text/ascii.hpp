// ASCII letter case, as HTTP field names, tokens and setting words use it. The C
// library's tolower is a call per byte and follows the locale; this is inlined.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when compared without ASCII letter case.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace text

// UTF-8 sequence checking shared by the TokenResponse reader and writer, which
// both replace every byte that does not start a valid sequence by U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace relay::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid multi-byte sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is not one: overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are all invalid.
inline std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = at(0);
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (!isContinuation(at(k))) return 0;
  return n;
}

}  // namespace relay::utf8

// Decoding of one UTF-8 sequence by the strict rules: overlong forms, surrogates,
// code points above U+10FFFF and truncated sequences are invalid, and an invalid
// sequence always consumes exactly one byte, so every byte of a text is either
// part of a valid character or stands on its own. The log layouts escape such a
// byte; the TokenResponse reader and writer replace it by U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

struct DecodedRune {
  char32_t rune;       // the character, or the lone byte when !valid
  std::size_t width;   // bytes consumed: 1 to 4
  bool valid;
};

inline bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Decodes the character that starts at text[pos] (pos < text.size()).
inline DecodedRune decodeRune(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = at(0);
  const DecodedRune invalid{b0, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xC2 || b0 > 0xF4) return invalid;
  if (b0 < 0xE0) {
    if (left < 2 || !isContinuation(at(1))) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2, true};
  }
  // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (b0 < 0xF0) {
    if (left < 3 || !isContinuation(at(1), lo, hi) || !isContinuation(at(2))) return invalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3, true};
  }
  if (left < 4 || !isContinuation(at(1), lo, hi) || !isContinuation(at(2)) || !isContinuation(at(3)))
    return invalid;
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                (at(3) & 0x3F)),
          4, true};
}

// The width of the valid sequence starting at text[pos], or 0 when the byte there
// does not start one.
inline std::size_t validSequenceLength(std::string_view text, std::size_t pos) {
  const DecodedRune r = decodeRune(text, pos);
  return r.valid ? r.width : 0;
}

}  // namespace text

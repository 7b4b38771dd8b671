// Searches for the first byte of a set, sixteen bytes at a time where the
// processor has SSE2, a byte at a time otherwise. The runs of plain bytes between
// the ones a parser or an escaper must look at are most of its input: query
// texts, redirect targets and logged addresses run to hundreds of bytes.
//
// A set is a compile-time value, so each search compiles to the few compares its
// set needs.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

// Up to eight listed bytes, the bytes whose value as a signed char is below
// `below` or above `above` (the bytes from 0x80 up are the negative ones), and
// those from `from` to `to`, both included.
struct ByteSet {
  std::array<char, 8> listed{};
  std::size_t count = 0;
  signed char below = -128;  // -128: no byte is below
  signed char above = 127;   // 127: no byte is above
  signed char from = 1;      // from past to: no range
  signed char to = 0;

  constexpr bool contains(char c) const {
    const auto s = static_cast<signed char>(c);
    if (s < below || s > above || (from <= s && s <= to)) return true;
    for (std::size_t i = 0; i < count; ++i)
      if (listed[i] == c) return true;
    return false;
  }
};

// The set of the bytes of `listed` (at most eight) and of the signed ranges.
consteval ByteSet byteSet(std::string_view listed, signed char below = -128, signed char above = 127) {
  ByteSet set;
  if (listed.size() > set.listed.size()) throw "a byte set lists at most eight bytes";
  for (const char c : listed) set.listed[set.count++] = c;
  set.below = below;
  set.above = above;
  return set;
}

// `set` with the bytes from `from` to `to` (signed values, both included) too.
consteval ByteSet withRange(ByteSet set, signed char from, signed char to) {
  set.from = from;
  set.to = to;
  return set;
}

// The offset of the first byte of `kSet` at or after `from`, or text.size(); a
// byte at a time.
template <ByteSet kSet>
std::size_t findFirstOfPlain(std::string_view text, std::size_t from = 0) {
  static constexpr std::array<bool, 256> kMember = [] {
    std::array<bool, 256> member{};
    for (int c = 0; c < 256; ++c) member[static_cast<std::size_t>(c)] = kSet.contains(static_cast<char>(c));
    return member;
  }();
  while (from < text.size() && !kMember[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

#if defined(__SSE2__)
namespace detail {

// One bit per byte of the sixteen at `p`, set for each byte of the set.
template <ByteSet kSet>
unsigned memberBits(const char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_setzero_si128();
  if constexpr (kSet.below > -128) hit = _mm_or_si128(hit, _mm_cmplt_epi8(block, _mm_set1_epi8(kSet.below)));
  if constexpr (kSet.above < 127) hit = _mm_or_si128(hit, _mm_cmpgt_epi8(block, _mm_set1_epi8(kSet.above)));
  if constexpr (kSet.from <= kSet.to) {
    __m128i in = _mm_set1_epi8(-1);
    if constexpr (kSet.from > -128) in = _mm_cmpgt_epi8(block, _mm_set1_epi8(static_cast<char>(kSet.from - 1)));
    if constexpr (kSet.to < 127)
      in = _mm_and_si128(in, _mm_cmplt_epi8(block, _mm_set1_epi8(static_cast<char>(kSet.to + 1))));
    hit = _mm_or_si128(hit, in);
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8(kSet.listed[I])))), ...);
  }(std::make_index_sequence<kSet.count>{});
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

}  // namespace detail
#endif

// The offset of the first byte of `kSet` at or after `from`, or text.size().
template <ByteSet kSet>
std::size_t findFirstOf(std::string_view text, std::size_t from = 0) {
#if defined(__SSE2__)
  for (; from + 16 <= text.size(); from += 16)
    if (const unsigned bits = detail::memberBits<kSet>(text.data() + from)) return from + std::countr_zero(bits);
  if (from < text.size() && text.size() >= 16) {
    // The rest lies within the text's last sixteen bytes: read those, and drop
    // the bits of the bytes before `from`.
    const std::size_t last = text.size() - 16;
    const unsigned bits = detail::memberBits<kSet>(text.data() + last) >> (from - last);
    return bits ? from + static_cast<std::size_t>(std::countr_zero(bits)) : text.size();
  }
#endif
  return findFirstOfPlain<kSet>(text, from);
}

}  // namespace text

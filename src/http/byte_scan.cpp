#include "http/byte_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {
namespace {

bool nulOrHigh(char c) { return static_cast<signed char>(c) <= 0; }

bool htmlSpecial(char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; }

template <typename Match>
std::size_t scanFrom(std::string_view text, std::size_t at, Match match) {
  while (at < text.size() && !match(text[at])) ++at;
  return at;
}

#if defined(__SSE2__)
// The offset of the first byte the mask marks in a whole 16-byte block, else
// where the blocks end; scanFrom finishes from there (at a marked byte it
// stops at once).
template <typename BlockMask>
std::size_t scanBlocks(std::string_view text, BlockMask blockMask) {
  std::size_t at = 0;
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    if (const int mask = _mm_movemask_epi8(blockMask(block))) return at + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return at;
}
#endif

}  // namespace

std::size_t findNulOrHighByte(std::string_view text) {
  std::size_t at = 0;
#if defined(__SSE2__)
  // Signed, NUL and the high bytes are exactly those below 1.
  at = scanBlocks(text, [](__m128i b) { return _mm_cmplt_epi8(b, _mm_set1_epi8(1)); });
#endif
  return scanFrom(text, at, nulOrHigh);
}

std::size_t findHtmlSpecial(std::string_view text) {
  std::size_t at = 0;
#if defined(__SSE2__)
  at = scanBlocks(text, [](__m128i b) {
    const __m128i amp = _mm_cmpeq_epi8(b, _mm_set1_epi8('&'));
    const __m128i lt = _mm_cmpeq_epi8(b, _mm_set1_epi8('<'));
    const __m128i gt = _mm_cmpeq_epi8(b, _mm_set1_epi8('>'));
    const __m128i quote = _mm_cmpeq_epi8(b, _mm_set1_epi8('"'));
    const __m128i apostrophe = _mm_cmpeq_epi8(b, _mm_set1_epi8('\''));
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(amp, lt), _mm_or_si128(gt, quote)), apostrophe);
  });
#endif
  return scanFrom(text, at, htmlSpecial);
}

}  // namespace http

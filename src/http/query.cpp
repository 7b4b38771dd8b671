#include "http/query.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "text/byte_scan.hpp"
#include "text/hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {
namespace {

enum class Component { key, value };

bool isCut(char c) { return c == '&' || c == ';'; }
bool isEscape(char c) { return c == '%' || c == '+'; }

// The bytes that end a component or need decoding. A value holds any "=" after
// the first of its piece.
template <Component component>
constexpr text::ByteSet kSpecial = component == Component::key ? text::byteSet("&;%+=") : text::byteSet("&;%+");

// The first special byte at or after `i`, or the end of the query. The plain runs
// between the special bytes are most of a query, and a byte at a time they were
// most of its cost.
template <Component component>
std::size_t nextSpecial(std::string_view q, std::size_t i) {
  return text::findFirstOf<kSpecial<component>>(q, i);
}

struct Reader {
  std::string_view query;
  QueryValues& values;
  std::size_t at = 0;    // the next byte to read
  char* room = nullptr;  // where the next decoded component goes, once any needed decoding
};

// A component from `start` whose first "+" or "%" is at r.at, decoded into the
// values' own text. Room for the rest of the query is taken at the first such
// component: decoded text is never longer than the text it came from, so that room
// holds every decoded component that follows, dropped ones included, and never moves.
template <Component component>
std::optional<std::string_view> decodeComponent(Reader& r, std::size_t start) {
  const std::string_view q = r.query;
  if (!r.room) r.room = r.values.ownText(q.size() - start);
  char* const begin = r.room;
  std::size_t i = r.at;
  char* p = std::copy(q.data() + start, q.data() + i, begin);
  while (i < q.size() && isEscape(q[i])) {
    if (q[i] == '+') {
      *p++ = ' ';
      ++i;
    } else {
      const int hi = q.size() - i < 3 ? -1 : text::hexValue(q[i + 1]);
      const int lo = hi < 0 ? -1 : text::hexValue(q[i + 2]);
      if (lo < 0) {
        r.at = i;
        return std::nullopt;
      }
      *p++ = static_cast<char>(hi * 16 + lo);
      i += 3;
    }
    const std::size_t next = nextSpecial<component>(q, i);
    p = std::copy(q.data() + i, q.data() + next, p);
    i = next;
  }
  r.at = i;
  r.room = p;
  return std::string_view(begin, static_cast<std::size_t>(p - begin));
}

// A key or a value, read up to the byte that ends it (left unread). A component
// without "+" or "%" is a view into the query. Nothing when a "%" is not followed
// by two hexadecimal digits.
template <Component component>
std::optional<std::string_view> readComponent(Reader& r) {
  const std::size_t start = r.at;
  r.at = nextSpecial<component>(r.query, start);
  if (r.at < r.query.size() && isEscape(r.query[r.at])) return decodeComponent<component>(r, start);
  return r.query.substr(start, r.at - start);
}

// A piece whose key or value does not decode is dropped whole.
void readPiece(Reader& r) {
  const std::optional<std::string_view> key = readComponent<Component::key>(r);
  std::optional<std::string_view> value = std::string_view();
  if (key && r.at < r.query.size() && r.query[r.at] == '=') {
    ++r.at;
    value = readComponent<Component::value>(r);
  }
  if (key && value) return r.values.add(*key, *value);
  while (r.at < r.query.size() && !isCut(r.query[r.at])) ++r.at;
}

constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~';
  return table;
}();

}  // namespace

QueryValues parseQuery(std::string_view query) {
  QueryValues values;
  Reader r{query, values};
  while (r.at < query.size()) {
    if (isCut(query[r.at])) {
      ++r.at;  // an empty piece, or the end of the last
      continue;
    }
    readPiece(r);
  }
  return values;
}

std::string_view firstValue(const QueryValues& values, std::string_view key) {
  for (const QueryValues::Entry& e : values.entries())
    if (e.key == key) return e.value;
  return {};
}

namespace {

// Bytes looked at, and copied, at once; also the room kept past the worst case
// of an escaped value, for a copy of this width that ends beyond it.
constexpr std::size_t kCopyWidth = 16;

#if defined(__SSE2__)
// One bit per byte of the sixteen at `p`, set for each byte that is not
// unreserved. A range test is an unsigned compare, written as a signed one on
// bytes moved by 128.
inline unsigned reservedBits(const char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(block, _mm_set1_epi8(static_cast<char>(-128 - '0'))), _mm_set1_epi8(-128 + 10));
  const __m128i lower = _mm_or_si128(block, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(-128 - 'a'))), _mm_set1_epi8(-128 + 26));
  const __m128i mark = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('-')), _mm_cmpeq_epi8(block, _mm_set1_epi8('.'))),
                                    _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('_')), _mm_cmpeq_epi8(block, _mm_set1_epi8('~'))));
  const __m128i plain = _mm_or_si128(_mm_or_si128(digit, letter), mark);
  return ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
}
#endif

}  // namespace

// Sized for the worst case and written through a pointer: appending byte by byte
// costs a call per byte, and this runs for every value of every composed address.
// Most of a value is unreserved: sixteen bytes are looked at, and copied, at once.
void appendQueryEscaped(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out.resize(start + 3 * value.size() + kCopyWidth);
  char* p = out.data() + start;
  const char* in = value.data();
  const char* const end = in + value.size();
  const auto escapeOne = [&p](unsigned char c) {
    if (kUnreserved[c]) {
      *p++ = static_cast<char>(c);
    } else if (c == ' ') {
      *p++ = '+';
    } else {
      *p++ = '%';
      *p++ = text::upperHexDigit(c >> 4);
      *p++ = text::upperHexDigit(c);
    }
  };
#if defined(__SSE2__)
  // A plain run of `n` bytes, at most sixteen. Where sixteen bytes can be read
  // from `in`, sixteen are copied, a fixed-size copy of a few instructions: what
  // lies beyond the run is overwritten by what follows, or cut off at the end.
  const auto copyRun = [&](std::size_t n, bool wide) {
    if (wide) {
      std::memcpy(p, in, kCopyWidth);
    } else {
      std::memcpy(p, in, n);
    }
    p += n;
    in += n;
  };
  // The `count` bytes at `in` whose reserved ones `bits` marks: the plain runs
  // between them copied whole.
  const auto putBlock = [&](std::size_t count, unsigned bits) {
    const char* const blockEnd = in + count;
    const bool wide = end - blockEnd >= static_cast<std::ptrdiff_t>(kCopyWidth);
    while (bits != 0) {
      const auto plain = static_cast<std::size_t>(std::countr_zero(bits));
      copyRun(plain, wide);
      escapeOne(static_cast<unsigned char>(*in++));
      bits = plain + 1 < 32 ? bits >> (plain + 1) : 0;
    }
    copyRun(static_cast<std::size_t>(blockEnd - in), wide);
  };
  while (end - in >= static_cast<std::ptrdiff_t>(kCopyWidth)) {
    if (const unsigned bits = reservedBits(in); bits != 0) {
      putBlock(kCopyWidth, bits);
    } else {
      copyRun(kCopyWidth, true);
    }
  }
  // A last piece shorter than a block, in a value that has one: the value's
  // last sixteen bytes are looked at, without those read already.
  if (in != end && value.size() >= kCopyWidth) {
    const auto left = static_cast<std::size_t>(end - in);
    putBlock(left, reservedBits(end - kCopyWidth) >> (kCopyWidth - left));
  }
#endif
  while (in != end) escapeOne(static_cast<unsigned char>(*in++));
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string queryEscape(std::string_view value) {
  std::string out;
  appendQueryEscaped(out, value);
  return out;
}

}  // namespace http

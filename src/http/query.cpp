#include "http/query.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "text/byte_scan.hpp"
#include "text/hex.hpp"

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

// Sized for the worst case and written through a pointer: appending byte by byte
// costs a call per byte, and this runs for every value of every composed address.
void appendQueryEscaped(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out.resize(start + 3 * value.size());
  char* p = out.data() + start;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c]) {
      *p++ = ch;
    } else if (c == ' ') {
      *p++ = '+';
    } else {
      *p++ = '%';
      *p++ = text::upperHexDigit(c >> 4);
      *p++ = text::upperHexDigit(c);
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string queryEscape(std::string_view value) {
  std::string out;
  appendQueryEscaped(out, value);
  return out;
}

}  // namespace http

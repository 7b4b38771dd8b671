#include "http/query.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "http/hex.hpp"

namespace http {
namespace {

// "+" as a space, %XX as its byte. Nothing when a "%" is not followed by two
// hexadecimal digits: such a piece is dropped whole by the caller.
std::optional<std::string> decodeComponent(std::string_view text) {
  std::string out(text.size(), '\0');
  char* p = out.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      *p++ = ' ';
    } else if (c == '%') {
      if (text.size() - i < 3) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      *p++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *p++ = c;
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

void addPiece(QueryValues& values, std::string_view piece) {
  const std::size_t eq = piece.find('=');
  std::optional<std::string> key = decodeComponent(piece.substr(0, eq));
  if (!key) return;
  std::optional<std::string> value =
      eq == std::string_view::npos ? std::string() : decodeComponent(piece.substr(eq + 1));
  if (!value) return;
  values[std::move(*key)].push_back(std::move(*value));
}

constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~';
  return table;
}();

// The first "&" or ";"; a plain loop, where find_first_of would search the
// two-character set once for every byte.
std::size_t pieceEnd(std::string_view query) {
  for (std::size_t i = 0; i < query.size(); ++i)
    if (query[i] == '&' || query[i] == ';') return i;
  return std::string_view::npos;
}

}  // namespace

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    const std::size_t cut = pieceEnd(query);
    const std::string_view piece = query.substr(0, cut);
    if (!piece.empty()) addPiece(values, piece);
    if (cut == std::string_view::npos) break;
    query.remove_prefix(cut + 1);
  }
  return values;
}

std::string_view FirstValue(const QueryValues& values, std::string_view key) {
  const auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

// Sized for the worst case and written through a pointer: appending byte by byte
// costs a call per byte, and this runs for every value of every composed address.
void AppendQueryEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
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
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0x0F];
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  AppendQueryEscaped(out, value);
  return out;
}

}  // namespace http

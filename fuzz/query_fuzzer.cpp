// Query values: http::parseQuery against a plain model of the query rules, and
// the query-component encoding read back by ParseQuery.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "http/query.hpp"

namespace {

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// "+" as a space, %XX as its byte; nothing when any other "%" appears.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const auto hi = hexDigit(s[i + 1]);
      const auto lo = hexDigit(s[i + 2]);
      if (!hi || !lo) return std::nullopt;
      out += static_cast<char>(*hi * 16 + *lo);
      i += 2;
    }
  }
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The rules read one piece at a time: cut at "&" and ";", skip empty pieces,
// split at the first "=", drop a piece whose key or value does not decode.
Entries model(std::string_view query) {
  Entries values;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const auto key = unescape(piece.substr(0, eq));
    const auto value = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key && value) values.emplace_back(*key, *value);
  }
  return values;
}

bool sameEntries(const http::QueryValues& values, const Entries& expected) {
  const auto entries = values.entries();
  if (entries.size() != expected.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key != expected[i].first || entries[i].value != expected[i].second) return false;
  return true;
}

std::string_view modelFirstValue(const Entries& entries, std::string_view key) {
  for (const auto& [k, v] : entries)
    if (k == key) return v;
  return {};
}

bool encodedByteAllowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '%';
}

void checkEncoding(std::string_view value) {
  const std::string encoded = http::queryEscape(value);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    FUZZ_CHECK(encodedByteAllowed(encoded[i]));
    if (encoded[i] == '%') {
      FUZZ_CHECK(i + 2 < encoded.size());
      FUZZ_CHECK(std::string_view("0123456789ABCDEF").find(encoded[i + 1]) != std::string_view::npos);
      FUZZ_CHECK(std::string_view("0123456789ABCDEF").find(encoded[i + 2]) != std::string_view::npos);
    }
  }
  std::string appended = "x";
  http::appendQueryEscaped(appended, value);
  FUZZ_CHECK(appended == "x" + encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = fuzz::text(data, size);
  const http::QueryValues values = http::parseQuery(query);
  const Entries expected = model(query);
  FUZZ_CHECK(sameEntries(values, expected));
  for (const auto& [key, value] : expected) FUZZ_CHECK(http::firstValue(values, key) == modelFirstValue(expected, key));

  // A copy owns its text and holds the same entries.
  const http::QueryValues copy = values;
  FUZZ_CHECK(sameEntries(copy, expected));
  FUZZ_CHECK(copy == values);

  // Every key and value written back with the encoding reads as the same values.
  std::string rewritten;
  for (const auto& [key, value] : expected) {
    if (!rewritten.empty()) rewritten += '&';
    rewritten += http::queryEscape(key);
    rewritten += '=';
    rewritten += http::queryEscape(value);
  }
  FUZZ_CHECK(sameEntries(http::parseQuery(fuzz::ExactCopy(rewritten).view()), expected));

  checkEncoding(query);
  return 0;
}

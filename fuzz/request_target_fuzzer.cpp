// The request target as routing reads it: http::parseRequestTarget against a
// plain model of the target forms and the path's percent-decoding, on the input
// alone in its heap block and on the same bytes as a view that ends inside a
// larger buffer, as the connection's read buffer holds the next request after a
// target. What follows the view must not change the result.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/request_target.hpp"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%XX" as its byte; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (s.size() - i < 3 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool schemeByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Where the path starts: 0 for the origin form, after "scheme://authority" for
// the absolute form; nothing for any other target.
std::optional<std::size_t> pathStart(std::string_view t) {
  if (t.starts_with('/')) return 0;
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return std::nullopt;
  std::size_t i = 1;
  while (i < t.size() && schemeByte(t[i])) ++i;
  if (t.substr(i, 3) != "://") return std::nullopt;
  return std::min(t.size(), t.find_first_of("/?", i + 3));
}

std::optional<http::RequestTarget> model(std::string_view t, bool connect) {
  http::RequestTarget out;
  if (t == "*") {
    out.path = "*";
    return out;
  }
  const std::optional<std::size_t> start = pathStart(t);
  if (!start) {
    if (connect) return out;
    return std::nullopt;
  }
  const std::size_t question = t.find('?', *start);
  const auto path = decoded(t.substr(*start, question == std::string_view::npos ? question : question - *start));
  if (!path) return std::nullopt;
  out.path = *path;
  if (question != std::string_view::npos) out.queryAt = question + 1;
  return out;
}

bool same(const std::optional<http::RequestTarget>& a, const std::optional<http::RequestTarget>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->path == b->path && a->queryAt == b->queryAt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = fuzz::text(data, size);
  // Hex digits after the view, for a "%" cut short at its end, then a "?".
  const std::string buffer = std::string(target) + "41?x";
  const std::string_view inBuffer = std::string_view(buffer).substr(0, size);
  for (const bool connect : {false, true}) {
    const auto got = http::parseRequestTarget(target, connect);
    FUZZ_CHECK(same(got, model(target, connect)));
    FUZZ_CHECK(same(http::parseRequestTarget(inBuffer, connect), got));
  }
  return 0;
}

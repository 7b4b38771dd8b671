/*
 * Splits a request target into its decoded path and the offset where its query begins.
 * parseRequestTarget first finds where the path starts, using absolutePrefix for a target without
 * a leading slash, then cuts at the first "?" and only then decodes, so an escaped "%3F" stays
 * part of the path. The query itself is neither copied nor decoded.
 */
#include "http/request_target.hpp"

#include <cctype>

#include "text/hex.hpp"

namespace http {
namespace {

// Written through a pointer: the decoded text is never longer than the input.
std::optional<std::string> percentDecoded(std::string_view in) {
  std::size_t i = in.find('%');
  if (i == std::string_view::npos) return std::string(in);
  std::string out(in);
  char* w = out.data() + i;
  for (; i < in.size(); ++i) {
    if (in[i] != '%') {
      *w++ = in[i];
      continue;
    }
    // Both digits must exist: "%41" passes with i = 0 and size 3, while "%4" is refused.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = text::hexValue(in[i + 1]);
    const int lo = text::hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    *w++ = static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

// Length of "scheme://authority" at the start of an absolute-form target, or 0.
std::size_t absolutePrefix(std::string_view target) {
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return 0;
  std::size_t i = 1;
  while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.'))
    ++i;
  if (target.substr(i, 3) != "://") return 0;
  const std::size_t pathStart = target.find_first_of("/?", i + 3);
  // An absolute target without a path yields its whole length, so the caller decodes an empty
  // path.
  return pathStart == std::string_view::npos ? target.size() : pathStart;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target, bool connect) {
  RequestTarget t;
  if (target == "*") {
    t.path = "*";
    return t;
  }
  std::size_t pathStart = 0;
  if (target.empty() || target[0] != '/') {
    pathStart = absolutePrefix(target);
    if (pathStart == 0) {
      if (!connect) return std::nullopt;
      return t;  // authority form: no path
    }
  }
  const std::size_t question = target.find('?', pathStart);
  const std::string_view rawPath = target.substr(pathStart, question == std::string_view::npos ? std::string_view::npos
                                                                                              : question - pathStart);
  auto decoded = percentDecoded(rawPath);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  if (question != std::string_view::npos) t.queryAt = question + 1;
  return t;
}

}  // namespace http

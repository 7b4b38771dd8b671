#include "http/redirect_target.hpp"

#include <cstddef>

#include "http/clean_path.hpp"
#include "text/hex.hpp"

namespace http {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return text::hexValue(c) >= 0; }

// Whether a redirect target is a URL reference, and whether it names a scheme or
// a host. The grammar is RFC 3986's, read leniently the way browsers and common
// URL libraries read it: spaces, non-ASCII bytes and the other characters RFC
// 3986 wants escaped are accepted as they are. A target is refused when
//   - it holds a control byte (0x00-0x1F or 0x7F);
//   - a "%" in its path, fragment, user information or host is not followed by
//     two hexadecimal digits (the query is taken as it comes, unchecked);
//   - it begins with ":" (a scheme cannot be empty);
//   - it has no scheme, does not begin with "/", and its first path segment
//     holds a ":" (it would read as a scheme);
//   - its authority ("//" after the scheme, or at the start of a scheme-less
//     target that does not begin with "///") is malformed: user information with
//     a character outside the RFC 3986 set, a "[" without its "]", a port that is
//     not all digits, a host character outside RFC 3986's reg-name and IP-literal
//     sets ("<", ">" and the double quote tolerated), or a %-escape in the host
//     below %80 other than %25.
// A scheme is a letter followed by letters, digits, "+", "-" or "." up to the
// first ":". A target with an opaque part after its scheme ("mailto:x") is
// accepted as is. Only a target read this way as relative is resolved: rewriting
// anything the relay cannot read as a reference could change where it points.

struct TargetShape {
  bool parsed = false;
  bool hasScheme = false;
  bool hasHost = false;
};

bool escapesValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text.size() - i < 3 || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool hasControlByte(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The scheme's length (without its ":"), 0 when there is none, -1 when the
// target begins with ":".
int schemeLength(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? -1 : static_cast<int>(i);
    return 0;
  }
  return 0;
}

bool userinfoValid(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) return false;
  }
  return escapesValid(text);
}

bool portValid(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  for (const char c : colonPort.substr(1))
    if (!isDigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hostBytesValid(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (host.size() - i < 3 || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
      // Escapes in a host only stand for non-ASCII bytes, or for "%" itself
      // (IPv6 zone identifiers).
      if (text::hexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (c >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) ==
        std::string_view::npos)
      return false;
  }
  return true;
}

bool hostValid(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!portValid(host.substr(close + 1))) return false;
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!portValid(host.substr(colon))) return false;
  }
  return hostBytesValid(host);
}

// Reads the authority of `rest` (which begins with "//"): user information and
// host. Returns false when it is malformed; sets hasHost when the host is not empty.
bool readAuthority(std::string_view rest, TargetShape& shape) {
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!userinfoValid(authority.substr(0, at))) return false;
    host = authority.substr(at + 1);
  }
  if (!hostValid(host)) return false;
  shape.hasHost = !host.empty();
  return true;
}

TargetShape shapeOf(std::string_view target) {
  TargetShape shape;
  if (hasControlByte(target)) return shape;
  const std::size_t hash = target.find('#');
  if (hash != std::string_view::npos && !escapesValid(target.substr(hash + 1))) return shape;
  std::string_view rest = target.substr(0, hash);

  const int scheme = schemeLength(rest);
  if (scheme < 0) return shape;
  shape.hasScheme = scheme > 0;
  if (shape.hasScheme) rest.remove_prefix(static_cast<std::size_t>(scheme) + 1);
  rest = rest.substr(0, rest.find('?'));

  if (!rest.starts_with('/')) {
    if (shape.hasScheme) {
      shape.parsed = true;  // opaque: "mailto:x", "urn:y"
      return shape;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return shape;
  }
  if (rest.starts_with("//") && (shape.hasScheme || !rest.starts_with("///"))) {
    if (!readAuthority(rest, shape)) return shape;
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  shape.parsed = escapesValid(rest);
  return shape;
}

std::string_view directoryOf(std::string_view requestPath) {
  if (requestPath.empty()) return "/";
  const std::size_t slash = requestPath.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : requestPath.substr(0, slash + 1);
}

}  // namespace

std::optional<std::string> rewrittenRedirectTarget(std::string_view requestPath, std::string_view target) {
  // A target with a scheme is used unchanged whether or not the rest reads as a
  // reference, so the common absolute target needs no further look.
  if (schemeLength(target) > 0) return std::nullopt;
  const TargetShape shape = shapeOf(target);
  if (!shape.parsed || shape.hasHost) return std::nullopt;  // no scheme: tested above

  std::string full;
  if (!target.starts_with('/')) full = directoryOf(requestPath);
  full.append(target);

  const std::size_t question = full.find('?');
  const std::string_view path = std::string_view(full).substr(0, question);
  std::string out = cleanSlashPath(path);
  if (question != std::string::npos) out.append(full, question);
  return out;
}

std::string resolveRedirectTarget(std::string_view requestPath, std::string_view target) {
  std::optional<std::string> rewritten = rewrittenRedirectTarget(requestPath, target);
  return rewritten ? std::move(*rewritten) : std::string(target);
}

}  // namespace http

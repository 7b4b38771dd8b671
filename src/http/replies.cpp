#include "http/replies.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "http/byte_scan.hpp"
#include "http/hex.hpp"

namespace http {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ---------------------------------------------------------------------------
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
// ---------------------------------------------------------------------------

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
      if (hexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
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

// ---------------------------------------------------------------------------
// Slash-path normalisation: empty and "." segments dropped, ".." removes the
// segment before it and never climbs above the root; a path that does not begin
// with "/" keeps the ".." it cannot resolve and reads "." when nothing is left.
// ---------------------------------------------------------------------------
std::string cleanSlashPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  // One pass over the input, written through a pointer into a buffer that can
  // hold the result: it is never longer than the input (plus the root).
  std::string out(path.size() + 1, '\0');
  char* const begin = out.data();
  char* w = begin;
  if (rooted) *w++ = '/';
  char* floor = w;  // ".." never backs up below this point
  std::size_t i = 0;
  const std::size_t n = path.size();
  auto segmentEndsAt = [&](std::size_t at) { return at == n || path[at] == '/'; };
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && segmentEndsAt(i + 1)) {
      ++i;
    } else if (path[i] == '.' && i + 1 < n && path[i + 1] == '.' && segmentEndsAt(i + 2)) {
      i += 2;
      if (w > floor) {
        --w;
        while (w > floor && *w != '/') --w;
      } else if (!rooted) {
        if (w > begin) *w++ = '/';
        *w++ = '.';
        *w++ = '.';
        floor = w;
      }
    } else {
      if (w != begin + (rooted ? 1 : 0)) *w++ = '/';
      while (i < n && path[i] != '/') *w++ = path[i++];
    }
  }
  if (w == begin) *w++ = '.';
  out.resize(static_cast<std::size_t>(w - begin));
  return out;
}

std::string_view directoryOf(std::string_view requestPath) {
  if (requestPath.empty()) return "/";
  const std::size_t slash = requestPath.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : requestPath.substr(0, slash + 1);
}

// Location bytes: 0x80 and above as %xx, so the header stays ASCII; NUL as %00,
// so a NUL reflected from a query never reaches the wire raw (CR and LF are
// written as spaces by the server, like in every header value). `first` is
// where the first such byte is.
std::string locationEscaped(std::string_view target, std::size_t first) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(first + 3 * (target.size() - first), '\0');
  char* p = out.data() + target.copy(out.data(), first);
  for (const char ch : target.substr(first)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0) {
      *p++ = '%';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0x0F];
    } else {
      *p++ = ch;
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

std::string_view htmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return {};
  }
}

// Copies the runs between the characters that need an entity whole.
void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (std::size_t at = findHtmlSpecial(text); at < text.size(); at = findHtmlSpecial(text)) {
    out.append(text.substr(0, at));
    out.append(htmlEntity(text[at]));
    text.remove_prefix(at + 1);
  }
  out.append(text);
}

constexpr std::size_t kKeptBodyCapacity = 16 * 1024;

std::string& redirectBodyBuffer() {
  thread_local std::string body;
  return body;
}

// Composed in a buffer of the thread, reused from reply to reply, then copied
// into the writer's body (writeRedirectBody).
const std::string& redirectBody(std::string_view target, int status) {
  static constexpr std::string_view kOpen = "<a href=\"";
  static constexpr std::string_view kMiddle = "\">";
  static constexpr std::string_view kClose = "</a>.\n\n";
  std::string& body = redirectBodyBuffer();
  body.clear();
  const std::string_view reason = StatusText(status);
  body.reserve(kOpen.size() + target.size() + kMiddle.size() + reason.size() + kClose.size());
  body.append(kOpen);
  appendHtmlEscaped(body, target);
  body.append(kMiddle).append(reason).append(kClose);
  return body;
}

// The resolved form of a relative target; nothing when the target is used as it is.
std::optional<std::string> rewrittenTarget(std::string_view requestPath, std::string_view target) {
  // A target with a scheme is used unchanged whether or not the rest reads as a
  // reference, so the common absolute target needs no further look.
  if (schemeLength(target) > 0) return std::nullopt;
  const TargetShape shape = shapeOf(target);
  if (!shape.parsed || shape.hasScheme || shape.hasHost) return std::nullopt;

  std::string full;
  if (!target.starts_with('/')) full = directoryOf(requestPath);
  full.append(target);

  const std::size_t question = full.find('?');
  const std::string_view path = std::string_view(full).substr(0, question);
  std::string out = cleanSlashPath(path);
  if (path.ends_with('/') && !out.ends_with('/')) out += '/';
  if (question != std::string::npos) out.append(full, question);
  return out;
}

}  // namespace

void ErrorReply(ResponseWriter& w, std::string_view message, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message);
  w.write("\n");
}

std::string ResolveRedirectTarget(std::string_view requestPath, std::string_view target) {
  std::optional<std::string> rewritten = rewrittenTarget(requestPath, target);
  return rewritten ? std::move(*rewritten) : std::string(target);
}

void RedirectReply(const Request& r, ResponseWriter& w, std::string_view target, int status) {
  std::optional<std::string> rewritten = rewrittenTarget(r.path(), target);
  const std::string_view resolved = rewritten ? std::string_view(*rewritten) : target;
  const bool hadContentType =
      w.sentHeaders().get("Content-Type") != nullptr || w.header().get("Content-Type") != nullptr;
  const std::string_view method = r.method();

  // Most targets need no escaping and go into the header as they are.
  if (const std::size_t first = findNulOrHighByte(resolved); first < resolved.size()) {
    w.header().set("Location", locationEscaped(resolved, first));
  } else {
    w.header().set("Location", resolved);
  }
  if (!hadContentType && (method == "GET" || method == "HEAD"))
    w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadContentType && method == "GET") {
    w.write(redirectBody(resolved, status));
    // A large body is let go at once, not held by the thread until its next redirect.
    if (redirectBodyBuffer().capacity() > kKeptBodyCapacity) std::string().swap(redirectBodyBuffer());
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";

    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";

    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";

    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";

    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";

    default: return {};
  }
}

}  // namespace http

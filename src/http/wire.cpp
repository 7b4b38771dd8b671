#include "http/wire.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "text/ascii.hpp"
#include "http/content_type.hpp"
#include "http/status_text.hpp"

namespace http {
namespace {

constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  for (const unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

// Whether a comma-separated header value holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::equalsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void appendNumber(std::string& out, std::size_t n, int base = 10) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
  out.append(digits, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void appendStatusLine(std::string& out, unsigned versionMinor, int status) {
  out.append(versionMinor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char code[12];
  const auto end = std::to_chars(code, code + sizeof code, status).ptr;
  out.append(code, end);
  out.push_back(' ');
  out.append(statusText(status));
  out.append("\r\n");
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Framing headers belong to the server; a handler's own would contradict them.
bool serverOwned(std::string_view name) {
  return text::equalsIgnoringCase(name, "Content-Length") || text::equalsIgnoringCase(name, "Transfer-Encoding");
}

// The handler's header lines in name order, so the reply reads the same
// whatever order the handler set them in. A handler sets a few: they are sorted
// on the stack, by insertion, which is stable and needs no buffer (stable_sort
// would allocate one for every reply).
void appendHandlerFields(std::string& out, const Headers& headers) {
  using Field = Headers::Field;
  constexpr std::size_t kOnStack = 16;
  std::array<const Field*, kOnStack> onStack;
  std::vector<const Field*> onHeap;
  const std::size_t count = headers.all().size();
  if (count > kOnStack) onHeap.resize(count);
  const Field** const first = count > kOnStack ? onHeap.data() : onStack.data();
  const Field** last = first;
  for (const auto& f : headers.all())
    if (validHeaderName(f.first) && !serverOwned(f.first)) *last++ = &f;
  for (const Field** it = first; it != last; ++it) {
    const Field* moving = *it;
    const Field** at = it;
    for (; at != first && moving->first < (*(at - 1))->first; --at) *at = *(at - 1);
    *at = moving;
  }
  for (const Field* const* it = first; it != last; ++it) {
    const Field* f = *it;
    out.append(f->first);
    out.append(": ");
    appendSanitizedValue(out, f->second);
    out.append("\r\n");
  }
}

enum class Framing { none, length, chunked, close };

Framing framingOf(int status, std::size_t bodySize, const ReplyContext& c) {
  if (!bodyAllowed(status)) return Framing::none;
  if (bodySize <= kBufferedBodyLimit) return c.headRequest && bodySize == 0 ? Framing::none : Framing::length;
  if (c.headRequest) return Framing::none;
  return c.versionMinor >= 1 ? Framing::chunked : Framing::close;
}

}  // namespace

void appendSanitizedValue(std::string& out, std::string_view value) {
  // CR, LF and NUL become spaces, so they count as blanks at the ends too.
  auto breaksLine = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  auto blank = [&](char c) { return c == ' ' || c == '\t' || breaksLine(c); };
  std::size_t first = 0;
  std::size_t last = value.size();
  while (first < last && blank(value[first])) ++first;
  while (last > first && blank(value[last - 1])) --last;
  const std::size_t at = out.size();
  out.append(value.substr(first, last - first));
  const std::string_view kept = value.substr(first, last - first);
  if (kept.find('\r') != kept.npos || kept.find('\n') != kept.npos || kept.find('\0') != kept.npos)
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), breaksLine, ' ');
}

std::string sanitizeHeaderValue(std::string_view value) {
  std::string out;
  appendSanitizedValue(out, value);
  return out;
}

bool validHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return kTokenChar[static_cast<unsigned char>(c)]; });
}

std::string httpDate(std::time_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm g{};
  gmtime_r(&t, &g);
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
                              kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return std::string(text, static_cast<std::size_t>(n));
}

bool appendReply(std::string& out, const ResponseWriter& w, const ReplyContext& c) {
  const int status = w.started() ? w.status() : 200;
  const Headers& headers = w.sentHeaders();
  const std::string& body = w.body();
  const std::string* connection = headers.get("Connection");
  const bool handlerClose = connection && hasToken(*connection, "close");
  const Framing framing = framingOf(status, body.size(), c);
  const bool closeAfter = c.closeAfter || handlerClose || framing == Framing::close;

  appendStatusLine(out, c.versionMinor, status);
  appendHandlerFields(out, headers);
  if (!headers.get("Date")) appendField(out, "Date", c.date);
  if (framing == Framing::length) {
    out.append("Content-Length: ");
    appendNumber(out, body.size());
    out.append("\r\n");
  }
  if (!headers.get("Content-Type") && !body.empty() && bodyAllowed(status))
    appendField(out, "Content-Type", detectContentType(body));
  if (closeAfter && c.versionMinor >= 1 && !handlerClose) appendField(out, "Connection", "close");
  if (!closeAfter && c.versionMinor == 0 && c.keepAlive10 && !connection) appendField(out, "Connection", "keep-alive");
  if (framing == Framing::chunked) appendField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");

  if (c.headRequest || !bodyAllowed(status)) return closeAfter;
  if (framing == Framing::chunked) {
    appendNumber(out, body.size(), 16);
    out.append("\r\n");
    out.append(body);
    out.append("\r\n0\r\n\r\n");
  } else {
    out.append(body);
  }
  return closeAfter;
}

void appendRefusal(std::string& out, std::string_view statusLine, std::string_view body) {
  out.append("HTTP/1.1 ");
  out.append(statusLine);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
}

}  // namespace http

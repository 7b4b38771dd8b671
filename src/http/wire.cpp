#include "http/wire.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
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

// Room for a number written by Put::number.
constexpr std::size_t kNumberRoom = 24;

// Writes through a pointer into room made beforehand: a reply is a dozen short
// pieces, and appending each to a string checks and grows it every time.
struct Put {
  char* p;
  void operator()(std::string_view text) {
    if (text.empty()) return;  // an empty view may have no data at all
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  }
  void operator()(char c) { *p++ = c; }
  void number(std::size_t n, int base = 10) { p = std::to_chars(p, p + kNumberRoom, n, base).ptr; }
};

bool breaksLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// The part of a header value that goes on the wire: blanks (and what is
// written as one) at both ends dropped.
std::string_view sanitizedRange(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || breaksLine(c); };
  std::size_t first = 0;
  std::size_t last = value.size();
  while (first < last && blank(value[first])) ++first;
  while (last > first && blank(value[last - 1])) --last;
  return value.substr(first, last - first);
}

// Writes the kept range of `value` with CR, LF and NUL as spaces; returns the
// end. Values hold none of them but for a fault or an attack; the C library's
// search for one byte, on wide vectors, three times over a long value costs
// less than one sixteen-byte search for the three.
char* putSanitized(char* p, std::string_view value) {
  const std::string_view kept = sanitizedRange(value);
  if (kept.empty()) return p;
  std::memcpy(p, kept.data(), kept.size());
  if (kept.find('\r') != kept.npos || kept.find('\n') != kept.npos || kept.find('\0') != kept.npos)
    std::replace_if(p, p + kept.size(), breaksLine, ' ');
  return p + kept.size();
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Framing headers belong to the server; a handler's own would contradict them.
bool serverOwned(std::string_view name) {
  return text::equalsIgnoringCase(name, "Content-Length") || text::equalsIgnoringCase(name, "Transfer-Encoding");
}

// What the reply needs to know of the handler's header lines, in one pass: the
// ones to write, in name order, so the reply reads the same whatever order the
// handler set them in, and the few the server looks at. A handler sets a few:
// they are sorted on the stack, by insertion, which is stable and needs no
// buffer (stable_sort would allocate one for every reply).
class HandlerFields {
 public:
  explicit HandlerFields(const Headers& headers) {
    const std::size_t count = headers.all().size();
    if (count > kOnStack) onHeap_.resize(count);
    first_ = count > kOnStack ? onHeap_.data() : onStack_.data();
    last_ = first_;
    for (const auto& f : headers.all()) {
      if (!connection && text::equalsIgnoringCase(f.first, "Connection")) connection = &f.second;
      hasDate = hasDate || text::equalsIgnoringCase(f.first, "Date");
      hasContentType = hasContentType || text::equalsIgnoringCase(f.first, "Content-Type");
      if (!validHeaderName(f.first) || serverOwned(f.first)) continue;
      const Field** at = last_++;
      for (; at != first_ && f.first < (*(at - 1))->first; --at) *at = *(at - 1);
      *at = &f;
      room += f.first.size() + f.second.size() + 4;
    }
  }
  HandlerFields(const HandlerFields&) = delete;
  HandlerFields& operator=(const HandlerFields&) = delete;

  void put(Put& out) const {
    for (const Field* const* it = first_; it != last_; ++it) {
      out((*it)->first);
      out(": ");
      out.p = putSanitized(out.p, (*it)->second);
      out("\r\n");
    }
  }

  const std::string* connection = nullptr;  // the first value
  bool hasDate = false;
  bool hasContentType = false;
  std::size_t room = 0;  // what put writes at most

 private:
  using Field = Headers::Field;
  static constexpr std::size_t kOnStack = 16;
  std::array<const Field*, kOnStack> onStack_;
  std::vector<const Field*> onHeap_;
  const Field** first_;
  const Field** last_;
};

enum class Framing { none, length, chunked, close };

Framing framingOf(int status, std::size_t bodySize, const ReplyContext& c) {
  if (!bodyAllowed(status)) return Framing::none;
  if (bodySize <= kBufferedBodyLimit) return c.headRequest && bodySize == 0 ? Framing::none : Framing::length;
  if (c.headRequest) return Framing::none;
  return c.versionMinor >= 1 ? Framing::chunked : Framing::close;
}

}  // namespace

void appendSanitizedValue(std::string& out, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + value.size());
  out.resize(static_cast<std::size_t>(putSanitized(out.data() + at, value) - out.data()));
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

namespace {

// A handler that never started its reply answers 200.
int replyStatus(const ResponseWriter& w) { return w.started() ? w.status() : 200; }
bool sendsBody(int status, const ReplyContext& c) { return !c.headRequest && bodyAllowed(status); }

}  // namespace

bool appendReply(std::string& out, const ResponseWriter& w, const ReplyContext& c) {
  const int status = replyStatus(w);
  const HandlerFields fields(w.sentHeaders());
  const std::string& body = w.body();
  const bool handlerClose = fields.connection && hasToken(*fields.connection, "close");
  const Framing framing = framingOf(status, body.size(), c);
  const bool closeAfter = c.closeAfter || handlerClose || framing == Framing::close;
  const std::string_view reason = statusText(status);
  const bool withBody = sendsBody(status, c);
  const std::string_view contentType =
      !fields.hasContentType && !body.empty() && bodyAllowed(status) ? detectContentType(body) : std::string_view();

  // Every piece's size at most, the fixed texts rounded up.
  const std::size_t room = 256 + reason.size() + fields.room + c.date.size() + contentType.size() +
                           (withBody ? body.size() + kNumberRoom : 0);
  const std::size_t start = out.size();
  out.resize(start + room);
  Put put{out.data() + start};

  put(c.versionMinor >= 1 ? std::string_view("HTTP/1.1 ") : std::string_view("HTTP/1.0 "));
  put.number(static_cast<std::size_t>(status));
  put(' ');
  put(reason);
  put("\r\n");
  fields.put(put);
  if (!fields.hasDate) {
    put("Date: ");
    put(c.date);
    put("\r\n");
  }
  if (framing == Framing::length) {
    put("Content-Length: ");
    put.number(body.size());
    put("\r\n");
  }
  if (!contentType.empty()) {
    put("Content-Type: ");
    put(contentType);
    put("\r\n");
  }
  if (closeAfter && c.versionMinor >= 1 && !handlerClose) put("Connection: close\r\n");
  if (!closeAfter && c.versionMinor == 0 && c.keepAlive10 && !fields.connection) put("Connection: keep-alive\r\n");
  if (framing == Framing::chunked) put("Transfer-Encoding: chunked\r\n");
  put("\r\n");

  if (withBody) {
    if (framing == Framing::chunked) {
      put.number(body.size(), 16);
      put("\r\n");
      put(body);
      put("\r\n0\r\n\r\n");
    } else {
      put(body);
    }
  }
  out.resize(static_cast<std::size_t>(put.p - out.data()));
  return closeAfter;
}

std::size_t bodyBytesSent(const ResponseWriter& w, const ReplyContext& c) {
  return sendsBody(replyStatus(w), c) ? w.body().size() : 0;
}

void appendRefusal(std::string& out, std::string_view statusLine, std::string_view body) {
  out.append("HTTP/1.1 ");
  out.append(statusLine);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
}

}  // namespace http

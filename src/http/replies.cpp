#include "http/replies.hpp"

#include <bit>
#include <cstddef>
#include <optional>
#include <string>

#include "http/redirect_target.hpp"
#include "http/status_text.hpp"
#include "text/byte_scan.hpp"
#include "text/hex.hpp"

namespace http {
namespace {

// The bytes Location escapes: NUL and those from 0x80 up (the signed ones below 1).
constexpr text::ByteSet kNulOrHigh = text::byteSet("", 1);

// The bytes HTML text escapes.
constexpr text::ByteSet kHtmlSpecial = text::byteSet("&<>\"'");

// Location bytes: 0x80 and above as %xx, so the header stays ASCII; NUL as %00,
// so a NUL reflected from a query never reaches the wire raw (CR and LF are
// written as spaces by the server, like in every header value). `first` is
// where the first such byte is.
std::string locationEscaped(std::string_view target, std::size_t first) {
  std::string out(first + 3 * (target.size() - first), '\0');
  char* p = out.data() + target.copy(out.data(), first);
  for (const char ch : target.substr(first)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0) {
      *p++ = '%';
      *p++ = text::lowerHexDigit(c >> 4);
      *p++ = text::lowerHexDigit(c);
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

// Copies the runs between the characters that need an entity whole. A URL
// holds several "&": sixteen bytes are looked at once, and every hit among
// them taken from that one look.
void appendHtmlEscaped(std::string& out, std::string_view text) {
  std::size_t done = 0;  // written up to here
  const auto entity = [&](std::size_t at) {
    out.append(text.substr(done, at - done));
    out.append(htmlEntity(text[at]));
    done = at + 1;
  };
  std::size_t from = 0;
#if defined(__SSE2__)
  for (; from + 16 <= text.size(); from += 16)
    for (unsigned bits = ::text::detail::memberBits<kHtmlSpecial>(text.data() + from); bits != 0; bits &= bits - 1)
      entity(from + static_cast<std::size_t>(std::countr_zero(bits)));
#endif
  for (std::size_t at = ::text::findFirstOf<kHtmlSpecial>(text, from); at < text.size();
       at = ::text::findFirstOf<kHtmlSpecial>(text, at + 1))
    entity(at);
  out.append(text.substr(done));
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
  const std::string_view reason = statusText(status);
  body.reserve(kOpen.size() + target.size() + kMiddle.size() + reason.size() + kClose.size());
  body.append(kOpen);
  appendHtmlEscaped(body, target);
  body.append(kMiddle).append(reason).append(kClose);
  return body;
}

}  // namespace

void errorReply(ResponseWriter& w, std::string_view message, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message);
  w.write("\n");
}

void redirectReply(const Request& r, ResponseWriter& w, std::string_view target, int status) {
  std::optional<std::string> rewritten = rewrittenRedirectTarget(r.path(), target);
  const std::string_view resolved = rewritten ? std::string_view(*rewritten) : target;
  const bool hadContentType =
      w.sentHeaders().get("Content-Type") != nullptr || w.header().get("Content-Type") != nullptr;
  const std::string_view method = r.method();

  // Most targets need no escaping and go into the header as they are.
  if (const std::size_t first = text::findFirstOf<kNulOrHigh>(resolved); first < resolved.size()) {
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

}  // namespace http

// The wire form of a reply: status line, header lines, framing and body.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace http {

// Bodies up to this size are sent with a Content-Length; longer ones chunked
// (HTTP/1.1) or delimited by closing the connection (HTTP/1.0).
inline constexpr std::size_t kBufferedBodyLimit = 2048;

// A header value as it goes on the wire: CR, LF and NUL written as spaces,
// blanks at both ends dropped.
std::string sanitizeHeaderValue(std::string_view value);
void appendSanitizedValue(std::string& out, std::string_view value);

// A field name is a non-empty token; lines with any other name are not written.
bool validHeaderName(std::string_view name);

// IMF-fixdate in GMT, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);

// What the reply depends on besides the writer.
struct ReplyContext {
  unsigned versionMinor = 1;     // of the request
  bool headRequest = false;      // the body is left out
  bool closeAfter = false;       // the connection closes after this reply
  bool keepAlive10 = false;      // an HTTP/1.0 request asked for keep-alive
  std::string_view date;         // the Date value, from httpDate
};

// Appends the whole reply for what `w` collected. Returns whether the
// connection must be closed after it (asked for, or the body is delimited by
// the close).
bool appendReply(std::string& out, const ResponseWriter& w, const ReplyContext& c);

// The body bytes the reply for what `w` collected carries (none for HEAD).
std::size_t bodyBytesSent(const ResponseWriter& w, const ReplyContext& c);

// The server's own refusal (400, 431, 501): status line, text/plain content
// type, "Connection: close", and the body; the connection closes after it.
void appendRefusal(std::string& out, std::string_view statusLine, std::string_view body);

}  // namespace http

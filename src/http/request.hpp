// What a route handler sees of one request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "metrics/counters.hpp"

namespace http {

struct BodyResult {
  std::string bytes;                // what was read, also when reading failed midway
  boost::system::error_code error;  // set when reading failed before the end
  bool tooLarge = false;            // the body is longer than the limit; bytes holds none of it
};

// What an upstream exchange made for a request came to: its outcome as the
// metrics count it (`status` with Outcome::status), and how long it took.
struct UpstreamNote {
  metrics::Outcome outcome = metrics::Outcome::other;
  int status = 0;
  std::chrono::nanoseconds duration{0};
};

class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view method() const = 0;  // exactly as received
  virtual std::string_view target() const = 0;  // the request target as received
  virtual std::string_view path() const = 0;    // percent-decoded path of the target
  // The text after the first "?" of the target; nothing when the target has no "?".
  virtual std::optional<std::string_view> rawQuery() const = 0;
  virtual unsigned versionMinor() const = 0;  // HTTP/1.x

  // Reads the whole request body, at most `limit` bytes. Answers
  // "Expect: 100-continue" before the first read.
  virtual boost::asio::awaitable<BodyResult> readBody(std::size_t limit) = 0;

  // Tells the server that the handler, its request read, now waits on
  // something else (the upstream). Until the handler returns, a peer that goes
  // away meanwhile has its connection closed at once, so the wait holds none
  // of its descriptors; the handler runs on, and its reply goes nowhere.
  virtual void watchForHangUp() {}

  // Whether the server keeps a note of the upstream exchange made for this
  // request (for its access log entry), which the handler then gives it.
  virtual bool recordsUpstream() const { return false; }
  virtual void noteUpstream(const UpstreamNote&) {}
};

}  // namespace http

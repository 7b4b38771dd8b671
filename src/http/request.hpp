// What a route handler sees of one request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace http {

struct BodyResult {
  std::string bytes;                // what was read, also when reading failed midway
  boost::system::error_code error;  // set when reading failed before the end
  bool tooLarge = false;            // the body is longer than the limit; bytes holds none of it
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
};

}  // namespace http

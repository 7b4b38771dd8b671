// The reply a handler builds. Headers can change until the status is sent; the
// body is collected here and put on the wire by the server when the handler
// returns (with a Content-Length up to 2048 bytes, chunked or close-delimited
// beyond that).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of the header (names compare without letter case).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value, or nothing.
  const std::string* get(std::string_view name) const;
  std::span<const Field> all() const { return {fields_.data(), size_}; }
  // Empties the set; the memory of its texts is kept for the next reply.
  void clear() { size_ = 0; }

 private:
  std::vector<Field> fields_;  // the first size_ are in use
  std::size_t size_ = 0;
};

class ResponseWriter {
 public:
  // Receives the server's diagnostic lines about misuse (a status sent twice).
  using Diagnostic = std::function<void(std::string_view)>;

  explicit ResponseWriter(Diagnostic diagnostic = {}) : diagnostic_(std::move(diagnostic)) {}

  // Headers for the reply; changes after the status was sent have no effect.
  Headers& header() { return started_ ? ignored_ : headers_; }

  // Sends the status. A second call only writes a diagnostic line.
  void writeHeader(int status);

  // Appends to the body, sending status 200 first if no status was sent yet.
  void write(std::string_view bytes);

  // Ready for the next reply on the same connection, keeping what memory it
  // has grown, within a bound.
  void clear();

  bool started() const { return started_; }
  int status() const { return status_; }
  const Headers& sentHeaders() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  Diagnostic diagnostic_;
  Headers headers_;
  Headers ignored_;
  std::string body_;
  int status_ = 200;
  bool started_ = false;
};

}  // namespace http

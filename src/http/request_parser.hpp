// The request parser: Beast's HTTP/1 parser keeping only what the server and
// the handlers use (method, target, version, Host count, Expect, and for the
// access log X-Request-Id), and handing
// body bytes to a sink instead of a message container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace http {

// Request line and header fields together may take this many bytes.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // `targetMemory` is reused for the target's text (its content is dropped).
  explicit RequestParser(std::string targetMemory = {});

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  std::string releaseTarget() { return std::move(target_); }
  unsigned versionMinor() const { return versionMinor_; }
  bool expectContinue() const { return expectContinue_; }
  // Puts the first X-Request-Id value that keptRequestId takes into `sink`
  // (access_log.hpp); without this call the field is not looked for.
  void keepRequestId(std::string* sink) { requestId_ = sink; }

  // Why the head was refused, for the 400 reply; empty when no reason is named.
  std::string_view reason() const { return reason_; }
  // The head carried a transfer coding other than a single "chunked".
  // (A repeated Transfer-Encoding field is refused by Beast before we see it.)
  bool unsupportedTransferEncoding(boost::beast::error_code ec) const {
    return unsupportedCoding_ || (sawCoding_ && ec == boost::beast::http::error::bad_transfer_encoding);
  }

  // put for the bytes that begin a request. When they hold its whole request
  // line, the target is taken here, at sixteen bytes a look, and the parser
  // reads the line with a one-byte target written over the buffer's front
  // (which it consumes with the line); it stops, and refuses, exactly where
  // it would on the bytes as they came.
  std::size_t putHead(boost::asio::mutable_buffer buffer, boost::beast::error_code& ec) {
    if (got_some() || buffer.size() < kLiftHeadFrom) return put(buffer, ec);
    return putLifting(buffer, ec);
  }

  // Body bytes go to `sink` (or nowhere when null) until it would exceed
  // `limit`, which stops parsing with error::body_limit.
  void setSink(std::string* sink, std::uint64_t limit);
  bool overLimit() const { return overLimit_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t take(boost::beast::string_view body, boost::beast::error_code& ec);
  [[gnu::noinline]] void keepIfRequestId(boost::beast::http::field name, boost::beast::string_view nameText,
                                         std::string_view value);
  // A shorter head is not worth looking for a long target in.
  static constexpr std::size_t kLiftHeadFrom = 128;
  std::size_t putLifting(boost::asio::mutable_buffer buffer, boost::beast::error_code& ec);
  std::size_t liftTarget(char* head, std::size_t size);

  std::string method_;
  std::string target_;
  unsigned versionMinor_ = 1;
  unsigned hostCount_ = 0;
  bool expectContinue_ = false;
  bool sawCoding_ = false;
  bool unsupportedCoding_ = false;
  bool overLimit_ = false;
  bool targetLifted_ = false;  // target_ was taken by liftTarget
  std::string_view reason_;
  std::string* requestId_ = nullptr;
  std::string* sink_ = nullptr;
  std::uint64_t limit_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace http

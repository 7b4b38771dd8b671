#include "http/request_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/access_log.hpp"
#include "text/byte_scan.hpp"

namespace http {
namespace beasthttp = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The bytes that cannot be part of a request target as the parser reads one:
// control bytes, space and DEL (those from 0x80 up are allowed).
constexpr text::ByteSet kTargetStops = text::withRange(text::byteSet("\x7f"), 0, 0x20);

// The first byte at or after `from` that cannot be part of a request target, or `size`.
std::size_t targetEnd(const char* p, std::size_t from, std::size_t size) {
  return text::findFirstOf<kTargetStops>(std::string_view(p, size), from);
}

// A method is looked for this far into a request.
constexpr std::size_t kMethodScan = 32;
// A shorter target costs the parser less than moving the method does.
constexpr std::size_t kLiftFrom = 24;
// After the target's closing space: "HTTP/1.1" and CR LF, so that the parser
// never waits for more in the middle of a lifted line.
constexpr std::size_t kLineRest = 10;

}  // namespace

RequestParser::RequestParser(std::string targetMemory) : target_(std::move(targetMemory)) {
  target_.clear();
  header_limit(static_cast<std::uint32_t>(kHeadLimit));
  body_limit(boost::none);  // handlers set their own limit in readBody
  eager(false);             // stop at the end of the head; the body waits for a handler
}

void RequestParser::setSink(std::string* sink, std::uint64_t limit) {
  sink_ = sink;
  limit_ = limit;
  taken_ = 0;
  overLimit_ = false;
}

void RequestParser::on_request_impl(beasthttp::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, boost::beast::error_code&) {
  method_.assign(method.data(), method.size());
  if (!targetLifted_) target_.assign(target.data(), target.size());
  versionMinor_ = static_cast<unsigned>(version % 10);
}

void RequestParser::on_field_impl(beasthttp::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  const std::string_view v(value.data(), value.size());
  switch (name) {
    case beasthttp::field::host:
      ++hostCount_;
      break;
    case beasthttp::field::expect:
      expectContinue_ = boost::beast::iequals(trimmed(v), "100-continue");
      break;
    case beasthttp::field::transfer_encoding:
      sawCoding_ = true;
      // Only a single "chunked" is understood; guessing at anything else would
      // misread where this request ends and the next begins.
      if (!boost::beast::iequals(trimmed(v), "chunked")) {
        unsupportedCoding_ = true;
        ec = beasthttp::error::bad_transfer_encoding;
      }
      break;
    default:
      if (requestId_ != nullptr) [[unlikely]] keepIfRequestId(name, nameText, v);
      break;
  }
}

void RequestParser::keepIfRequestId(beasthttp::field name, boost::beast::string_view nameText, std::string_view value) {
  if (name != beasthttp::field::unknown || !requestId_->empty() || !boost::beast::iequals(nameText, "X-Request-Id"))
    return;
  value = trimmed(value);
  if (keptRequestId(value)) requestId_->assign(value);
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  if (versionMinor_ >= 1 && hostCount_ == 0) {
    reason_ = "missing required Host header";
    ec = beasthttp::error::bad_value;
  } else if (hostCount_ > 1) {
    reason_ = "too many Host headers";
    ec = beasthttp::error::bad_value;
  }
}

// Takes the target out of "METHOD SP target SP ..." and writes "METHOD SP /"
// to end where the target ended; returns how many bytes of the front that
// leaves out, 0 when it does nothing (the parser then reads the bytes as they
// are). The method's bytes move as they are, good or bad, and only a target
// the parser would accept as it stands is taken, so the parser's verdict on
// the line does not change.
std::size_t RequestParser::liftTarget(char* head, std::size_t size) {
  std::size_t methodSize = 0;
  const std::size_t scan = std::min(size, kMethodScan);
  while (methodSize < scan && head[methodSize] != ' ') ++methodSize;
  if (methodSize == 0 || methodSize == scan) return 0;
  const std::size_t end = targetEnd(head, methodSize + 1, size);
  const std::size_t targetSize = end - methodSize - 1;
  if (targetSize < kLiftFrom || end >= size || head[end] != ' ' || size - end <= kLineRest) return 0;
  // The parser reads a line only within its head limit of the bytes it is
  // given: those bytes must all be within it, with the target or without.
  if (size > kHeadLimit) return 0;
  target_.assign(head + methodSize + 1, targetSize);
  targetLifted_ = true;
  const std::size_t skipped = targetSize - 1;
  std::memmove(head + skipped, head, methodSize);
  head[skipped + methodSize] = ' ';
  head[skipped + methodSize + 1] = '/';
  return skipped;
}

std::size_t RequestParser::putLifting(boost::asio::mutable_buffer buffer, boost::beast::error_code& ec) {
  char* const head = static_cast<char*>(buffer.data());
  const std::size_t skipped = liftTarget(head, buffer.size());
  if (skipped == 0) return put(buffer, ec);
  const std::size_t n = put(boost::asio::const_buffer(head + skipped, buffer.size() - skipped), ec);
  // Nothing consumed is a refused line: the connection closes with it.
  return n == 0 ? 0 : n + skipped;
}

std::size_t RequestParser::take(boost::beast::string_view body, boost::beast::error_code& ec) {
  if (taken_ + body.size() > limit_) {
    overLimit_ = true;
    ec = beasthttp::error::body_limit;
    return 0;
  }
  taken_ += body.size();
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  return take(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
  return take(body, ec);
}

}  // namespace http

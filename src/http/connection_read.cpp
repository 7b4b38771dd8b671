// A busy connection's reading: the request head, its route, its body.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "http/connection_types.hpp"

namespace http::connection {

void Session::beginHead() {
  // A parser reads one request; the next one's takes over its target's memory.
  std::string target = parser_ ? parser_->releaseTarget() : std::string();
  parser_.emplace(std::move(target));
  headConsumed_ = 0;
  lineBegun_ = false;
  if (access_) parser_->keepRequestId(access_->beginRequest());
}

// Empty lines before a request line are ignored (RFC 9112, 2.2): some clients
// send one after a request body. They count towards the head's limit.
// Whether the request line has begun; a lone CR may still end an empty line.
bool Session::skipEmptyLines() {
  std::string_view in(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  std::size_t empty = 0;
  while (in.substr(empty, 2) == "\r\n") empty += 2;
  buffer_.consume(empty);
  headConsumed_ += empty;
  in.remove_prefix(empty);
  return !in.empty() && in != "\r";
}

Session::Head Session::parseHead() {
  if (access_ && buffer_.size() > 0) [[unlikely]] access_->sawBytes(socket_.native_handle());
  for (;;) {
    if (buffer_.size() > 0 && (lineBegun_ || (lineBegun_ = skipEmptyLines()))) {
      error_code ec;
      const std::size_t n = parser_->putHead(buffer_.data(), ec);
      buffer_.consume(n);
      headConsumed_ += n;
      if (!ec && parser_->is_header_done()) {
        if (headConsumed_ <= kHeadLimit) return Head::ready;
        ec = beasthttp::error::header_limit;
      }
      if (ec && ec != beasthttp::error::need_more) {
        headError_ = ec;
        return Head::refused;
      }
      if (!ec && n > 0) continue;
    }
    if (headConsumed_ + buffer_.size() >= kHeadLimit) {
      headError_ = beasthttp::error::header_limit;
      return Head::refused;
    }
    return Head::more;
  }
}

asio::awaitable<Session::Head> Session::readHead() {
  for (;;) {
    if (commitRead(co_await readSome(std::max(kHeadReadSize, buffer_.size())))) co_return Head::closed;
    if (const Head head = parseHead(); head != Head::more) co_return head;
  }
}

Session::Started Session::startRequest() {
  started_ = metrics::started();
  const RequestParser& p = *parser_;
  auto target = parseRequestTarget(p.target(), p.method() == "CONNECT");
  if (!target) {
    headError_ = {};
    return {.refused = true};
  }
  continueSent_ = false;
  bodyBroken_ = false;
  // One writer serves the requests of a wake-up, reusing its memory.
  if (writer_) {
    writer_->clear();
  } else {
    writer_.emplace([this](std::string_view text) { context_.diagnostic(text); });
  }
  if (context_.connections) context_.connections->requestBegins();
  inProgress_ = true;
  target_.emplace(std::move(*target));
  expectNoReplyLoan();
  return {.handler = context_.router.route(*this, *writer_)};
}

Session::AfterHandler Session::afterHandler() {
  connection_.stopWatching();
  if (connection_.peerGone_) return AfterHandler::peerGone;
  return parser_->is_done() ? AfterHandler::bodyRead : AfterHandler::bodyUnread;
}

// Whether the request body has been read to its end, draining what the handler
// left when that is cheap and safe.
asio::awaitable<bool> Session::finishBody() {
  RequestParser& p = *parser_;
  if (p.is_done()) co_return true;
  if (bodyBroken_) co_return false;
  // A client waiting for "100 Continue" may never send the body, or send it late.
  if (p.expectContinue() && p.versionMinor() >= 1 && !continueSent_) co_return false;
  if (const auto left = p.content_length_remaining(); left && *left > kDrainLimit) co_return false;
  p.setSink(nullptr, kDrainLimit);
  co_return !co_await pumpBody();
}

asio::awaitable<BodyResult> Session::readBody(std::size_t limit) {
  BodyResult result;
  RequestParser& p = *parser_;
  if (p.is_done() || bodyBroken_) co_return result;
  if (const auto length = p.content_length(); length && *length > limit) {
    result.tooLarge = true;
    bodyBroken_ = true;
    co_return result;
  }
  if (!co_await sendContinue()) {
    result.error = boost::asio::error::broken_pipe;
    bodyBroken_ = true;
    co_return result;
  }
  p.setSink(&result.bytes, limit);
  const error_code ec = co_await pumpBody();
  if (p.overLimit()) {
    result.tooLarge = true;
    result.bytes.clear();
  } else if (ec) {
    result.error = ec;
  }
  co_return result;
}

// Runs the parser over the body until its end, reading as needed.
asio::awaitable<error_code> Session::pumpBody() {
  RequestParser& p = *parser_;
  p.eager(true);
  while (!p.is_done()) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t n = p.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec && ec != beasthttp::error::need_more) {
        bodyBroken_ = true;
        co_return ec;
      }
      if (!ec && n > 0) continue;
    }
    // The parser takes a chunk's size line, and the trailer section, only once
    // it is whole in the buffer: without this bound a line that never ends
    // would grow the buffer without limit.
    if (buffer_.size() >= kHeadLimit) {
      bodyBroken_ = true;
      co_return beasthttp::error::header_limit;
    }
    if (const error_code ec = co_await readMore(kBodyReadSize)) {
      bodyBroken_ = true;
      co_return ec;
    }
  }
  co_return error_code{};
}

asio::awaitable<bool> Session::sendContinue() {
  const RequestParser& p = *parser_;
  if (!p.expectContinue() || p.versionMinor() < 1 || continueSent_) co_return true;
  continueSent_ = true;
  co_return co_await send("HTTP/1.1 100 Continue\r\n\r\n");
}

asio::awaitable<error_code> Session::readMore(std::size_t size) {
  co_return commitRead(co_await readSome(size));
}

}  // namespace http::connection

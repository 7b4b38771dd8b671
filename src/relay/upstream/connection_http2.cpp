// A connection's HTTP/2 session through nghttp2: its requests, the callbacks
// that take the replies in, the frames of every ready stream flushed in one
// write per turn of the loop, the read loop, the loss of the connection.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/status_text.hpp"
#include "relay/upstream/loop_client_types.hpp"

namespace relay::loop_client {

namespace {

constexpr std::size_t kReadSize = 32 * 1024;
// The most HTTP/2 streams taken of a server that grants more.
constexpr long kMaxStreams = 1000;
constexpr const char* kUserAgentH2 = "oauth-relay-http/2";

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

}  // namespace

bool Connection::startSession() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, onNotSent);
  const int rv = nghttp2_session_client_new(&session_, cb, this);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kInitialStreams}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  in_.resize(kReadSize);
  scheduleFlush();
  return true;
}

void Connection::send(std::shared_ptr<Hop> hop) {
  leaveIdle();
  if (protocol_ == Protocol::http1) {
    asio::co_spawn(executor_, [self = shared_from_this(), hop]() mutable { return self->exchange1(std::move(hop)); },
                   asio::detached);
    return;
  }
  const std::string length = hop->post() ? std::to_string(hop->form->size()) : std::string();
  std::array<nghttp2_nv, 9> nva = {header(":method", hop->post() ? "POST" : "GET"), header(":scheme", "https"),
                                 header(":authority", hop->target->authority), header(":path", hop->target->path),
                                 header("user-agent", kUserAgentH2), header("accept", "*/*"),
                                 header("accept-encoding", "gzip")};
  std::size_t headers = 7;
  if (hop->post()) {
    nva[headers++] = header("content-length", length);
    nva[headers++] = header("content-type", "application/x-www-form-urlencoded");
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = hop.get();
  provider.read_callback = readForm;
  const std::int32_t stream =
      nghttp2_submit_request(session_, nullptr, nva.data(), headers, hop->post() ? &provider : nullptr, hop.get());
  if (stream < 0) {
    origin_.finished(id_);
    origin_.draining(id_);
    origin_.putBack(std::move(hop));
    return;
  }
  streams_[stream] = std::move(hop);
  scheduleFlush();
}

void Connection::abandon(const std::shared_ptr<Hop>& hop) {
  // Over HTTP/1.1 the reply would still come on the connection: it goes.
  if (protocol_ == Protocol::http1) {
    if (exchange1_ == hop.get()) closeNow();
    return;
  }
  for (auto& [stream, h] : streams_)
    if (h == hop) {
      // Nothing says the upstream is still there: the connection takes no new
      // stream, and closes once those it carries have ended.
      origin_.draining(id_);
      if (session_ != nullptr) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
      scheduleFlush();
      return;
    }
}

ssize_t Connection::readForm(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* hop = static_cast<Hop*>(source->ptr);
  const std::size_t n = std::min(length, hop->form->size() - hop->formSent);
  std::memcpy(buf, hop->form->data() + hop->formSent, n);
  hop->formSent += n;
  hop->formLeft = true;
  if (hop->formSent == hop->form->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                         const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  const auto it = c->streams_.find(frame->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  Hop& hop = *it->second;
  const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
  const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
  if (n == ":status") {
    int status = 0;
    for (char ch : v) status = status * 10 + (ch - '0');
    hop.result.status = status;
    hop.result.statusText = std::to_string(status) + " " + std::string(::http::statusText(status));
    hop.result.location.clear();
    hop.gzip = false;
  } else if (n == "location") {
    hop.result.location = v;
  } else if (n == "content-encoding") {
    hop.gzip = v == "gzip";
  }
  return 0;
}

int Connection::onData(nghttp2_session* session, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                       std::size_t length, void* user) {
  auto* c = static_cast<Connection*>(user);
  const auto it = c->streams_.find(stream);
  if (it == c->streams_.end() || it->second->done) return 0;
  if (!it->second->take({reinterpret_cast<const char*>(data), length}))
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  return 0;
}

int Connection::onClose(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
  static_cast<Connection*>(user)->streamClosed(stream, code);
  return 0;
}

int Connection::onNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  // A request the session would not start (past a GOAWAY): nothing of it left.
  if (frame->hd.type == NGHTTP2_HEADERS) static_cast<Connection*>(user)->streamClosed(frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
  return 0;
}

int Connection::onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    const long limit = std::min<long>(kMaxStreams, nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    c->origin_.streamLimit(c->id_, std::max(1L, limit));
  } else if (frame->hd.type == NGHTTP2_GOAWAY) {
    c->origin_.draining(c->id_);
  }
  return 0;
}

void Connection::streamClosed(std::int32_t stream, std::uint32_t code) {
  const auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  auto hop = std::move(it->second);
  streams_.erase(it);
  const bool refused = code == NGHTTP2_REFUSED_STREAM && !hop->done;
  if (refused) origin_.draining(id_);
  origin_.finished(id_);
  // A draining connection takes nothing new: once empty it gives its place
  // in the pool to one that will.
  if (!closed_ && streams_.empty()) {
    if (origin_.idle(id_)) becomeIdle();
    else closeNow();
  }
  if (hop->done) return;
  if (refused) {
    // Not processed (RFC 9113 §8.7): again, on another connection.
    origin_.putBack(std::move(hop));
    return;
  }
  if (code != NGHTTP2_NO_ERROR) {
    hop->fail(std::string("stream reset by the upstream: ") + nghttp2_http2_strerror(code), FailureKind::other);
    return;
  }
  if (hop->result.status == 0) {
    hop->fail("stream ended without a reply", FailureKind::other);
    return;
  }
  if (hop->bodyEnded()) hop->complete(std::move(hop->result));
}

void Connection::scheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  // After the other handlers of this turn of the loop: the frames of every
  // stream made ready meanwhile leave in one write.
  asio::post(executor_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void Connection::flush() {
  if (closed_ || session_ == nullptr) return;
  if (writing_) {
    flushAgain_ = true;
    return;
  }
  out_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      lost(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (out_.empty()) {
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) lost("the upstream ended the session");
    return;
  }
  writing_ = true;
  asio::async_write(tls_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) {
      self->lost("write to the upstream failed: " + ec.message());
      return;
    }
    if (self->flushAgain_ || nghttp2_session_want_write(self->session_) != 0) {
      self->flushAgain_ = false;
      self->flush();
    }
  });
}

asio::awaitable<void> Connection::readLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    error_code ec;
    const std::size_t n = co_await tls_.async_read_some(asio::buffer(in_), asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    if (ec) {
      lost(ec == asio::error::eof || ec == ssl::error::stream_truncated ? "the upstream closed the connection"
           : ec == asio::error::connection_reset                         ? "connection reset by the upstream"
                                                                          : "read from the upstream failed: " + ec.message());
      break;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), n);
    if (rv < 0) {
      lost(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
      break;
    }
    keepSession();
    scheduleFlush();
  }
}

// The connection is gone: its streams that never went out go again, the others fail.
void Connection::lost(const std::string& cause) {
  if (closed_) return;
  auto streams = std::move(streams_);
  streams_.clear();
  closeNow();
  for (auto& [id, hop] : streams) {
    if (hop->done) continue;
    if (!hop->formLeft && hop->result.status == 0 && hop->post()) {
      origin_.putBack(hop);
    } else {
      hop->fail(cause, FailureKind::other);
    }
  }
}

}  // namespace relay::loop_client

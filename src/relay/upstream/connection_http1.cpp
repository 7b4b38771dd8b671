// A connection's HTTP/1.1 exchange through Beast's client side: one request,
// its reply after any interim ones, and whether the connection stays.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "relay/upstream/loop_client_types.hpp"

namespace relay::loop_client {

namespace http = beast::http;

namespace {

constexpr const char* kUserAgentH1 = "oauth-relay-http/1.1";

}  // namespace

asio::awaitable<void> Connection::exchange1(std::shared_ptr<Hop> hop) {
  auto self = shared_from_this();
  http::request<http::string_body> req{hop->post() ? http::verb::post : http::verb::get, hop->target->path, 11};
  req.set(http::field::host, hop->target->authority);
  req.set(http::field::user_agent, kUserAgentH1);
  req.set(http::field::accept, "*/*");
  req.set(http::field::accept_encoding, "gzip");
  if (hop->post()) {
    req.set(http::field::content_length, std::to_string(hop->form->size()));
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = *hop->form;
  }
  const bool wasReused = reused_;
  reused_ = true;
  hop->formLeft = true;
  exchange1_ = hop.get();
  error_code we;
  co_await http::async_write(tls_, req, asio::redirect_error(asio::use_awaitable, we));
  std::optional<http::response_parser<http::string_body>> parser;
  error_code re;
  bool replied = false;  // some of a reply came: the upstream had the request
  while (!we) {
    parser.emplace();
    parser->body_limit(kMaxReplyBody);
    co_await http::async_read(tls_, buffer_, *parser, asio::redirect_error(asio::use_awaitable, re));
    replied = replied || parser->got_some();
    // Interim replies come before the reply itself.
    if (re || parser->get().result_int() / 100 != 1 || parser->get().result_int() == 101) break;
  }
  exchange1_ = nullptr;
  if (closed_) {
    hop->fail("the connection to the upstream was closed", FailureKind::other);
    co_return;
  }
  const error_code ec = we ? we : re;
  if (ec) {
    const bool nothing =
        we || (!replied && (re == http::error::end_of_stream || re == asio::error::eof || re == asio::error::connection_reset));
    closeNow();
    if (ec == http::error::body_limit) {
      hop->tooLarge();
    } else if (wasReused && nothing && buffer_.size() == 0 && hop->retries < kMaxRetries) {
      // A pooled connection that ends before any byte of its reply was closed by
      // the upstream while idle (a keep-alive timeout, a busy server shedding
      // them): the exchange goes again, as often as a refused stream may, since a
      // burst can meet several of them. Sent whole, it may have been processed
      // all the same: past its limit it is a timeout.
      hop->maySpend = hop->maySpend || !we;
      origin_.putBack(hop);
    } else {
      hop->fail(ec == asio::error::eof || ec == http::error::end_of_stream ? "the upstream closed the connection"
                : ec == asio::error::connection_reset ? "connection reset by the upstream"
                                                      : "HTTP/1.1 reply unreadable: " + ec.message(),
                FailureKind::other);
    }
    co_return;
  }
  keepSession();
  auto& res = parser->get();
  hop->result.status = res.result_int();
  hop->result.statusText = std::to_string(res.result_int()) + " " + std::string(res.reason());
  if (const auto l = res.find(http::field::location); l != res.end()) hop->result.location = l->value();
  const auto encoding = res.find(http::field::content_encoding);
  hop->gzip = encoding != res.end() && encoding->value() == "gzip";
  // Bytes behind the reply answer no request of ours: the connection is out
  // of step, and the next exchange would take them for its reply.
  const bool keep = res.keep_alive() && buffer_.size() == 0;
  std::string raw = std::move(res.body());
  if (hop->gzip) {
    if (hop->take(raw)) hop->bodyEnded();
  } else {
    hop->result.body = std::move(raw);
  }
  hop->complete(std::move(hop->result));
  if (!keep) {
    closeNow();
    co_return;
  }
  origin_.finished(id_);
  becomeIdle();
}

}  // namespace relay::loop_client

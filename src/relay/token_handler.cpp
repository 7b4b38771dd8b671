#include "relay/token_handler.hpp"

#include <string>
#include <utility>

#include "http/replies.hpp"
#include "http/status_text.hpp"
#include "logging/logger.hpp"
#include "relay/exchange_metrics.hpp"
#include "relay/handlers.hpp"
#include "relay/token_form.hpp"
#include "relay/token_intake.hpp"
#include "relay/token_response.hpp"

namespace relay {
namespace {

using logging::Level;

void logExchange(const ExchangeResult& result, std::string_view url) {
  auto& log = logging::logger();
  if (result.hasResponse) log.log(Level::debug, "Endpoint response with status", result.statusText);
  if (result.failed) {
    std::string message = "Post " + logging::quote(url) + ": ";
    message += result.failure;
    log.log(Level::error, logging::Error{message});
  }
}

// A 2xx reply: the body decoded into a fresh record and written back filtered.
// Token replies must not be stored by the caller's caches. Whether the body was
// a token record.
bool replyWithRecord(http::ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  TokenResponse record;
  const TokenDecodeResult decoded = decodeTokenResponse(body, record);
  if (decoded.failure != TokenDecodeResult::Failure::none) {
    http::errorReply(w, decoded.error, 500);
    return false;
  }
  w.header().set("Cache-Control", "no-store");
  w.header().set("Pragma", "no-cache");
  w.write(encodeTokenResponse(record));
  return true;
}

// Answers the caller; returns how the exchange is counted.
metrics::Outcome reply(http::ResponseWriter& w, const ExchangeResult& result) {
  using metrics::Outcome;
  // An exchange past its time limit after its form left is the upstream's
  // slowness, and the caller's code may be spent. One refused for the bound on
  // exchanges in flight, or still waiting for a connection at its limit, sent
  // nothing upstream: the caller may try again with the same code.
  if (result.failed && result.kind == FailureKind::timeout) {
    http::errorReply(w, "Gateway Timeout", 504);
    return Outcome::timeout;
  }
  if (result.failed && (result.kind == FailureKind::rejected || result.kind == FailureKind::queued)) {
    w.header().set("Retry-After", "1");
    http::errorReply(w, "Service Unavailable", 503);
    return failureOutcome(result.kind);
  }
  // A failed call has no usable reply, and a status outside 100..999 cannot be
  // passed on as one: both are the upstream's fault, told as a bad gateway.
  if (result.failed || result.status < 100 || result.status > 999) {
    http::errorReply(w, "Bad Gateway", 502);
    return result.failed ? failureOutcome(result.kind) : Outcome::other;
  }
  if (result.status >= 200 && result.status <= 299)
    return replyWithRecord(w, result.body) ? Outcome::status : Outcome::json;
  http::errorReply(w, http::statusText(result.status), result.status);
  return Outcome::status;
}

}  // namespace

boost::asio::awaitable<void> tokenHandlerWith(http::Request& r, http::ResponseWriter& w,
                                              Upstream& upstream) {
  const std::optional<TokenParams> params = co_await gatherTokenParams(r, w);
  if (!params) co_return;

  std::string form = tokenForm(*params);
  logging::logger().log(Level::debug, "Send request to token endpoint", kTokenURL);
  r.watchForHangUp();
  const bool noted = r.recordsUpstream();
  const auto started = noted ? metrics::Clock::now() : metrics::started();
  const ExchangeResult result = co_await upstream.postForm(std::string(kTokenURL), std::move(form));
  logExchange(result, kTokenURL);
  const metrics::Outcome outcome = reply(w, result);
  if (metrics::enabled()) metrics::countExchange(outcome, result.status, started);
  if (noted) r.noteUpstream({outcome, result.status, metrics::Clock::now() - started});
}

boost::asio::awaitable<void> tokenHandler(http::Request& r, http::ResponseWriter& w) {
  co_await tokenHandlerWith(r, w, upstreamClient());
}

}  // namespace relay

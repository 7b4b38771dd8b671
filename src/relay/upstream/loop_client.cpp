// The upstream client on the event loops' own sockets: a loop's part of the
// client and the pool of each origin in it (loop_client_types.hpp tells how
// the parts fit), a connection's idle time in the pool, the exchange with its
// redirects and its limit, and the client made once for every loop.
#include "relay/upstream/loop_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/accept_retry.hpp"
#include "logging/logger.hpp"
#include "relay/upstream/loop_client_types.hpp"

namespace relay::loop_client {

constexpr long kMaxIdleConnections = 100;

asio::awaitable<std::vector<tcp::endpoint>> LoopPart::resolve(const std::string& host, int port, error_code& ec) {
  const std::string key = host + ":" + std::to_string(port);
  if (auto it = resolved_.find(key); it != resolved_.end() && Clock::now() - it->second.at < shared_.limits.resolvedFor)
    co_return it->second.endpoints;
  const auto results =
      co_await resolver_.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::vector<tcp::endpoint>{};
  std::vector<tcp::endpoint> v6, v4, all;
  for (const auto& r : results) (r.endpoint().address().is_v6() ? v6 : v4).push_back(r.endpoint());
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) all.push_back(v6[i]);
    if (i < v4.size()) all.push_back(v4[i]);
  }
  resolved_[key] = {all, Clock::now()};
  co_return all;
}

void Origin::apply() {
  if (applying_) {
    again_ = true;
    return;
  }
  applying_ = true;
  do {
    again_ = false;
    for (const AdmissionAction& a : admission_.next()) {
      switch (a.kind) {
        case AdmissionAction::send: {
          auto hop = std::move(waiting_[a.exchange]);
          waiting_.erase(a.exchange);
          if (auto it = connections_.find(a.connection); it != connections_.end() && hop) it->second->send(hop);
          break;
        }
        case AdmissionAction::open: {
          auto c = std::make_shared<Connection>(*this, a.connection, loop_.executor(), *loop_.tls);
          connections_[a.connection] = c;
          c->start();
          break;
        }
        case AdmissionAction::fail: {
          auto hop = std::move(waiting_[a.exchange]);
          waiting_.erase(a.exchange);
          const auto& [cause, kind] = failures_[a.connection];
          if (hop) hop->fail(cause, kind);
          break;
        }
      }
    }
  } while (again_);
  applying_ = false;
  failures_.clear();  // their exchanges have failed with them
}

void Origin::shortage(std::uint64_t c, const std::string& cause) {
  auto keep = connections_[c];
  connections_.erase(c);
  admission_.shortage(c);
  lastShort_ = std::max(lastShort_, c);
  if (!retryArmed_) {
    if (shortDelay_.count() == 0)
      logging::logger().log(logging::Level::error, "Upstream connection to ", host_, " port ", std::to_string(port_),
                            " not opened: the process is out of file descriptors (", cause,
                            "); waiting exchanges keep waiting and opening is tried again until one opens");
    shortDelay_ = ::http::nextAcceptDelay(shortDelay_);
    retryArmed_ = true;
    if (!retry_) retry_.emplace(loop_.executor());
    retry_->expires_after(shortDelay_);
    retry_->async_wait([this](error_code ec) {
      if (ec) return;
      retryArmed_ = false;
      admission_.retry();
      apply();
    });
  }
  apply();
}

// ---- Idle in the pool ---------------------------------------------------------

// Idle: closed after the idle limit, or at once when kMaxIdleConnections are idle
// already in all loops.
void Connection::becomeIdle() {
  if (isIdle_ || closed_ || !origin_.idle(id_)) return;
  Shared& shared = origin_.shared();
  if (shared.idle.fetch_add(1, std::memory_order_relaxed) >= kMaxIdleConnections) {
    shared.idle.fetch_sub(1, std::memory_order_relaxed);
    closeNow();
    return;
  }
  isIdle_ = true;
  idleTimer_.expires_after(shared.limits.idleLimit);
  idleTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec && self->isIdle_) self->closeNow();
  });
  // Over HTTP/2 the session's reads tell when the upstream closes. Over
  // HTTP/1.1 an idle connection that becomes readable was closed or broken by
  // the upstream: it is dropped before an exchange meets it.
  if (protocol_ != Protocol::http1) return;
  tls_.next_layer().socket().async_wait(tcp::socket::wait_read, [weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec && self->isIdle_) self->closeNow();
  });
}

void Connection::leaveIdle() {
  if (!isIdle_) return;
  isIdle_ = false;
  origin_.shared().idle.fetch_sub(1, std::memory_order_relaxed);
  idleTimer_.cancel();
}

// ---- The client ---------------------------------------------------------------

namespace {

class LoopParts final : public asio::execution_context::service {
 public:
  using key_type = LoopParts;
  static inline asio::execution_context::id id;

  explicit LoopParts(asio::execution_context& context)
      : service(context), reactorFirst_(static_cast<asio::io_context&>(context)) {}

  LoopPart& of(Shared& shared, const asio::any_io_executor& executor) {
    for (auto& [s, part] : parts_)
      if (s == &shared) return *part;
    return *parts_.emplace_back(&shared, std::make_unique<LoopPart>(shared, executor)).second;
  }

  void shutdown() override { parts_.clear(); }

 private:
  asio::steady_timer reactorFirst_;
  std::vector<std::pair<Shared*, std::unique_ptr<LoopPart>>> parts_;
};

ExchangeResult failedExchange(std::string cause, FailureKind kind) {
  ExchangeResult r;
  r.failed = true;
  r.failure = std::move(cause);
  r.kind = kind;
  return r;
}

class Client final : public LoopUpstreamClient {
 public:
  Client(UpstreamLimits limits, long loops, ClientEnvironment environment)
      : shared_(limits, std::move(environment)) {
    setLoops(loops);
  }

  void setLoops(long loops) override { shared_.loops.store(std::max(1L, loops), std::memory_order_relaxed); }

  UpstreamGauges gauges() const override {
    return {shared_.inFlight.load(std::memory_order_relaxed), shared_.http1.load(std::memory_order_relaxed),
            shared_.http2.load(std::memory_order_relaxed)};
  }

  asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
    const long before = shared_.inFlight.fetch_add(1, std::memory_order_relaxed);
    if (shared_.limits.maxInflight > 0 && before >= shared_.limits.maxInflight) {
      shared_.inFlight.fetch_sub(1, std::memory_order_relaxed);
      co_return failedExchange(std::to_string(shared_.limits.maxInflight) + " exchanges already in flight",
                               FailureKind::rejected);
    }
    ExchangeResult r = co_await exchange(std::move(url), std::move(body));
    shared_.inFlight.fetch_sub(1, std::memory_order_relaxed);
    co_return std::move(r);  // C++20 copies a local named by co_return
  }

 private:
  asio::awaitable<ExchangeResult> exchange(std::string url, std::string body) {
    const auto form = std::make_shared<const std::string>(std::move(body));
    const auto started = Clock::now();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    LoopPart& loop = asio::use_service<LoopParts>(context).of(shared_, executor);
    if (loop.tls == nullptr) {
      std::string failure;
      loop.tls = co_await shared_.trust.ready(failure);
      if (loop.tls == nullptr) co_return failedExchange(failure, FailureKind::tls);
    }
    bool post = true;
    bool formLeft = false;
    ExchangeResult last;
    std::shared_ptr<Hop> hop;
    HopResult r;
    for (int followed = 0;; ++followed) {
      hop = std::make_shared<Hop>();
      hop->id = loop.nextHop();
      hop->target = loop.target(url);
      if (!hop->target->error.empty()) co_return failedExchange(hop->target->error, FailureKind::other);
      hop->form = post ? form : nullptr;
      Origin& origin = loop.origin(hop->target->host, hop->target->port);
      r = co_await await(origin, hop, started, formLeft);
      formLeft = formLeft || hop->formLeft;
      if (r.failed) {
        ExchangeResult f = failedExchange(std::move(r.failure), r.kind);
        if (followed > 0) {
          f.hasResponse = last.hasResponse;
          f.status = last.status;
          f.statusText = last.statusText;
        }
        co_return std::move(f);
      }
      last.hasResponse = true;
      last.status = r.status;
      last.statusText = std::move(r.statusText);
      const RedirectStep step = redirectStep(url, post, r.status, r.location, followed);
      if (step.kind == RedirectStep::done) {
        last.body = std::move(r.body);
        co_return std::move(last);
      }
      if (step.kind == RedirectStep::fail) {
        last.failed = true;
        last.failure = step.failure;
        last.kind = FailureKind::other;
        co_return std::move(last);
      }
      url = step.url;
      post = step.post;
    }
  }

  // One hop through its origin's pool, within what is left of the exchange's
  // limit. (Not a coroutine itself: what it holds lives in the hop.)
  asio::awaitable<HopResult> await(Origin& origin, std::shared_ptr<Hop> hop, Clock::time_point started,
                                   bool formLeftBefore) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(HopResult)>(
        [&origin, limit = shared_.limits.timeout, started, formLeftBefore](auto handler, std::shared_ptr<Hop> hop) {
          hop->completion = postedCompletion<HopResult>(std::move(handler));
          if (limit > std::chrono::nanoseconds::zero()) {
            hop->deadline.emplace(origin.loop().executor(), started + limit);
            hop->deadline->async_wait([&origin, weak = std::weak_ptr<Hop>(hop), limit, formLeftBefore](error_code ec) {
              const auto hop = weak.lock();
              if (ec || !hop || hop->done) return;
              if (origin.withdraw(hop->id) && !formLeftBefore && !hop->maySpend) {
                hop->fail(queuedFailure(limit), FailureKind::queued);
                return;
              }
              hop->fail(timeoutFailure(limit), FailureKind::timeout);
              origin.abandon(hop);
            });
          }
          origin.submit(std::move(hop));
        },
        asio::use_awaitable, std::move(hop));
  }

  Shared shared_;
};

}  // namespace

}  // namespace relay::loop_client

namespace relay {

std::unique_ptr<LoopUpstreamClient> makeLoopUpstreamClient(UpstreamLimits limits, long loops,
                                                           ClientEnvironment environment) {
  return std::make_unique<loop_client::Client>(limits, loops, std::move(environment));
}

}  // namespace relay

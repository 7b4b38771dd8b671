#include "admin/admin_routes.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/exposition.hpp"
#include "http/drain_state.hpp"
#include "http/replies.hpp"

namespace admin {
namespace {

namespace asio = boost::asio;

// Reading /proc, where an older kernel lists every descriptor to count them
// (slow with many connections open), and composing the text run on a thread of
// their own, started at the first scrape: a scrape holds up no event loop.
asio::thread_pool& scrapeThread() {
  static asio::thread_pool* const pool = new asio::thread_pool(1);  // never joined: it may be busy at exit
  return *pool;
}

asio::awaitable<std::string> composeExposition(relay::UpstreamLimits limits) {
  co_return expositionText(liveFigures(limits));
}

}  // namespace

boost::asio::awaitable<void> metricsHandler(http::Request&, http::ResponseWriter& w,
                                            const relay::UpstreamLimits& limits) {
  const std::string text =
      co_await asio::co_spawn(scrapeThread(), composeExposition(limits), asio::use_awaitable);
  w.header().set("Content-Type", std::string(kExpositionType));
  w.header().set("Cache-Control", "no-store");
  w.write(text);
}

boost::asio::awaitable<void> readyHandler(http::Request&, http::ResponseWriter& w) {
  if (http::draining()) {
    http::errorReply(w, "draining", 503);
    co_return;
  }
  w.write("OK\n");
}

http::Router routes(relay::UpstreamLimits limits) {
  http::Router router;
  router.handle("/metrics", [limits](http::Request& r, http::ResponseWriter& w) {
    return metricsHandler(r, w, limits);
  });
  router.handle("/ready", readyHandler);
  router.handle("/healthcheck", http::healthcheckHandler);
  return router;
}

}  // namespace admin

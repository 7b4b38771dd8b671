#include "admin/admin_routes.hpp"

#include "admin/exposition.hpp"
#include "http/drain_state.hpp"
#include "http/replies.hpp"

namespace admin {

boost::asio::awaitable<void> metricsHandler(http::Request&, http::ResponseWriter& w) {
  w.header().set("Content-Type", std::string(kExpositionType));
  w.header().set("Cache-Control", "no-store");
  w.write(expositionText(liveFigures()));
  co_return;
}

boost::asio::awaitable<void> readyHandler(http::Request&, http::ResponseWriter& w) {
  if (http::draining()) {
    http::ErrorReply(w, "draining", 503);
    co_return;
  }
  w.write("OK\n");
}

http::Router routes() {
  http::Router router;
  router.handle("/metrics", metricsHandler);
  router.handle("/ready", readyHandler);
  router.handle("/healthcheck", http::healthcheckHandler);
  return router;
}

}  // namespace admin

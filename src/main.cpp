// The start-up sequence.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "admin/admin_routes.hpp"
#include "http/inherited_sockets.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "metrics/counters.hpp"
#include "relay/handlers.hpp"
#include "relay/upstream/upstream_client.hpp"
#include "settings/operating.hpp"
#include "settings/settings.hpp"

namespace {

// Each connection holds a descriptor; the usual soft limit of 1024 would cap the
// server far below what it can serve. Staying at the soft limit is no reason not to run.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// glibc raises its mmap threshold after every large free and then keeps large
// freed blocks on the heap; with fixed thresholds a burst of big bodies or
// upstream replies is given back to the system once it is over.
void returnFreedMemory() {
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// The event loops, which also drive the upstream client, allocate from arenas of
// their own; after a burst of exchanges each keeps the pages it freed, which
// the fixed thresholds above do not return. Trimming every arena once the
// burst is over does.
void giveBackFreedMemory() { (void)::malloc_trim(0); }

}  // namespace

int main(int argc, char** argv) {
  // A peer that hung up is an error on that write, never a signal that ends the
  // relay; the logger still ends by SIGPIPE when its own output has no reader.
  std::signal(SIGPIPE, SIG_IGN);
  const settings::Settings s = settings::resolve(argc, argv);

  auto& log = logging::logger();
  log.setOutput(STDOUT_FILENO);
  log.setLayout(logging::Layout::configured);
  // Before any other entry, so that the fatal ones too take the chosen layout.
  if (settings::readLogFormat() == settings::OperatingSettings::LogFormat::json) log.setLayout(logging::Layout::json);
  const auto level = logging::parseLevel(s.logLevel);
  if (!level)
    log.fatalf("Unknown logging level %s. Choose between debug, info, warning or error.", s.logLevel);
  log.setLevel(*level);
  const settings::OperatingSettings operating = settings::readOperatingSettings();
  std::optional<relay::AllowedOrigins> allowedOrigins;
  if (operating.allowedOrigins) {
    relay::AllowedOriginsParse parsed = relay::parseAllowedOrigins(*operating.allowedOrigins);
    if (!parsed.error.empty()) log.fatalf("ALLOWED_ORIGINS: %s %q", parsed.error, parsed.entry);
    allowedOrigins = std::move(parsed.origins);
  }
  const relay::AllowedOrigins* allowed = allowedOrigins ? &*allowedOrigins : nullptr;
  std::optional<relay::StateSigner> stateSigner;
  if (operating.stateSecret) {
    const relay::StateSecretsParse parsed = relay::parseStateSecrets(*operating.stateSecret);
    if (!parsed.error.empty()) log.fatalf("STATE_SECRET: %s", parsed.error);
    stateSigner.emplace(parsed.secrets, operating.stateMaxAge);
    if (!stateSigner->problem().empty()) log.fatalf("STATE_SECRET: %s", stateSigner->problem());
  }
  const relay::StateSigner* signer = stateSigner ? &*stateSigner : nullptr;
  // A socket from the service manager is served in place of HTTP_PORT.
  const http::Inherited inherited = http::takeInheritedListener();
  if (!inherited.error.empty()) log.fatal(logging::Error{inherited.error});

  using metrics::Route;
  const auto pathOf = [](Route route) { return std::string(metrics::routeName(route)); };
  http::Router router;
  log.logf(logging::Level::info, "Starting Server on port %d\n",
           inherited.listener ? std::int64_t{inherited.listener->port} : s.httpPort);
  router.handle(pathOf(Route::healthcheck), http::healthcheckHandler);
  router.handle(pathOf(Route::auth), [&s, allowed, signer](http::Request& r, http::ResponseWriter& w) {
    return relay::authHandler(r, w, s.redirectURI, allowed, signer);
  });
  router.handle(pathOf(Route::redirect), [allowed, signer](http::Request& r, http::ResponseWriter& w) {
    return relay::redirectHandler(r, w, allowed, signer);
  });
  router.handle(pathOf(Route::token), relay::tokenHandler);

  raiseOpenFileLimit();
  returnFreedMemory();
  http::ServerOptions serving;
  serving.loops = http::defaultLoopCount();
  // After the descriptor limit is raised: the default bound is taken from it.
  relay::UpstreamLimits upstreamLimits;
  upstreamLimits.timeout = operating.upstreamTimeout;
  if (operating.upstreamMaxConnections)
    upstreamLimits.maxConnections = static_cast<long>(*operating.upstreamMaxConnections);
  upstreamLimits.maxInflight = operating.upstreamMaxInflight ? static_cast<long>(*operating.upstreamMaxInflight)
                                                             : relay::defaultMaxInflight(upstreamLimits.maxConnections);
  relay::setUpstreamLoops(serving.loops);
  relay::setUpstreamLimits(upstreamLimits);
  serving.host = operating.listenAddress;
  serving.shutdownGrace = operating.shutdownGrace;
  serving.afterBurst = giveBackFreedMemory;
  // The threshold does not change once serving: at warning or error no entry
  // would be written, and nothing is gathered for one.
  serving.accessLog = operating.accessLog && log.enabled(logging::Level::info);
  if (inherited.listener) {
    serving.inheritedListener = inherited.listener->fd;
    serving.inheritedIpv6 = inherited.listener->ipv6;
  }
  // The admin port serves metrics and readiness; without it nothing is counted.
  const http::Router adminRoutes = admin::routes(upstreamLimits);
  std::optional<http::SideListener> adminListener;
  if (operating.adminPort) {
    metrics::enable();
    adminListener = http::SideListener{operating.adminAddress, *operating.adminPort, &adminRoutes};
  }
  const std::string failure =
      http::listenAndServe(s.httpPort, router, std::move(serving), adminListener ? &*adminListener : nullptr);
  log.fatal(logging::Error{failure});
}

// The start-up sequence.
#include <unistd.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "relay/handlers.hpp"
#include "settings/settings.hpp"

int main(int argc, char** argv) {
  const settings::Settings s = settings::Resolve(argc, argv);

  auto& log = logging::logger();
  log.setOutput(STDOUT_FILENO);
  log.setLayout(logging::Layout::configured);
  const auto level = logging::ParseLevel(s.logLevel);
  if (!level)
    log.fatalf("Unknown logging level %s. Choose between debug, info, warning or error.", s.logLevel);
  log.setLevel(*level);

  http::Router router;
  log.logf(logging::Level::info, "Starting Server on port %d\n", s.httpPort);
  router.handle("/healthcheck", http::healthcheckHandler);
  router.handle("/auth", [&s](http::Request& r, http::ResponseWriter& w) {
    return relay::authHandler(r, w, s.redirectURI);
  });
  router.handle("/redirect", relay::redirectHandler);
  router.handle("/token", relay::tokenHandler);

  log.fatal(logging::Error{http::ListenAndServe(s.httpPort, router)});
}

#include <string>

#include "http/query.hpp"
#include "http/replies.hpp"
#include "logging/logger.hpp"
#include "relay/handlers.hpp"

namespace relay {
namespace {

// The caller origin is the base of the address and goes in as it is; only the
// values appended to it are escaped.
std::string callerAddress(std::string_view host, std::string_view code, std::string_view state,
                          std::string_view usagePointId) {
  std::string redir;
  redir.reserve(host.size() + 40 + 3 * (code.size() + state.size() + usagePointId.size()));
  redir.append(host).append("?code=");
  http::appendQueryEscaped(redir, code);
  redir.append("&state=");
  http::appendQueryEscaped(redir, state);
  redir.append("&usage_point_id=");
  http::appendQueryEscaped(redir, usagePointId);
  return redir;
}

}  // namespace

boost::asio::awaitable<void> redirectHandler(http::Request& r, http::ResponseWriter& w,
                                             const AllowedOrigins* allowed, const StateSigner* signer) {
  auto& log = logging::logger();
  log.log(logging::Level::debug, "New redirect request");

  const http::QueryValues values = http::parseQuery(r.rawQuery().value_or(std::string_view()));
  log.log(logging::Level::debug, values);

  const std::string_view code = http::firstValue(values, "code");
  std::string_view reqState = http::firstValue(values, "state");
  // A signed state is checked before anything is made of it, and read on
  // without its tag.
  if (refuseState(signer, reqState, w)) co_return;

  // The composite state is "<caller state>-<caller origin>"; the caller state
  // holds no "-", the origin may hold any number.
  const std::size_t splitIndex = reqState.find('-');
  if (splitIndex == std::string_view::npos) {
    // Without an origin there is nowhere to send the browser: say so to it
    // instead of redirecting into the relay's own address space.
    log.log(logging::Level::warning, "No host found");
    http::errorReply(w, "Bad Request", 400);
    co_return;
  }
  const std::string_view state = reqState.substr(0, splitIndex);
  const std::string_view host = reqState.substr(splitIndex + 1);
  if (refuseCallerOrigin(allowed, host, metrics::Route::redirect, w)) co_return;

  const std::string redir =
      callerAddress(host, code, state, http::firstValue(values, "usage_point_id"));
  log.log(logging::Level::debug, "Redirect to -", redir);

  http::redirectReply(r, w, redir, 302);
  co_return;
}

}  // namespace relay

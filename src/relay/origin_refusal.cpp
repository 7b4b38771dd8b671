/*
 * Turns away a caller origin that is off the list; a true result means the reply is written and
 * the handler must stop.
 */
#include "http/replies.hpp"
#include "logging/logger.hpp"
#include "relay/handlers.hpp"

namespace relay {

bool refuseCallerOrigin(const AllowedOrigins* allowed, std::string_view origin, metrics::Route route,
                        http::ResponseWriter& w) {
  // Without a list even an empty origin passes.
  if (!allowed || originAllowed(*allowed, origin)) return false;
  metrics::countOriginRefusal(route);
  logging::logger().logf(logging::Level::error, "Caller origin not allowed: %q", origin);
  http::errorReply(w, "Bad Request", 400);
  return true;
}

}  // namespace relay

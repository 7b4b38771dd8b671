/*
 * Decides whether a handler may go on with a state; after true the reply is already written.
 */
#include "http/replies.hpp"
#include "logging/logger.hpp"
#include "metrics/counters.hpp"
#include "relay/handlers.hpp"

namespace relay {

bool refuseState(const StateSigner* signer, std::string_view& state, http::ResponseWriter& w) {
  if (!signer) return false;
  const VerifiedState verified = signer->verify(state, WallClock::now());
  auto& log = logging::logger();
  switch (verified.check) {
    case StateCheck::valid:
      // Still a view into the same characters, starting after the 29-character tag; the refusals
      // below log the state with its tag.
      state = verified.state;
      return false;
    case StateCheck::expired:
      log.logf(logging::Level::error, "State expired: %q", state);
      metrics::countStateRefusal(metrics::StateRefusal::expired);
      break;
    case StateCheck::notIssued:
      log.logf(logging::Level::error, "State not issued by this relay: %q", state);
      metrics::countStateRefusal(metrics::StateRefusal::notIssued);
      break;
  }
  // Both refusals get the same reply; only log and count tell them apart.
  http::errorReply(w, "Bad Request", 400);
  return true;
}

}  // namespace relay

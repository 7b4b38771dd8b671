/*
 * Maps the kind of a failed exchange to its metrics outcome, one to one except that none and other
 * share Outcome::other.
 */
#include "relay/exchange_metrics.hpp"

namespace relay {

metrics::Outcome failureOutcome(FailureKind kind) {
  using metrics::Outcome;
  switch (kind) {
    case FailureKind::connect: return Outcome::connect;
    case FailureKind::tls: return Outcome::tls;
    case FailureKind::timeout: return Outcome::timeout;
    case FailureKind::tooLarge: return Outcome::tooLarge;
    case FailureKind::rejected: return Outcome::rejected;
    case FailureKind::queued: return Outcome::queued;
    case FailureKind::none:
    case FailureKind::other: return Outcome::other;
  }
  // Reached only by a value that no case names.
  return Outcome::other;
}

}  // namespace relay

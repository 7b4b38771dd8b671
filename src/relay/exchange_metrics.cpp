#include "relay/exchange_metrics.hpp"

namespace relay {

metrics::Outcome exchangeOutcome(const ExchangeResult& result, int replyStatus) {
  using metrics::Outcome;
  if (result.failed) {
    switch (result.kind) {
      case FailureKind::connect: return Outcome::connect;
      case FailureKind::tls: return Outcome::tls;
      case FailureKind::timeout: return Outcome::timeout;
      case FailureKind::tooLarge: return Outcome::tooLarge;
      case FailureKind::rejected: return Outcome::rejected;
      case FailureKind::none:
      case FailureKind::other: return Outcome::other;
    }
    return Outcome::other;
  }
  if (result.status < 100 || result.status > 999) return Outcome::other;
  if (result.status >= 200 && result.status <= 299 && replyStatus == 500) return Outcome::json;
  return Outcome::status;
}

}  // namespace relay

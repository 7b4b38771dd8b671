// How a token exchange goes into the metrics.
#pragma once

#include "metrics/counters.hpp"
#include "relay/upstream/upstream_client.hpp"

namespace relay {

// The outcome of an exchange, given the status the caller was answered with:
// a 2xx reply answered 500 is one whose body was not a token record.
metrics::Outcome exchangeOutcome(const ExchangeResult& result, int replyStatus);

inline void countExchange(const ExchangeResult& result, int replyStatus, metrics::Clock::time_point since) {
  if (metrics::enabled()) metrics::countExchange(exchangeOutcome(result, replyStatus), result.status, since);
}

}  // namespace relay

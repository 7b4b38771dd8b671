// How a token exchange goes into the metrics.
#pragma once

#include "metrics/counters.hpp"
#include "relay/upstream/upstream_client.hpp"

namespace relay {

// The outcome under which an exchange that failed for `kind` is counted.
metrics::Outcome failureOutcome(FailureKind kind);

}  // namespace relay

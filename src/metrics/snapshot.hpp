// The counts of every thread, summed: what a scrape reads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "metrics/counters.hpp"

namespace metrics {

// Upper bounds of the duration buckets, in seconds; a last bucket (+Inf) takes the rest.
inline constexpr std::array<double, 18> kBucketBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
    0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};

struct HistogramCounts {
  std::array<std::uint64_t, kBucketBounds.size() + 1> buckets{};  // not cumulative; the last is +Inf
  std::uint64_t sumNanoseconds = 0;
  std::uint64_t count() const;
};

struct RequestCount {
  Route route;
  int status;  // 0: a status beyond the ones a thread keeps apart (counted as "other")
  std::uint64_t count;
};

struct ExchangeCount {
  Outcome outcome;
  int status;  // with Outcome::status
  std::uint64_t count;
};

struct Snapshot {
  std::vector<RequestCount> requests;          // by route, then status
  std::array<HistogramCounts, kRoutes> requestDurations{};
  std::vector<ExchangeCount> exchanges;        // by outcome, then status
  HistogramCounts exchangeDurations;
  std::int64_t connectionsOpen = 0;
  std::int64_t connectionsBusy = 0;
  std::int64_t connectionsParked = 0;
  std::uint64_t logWriteFailures = 0;
  std::uint64_t acceptRetries = 0;
  std::array<std::uint64_t, kStateRefusals> stateRefusals{};  // by StateRefusal
};

// Sums the blocks of every thread that has counted. Safe on any thread while
// the others count; each figure is read whole, the figures not all at one instant.
Snapshot snapshot();

}  // namespace metrics

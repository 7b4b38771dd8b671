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

// Every series a scrape reports from the start, at 0 until counted, so that a
// rate over a window that begins before the first event sees that event: the
// statuses each route answers with on its own, and every way an exchange ends.
struct RequestKey {
  Route route;
  int status;
};
inline constexpr RequestKey kRequestsFromStart[] = {
    {Route::healthcheck, 200}, {Route::auth, 302},  {Route::auth, 400},  {Route::redirect, 302},
    {Route::redirect, 400},    {Route::token, 200}, {Route::token, 400}, {Route::token, 401},
    {Route::token, 413},       {Route::token, 500}, {Route::token, 502}, {Route::token, 503},
    {Route::token, 504},       {Route::other, 200}, {Route::other, 301}, {Route::other, 400},
    {Route::other, 404},       {Route::other, 431}, {Route::other, 501}};
struct ExchangeKey {
  Outcome outcome;
  int status;  // with Outcome::status
};
inline constexpr ExchangeKey kExchangesFromStart[] = {
    {Outcome::status, 200}, {Outcome::status, 400}, {Outcome::status, 401}, {Outcome::connect, 0},
    {Outcome::tls, 0},      {Outcome::timeout, 0},  {Outcome::tooLarge, 0}, {Outcome::json, 0},
    {Outcome::rejected, 0}, {Outcome::queued, 0},   {Outcome::other, 0}};

struct Snapshot {
  std::vector<RequestCount> requests;          // by route, then status; those of kRequestsFromStart always
  std::array<HistogramCounts, kRoutes> requestDurations{};
  std::vector<ExchangeCount> exchanges;        // by outcome, then status; those of kExchangesFromStart always
  HistogramCounts exchangeDurations;
  std::int64_t connectionsOpen = 0;
  std::int64_t connectionsBusy = 0;
  std::int64_t connectionsParked = 0;
  std::array<std::uint64_t, kRoutes> originRefusals{};  // by route
  std::uint64_t logWriteFailures = 0;
  std::uint64_t acceptRetries = 0;
  std::array<std::uint64_t, kStateRefusals> stateRefusals{};  // by StateRefusal
};

// Sums the blocks of every thread that has counted. Safe on any thread while
// the others count; each figure is read whole, the figures not all at one instant.
Snapshot snapshot();

}  // namespace metrics

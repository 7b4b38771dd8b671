// The per-thread counters: what a scrape sums, across threads that come and go,
// while others count.
#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "metrics/snapshot.hpp"

namespace metrics {
namespace {

using namespace std::chrono_literals;

std::uint64_t requestsOf(const Snapshot& s, Route route, int status) {
  for (const auto& r : s.requests)
    if (r.route == route && r.status == status) return r.count;
  return 0;
}

std::uint64_t exchangesOf(const Snapshot& s, Outcome outcome, int status) {
  for (const auto& e : s.exchanges)
    if (e.outcome == outcome && e.status == status) return e.count;
  return 0;
}

bool listed(const Snapshot& s, Route route, int status) {
  for (const auto& r : s.requests)
    if (r.route == route && r.status == status) return true;
  return false;
}

bool listed(const Snapshot& s, Outcome outcome, int status) {
  for (const auto& e : s.exchanges)
    if (e.outcome == outcome && e.status == status) return true;
  return false;
}

// First in the file: a test binary starts with counting off.
TEST(MetricsCounters, NothingIsCountedBeforeEnable) {
  countRequest(Route::auth, 302, started());
  countExchange(Outcome::status, 200, started());
  { const OpenConnection open; }
  countLogWriteFailure();
  countOriginRefusal(Route::auth);
  const Snapshot s = snapshot();
  for (const auto& r : s.requests) EXPECT_EQ(r.count, 0u);
  for (const auto& e : s.exchanges) EXPECT_EQ(e.count, 0u);
  EXPECT_EQ(s.originRefusals[static_cast<std::size_t>(Route::auth)], 0u);
  EXPECT_EQ(s.logWriteFailures, 0u);
  EXPECT_EQ(started(), Clock::time_point{});  // no clock read while off
}

// A rate over a window that begins before the first event sees it only when its
// series was there, at 0, before: each route's own statuses and every outcome are.
TEST(MetricsCounters, SeriesThereAtZeroFromTheStart) {
  const Snapshot s = snapshot();  // counting is still off: nothing counted yet
  const std::pair<Route, int> requests[] = {{Route::healthcheck, 200}, {Route::auth, 302},  {Route::auth, 400},
                                            {Route::redirect, 302},    {Route::redirect, 400}, {Route::token, 200},
                                            {Route::token, 502},       {Route::token, 503},  {Route::token, 504},
                                            {Route::other, 404},       {Route::other, 301}};
  for (const auto& [route, status] : requests) EXPECT_TRUE(listed(s, route, status)) << status;
  for (std::size_t o = 1; o < kOutcomes; ++o) EXPECT_TRUE(listed(s, static_cast<Outcome>(o), 0)) << o;
  EXPECT_TRUE(listed(s, Outcome::status, 200));
}

TEST(MetricsCounters, RoutesAreTheFourExactPaths) {
  const std::pair<std::string_view, Route> cases[] = {
      {"/healthcheck", Route::healthcheck}, {"/auth", Route::auth},   {"/redirect", Route::redirect},
      {"/token", Route::token},             {"/auth/", Route::other}, {"/Auth", Route::other},
      {"/token/x", Route::other},           {"/", Route::other},      {"", Route::other},
  };
  for (const auto& [path, route] : cases) EXPECT_EQ(routeOf(path), route) << path;
}

// Every thread's counts arrive, also those of threads that ended (whose block
// the next thread takes over), while a scrape reads concurrently.
TEST(Concurrency, MetricsCountsOfEveryThreadAreSummed) {
  enable();
  const Snapshot before = snapshot();
  constexpr int kThreads = 8, kEach = 5000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) (void)snapshot();
  });
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) {
          countRequest(Route::token, 200, started());
          countExchange(Outcome::status, 200, started());
        }
        countExchange(Outcome::timeout, 0, started());
        countAcceptRetry();
        countOriginRefusal(Route::redirect);
        countStateRefusal(StateRefusal::expired);
      });
    for (auto& t : threads) t.join();
  }
  done = true;
  scraper.join();
  const Snapshot after = snapshot();
  const std::uint64_t n = 2u * kThreads * kEach;
  EXPECT_EQ(requestsOf(after, Route::token, 200) - requestsOf(before, Route::token, 200), n);
  EXPECT_EQ(exchangesOf(after, Outcome::status, 200) - exchangesOf(before, Outcome::status, 200), n);
  EXPECT_EQ(exchangesOf(after, Outcome::timeout, 0) - exchangesOf(before, Outcome::timeout, 0), 2u * kThreads);
  EXPECT_EQ(after.acceptRetries - before.acceptRetries, 2u * kThreads);
  const auto redirectIndex = static_cast<std::size_t>(Route::redirect);
  EXPECT_EQ(after.originRefusals[redirectIndex] - before.originRefusals[redirectIndex], 2u * kThreads);
  EXPECT_EQ(after.stateRefusals[1] - before.stateRefusals[1], 2u * kThreads);
  const auto tokenIndex = static_cast<std::size_t>(Route::token);
  EXPECT_EQ(after.requestDurations[tokenIndex].count() - before.requestDurations[tokenIndex].count(), n);
}

// A thread keeps a bounded number of (route, status) pairs apart; the rest
// still count, under status 0 ("other") of their route.
TEST(MetricsCounters, StatusesBeyondTheTableStillCount) {
  enable();
  const auto tokenTotal = [](const Snapshot& s) {
    std::uint64_t n = 0;
    for (const auto& r : s.requests)
      if (r.route == Route::token) n += r.count;
    return n;
  };
  const Snapshot before = snapshot();
  std::thread([] {
    for (int status = 100; status < 200; ++status) countRequest(Route::token, status, started());
  }).join();
  const Snapshot after = snapshot();
  EXPECT_EQ(tokenTotal(after) - tokenTotal(before), 100u);
  EXPECT_GT(requestsOf(after, Route::token, 0), requestsOf(before, Route::token, 0));
  EXPECT_EQ(requestsOf(after, Route::token, 100) - requestsOf(before, Route::token, 100), 1u);
}

TEST(MetricsCounters, DurationsFallInTheirBuckets) {
  enable();
  const HistogramCounts before = snapshot().exchangeDurations;
  const auto now = Clock::now();
  std::thread([now] {
    countExchange(Outcome::status, 200, now + 1h);   // a clock that went back: 0 s
    countExchange(Outcome::status, 200, now - 2s);   // 2 s and a little: le="2.5"
    countExchange(Outcome::status, 200, now - 90s);  // beyond the last bound: +Inf
  }).join();
  HistogramCounts h = snapshot().exchangeDurations;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) h.buckets[i] -= before.buckets[i];
  h.sumNanoseconds -= before.sumNanoseconds;
  const auto bucketOf = [](double bound) {
    for (std::size_t i = 0; i < kBucketBounds.size(); ++i)
      if (kBucketBounds[i] == bound) return i;
    return kBucketBounds.size();
  };
  EXPECT_EQ(h.buckets[0], 1u);
  EXPECT_EQ(h.buckets[bucketOf(2.5)], 1u);
  EXPECT_EQ(h.buckets[kBucketBounds.size()], 1u);
  EXPECT_EQ(h.count(), 3u);
  EXPECT_GE(h.sumNanoseconds, 92'000'000'000u);
  EXPECT_LT(h.sumNanoseconds, 95'000'000'000u);
}

TEST(MetricsCounters, ConnectionsOpenBusyAndParked) {
  enable();
  const auto figures = [] {
    const Snapshot s = snapshot();
    return std::array<std::int64_t, 3>{s.connectionsOpen, s.connectionsBusy, s.connectionsParked};
  };
  const auto base = figures();
  {
    std::optional<OpenConnection> a, b, c;
    a.emplace();
    b.emplace();
    c.emplace();
    const BusyConnection busy;
    auto now = figures();
    EXPECT_EQ(now[0] - base[0], 3);
    EXPECT_EQ(now[1] - base[1], 1);
    EXPECT_EQ(now[2] - base[2], 2);
    // Opened on one thread, closed on another, as a connection handed to another loop is.
    std::thread([&] { b.reset(); }).join();
    now = figures();
    EXPECT_EQ(now[0] - base[0], 2);
    EXPECT_EQ(now[2] - base[2], 1);
  }
  EXPECT_EQ(figures(), base);
}

}  // namespace
}  // namespace metrics

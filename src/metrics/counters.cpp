/*
 * Counts requests, upstream exchanges, connections and refusals, and adds them up for a reader. A
 * counting call reaches its block through block(), which claims one from the registry on the
 * thread's first count and afterwards is a plain pointer read. Events with a status go to a small
 * keyed table, with a spill-over cell for when the table is full; durations go to histograms.
 * snapshot() walks the registry's blocks under its lock while their owners go on counting, so a
 * snapshot is not one exact instant. Totals only grow, and a block changes owner without being
 * reset.
 */
#include "metrics/counters.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "metrics/snapshot.hpp"

namespace metrics {
namespace {

using std::memory_order_acquire;
using std::memory_order_relaxed;
using std::memory_order_release;

// Written by its own thread only, read by a scrape on any thread: a load and a
// store instead of a read-modify-write, so an increment is a plain add.
class Cell {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.store(value_.load(memory_order_relaxed) + n, memory_order_relaxed); }
  std::uint64_t read() const noexcept { return value_.load(memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The bounds are turned from seconds into whole nanoseconds at compile time, so observe() compares
// integers only. Adding 0.5 makes the truncating cast round to nearest: 0.25 gives 250000000.
constexpr std::array<std::uint64_t, kBucketBounds.size()> boundsInNanoseconds() {
  std::array<std::uint64_t, kBucketBounds.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint64_t>(kBucketBounds[i] * 1e9 + 0.5);
  return out;
}
constexpr auto kBoundsNs = boundsInNanoseconds();

struct Histogram {
  void observe(Clock::time_point since) noexcept {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
    // Finds the first bound not below ns, so a duration equal to a bound belongs to that bound's
    // bucket. Above them all, i stops at kBoundsNs.size(), the index of the extra last bucket. The
    // bounds must ascend for this.
    std::size_t i = 0;
    while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;  // most fall in the first few
    buckets[i].add();
    sumNs.add(ns);
  }
  // Adds to what is already in out, so calling it for one block after another sums them. Each
  // bucket holds its own durations only, not those of the lower ones.
  void addTo(HistogramCounts& out) const {
    for (std::size_t i = 0; i < buckets.size(); ++i) out.buckets[i] += buckets[i].read();
    out.sumNanoseconds += sumNs.read();
  }

  std::array<Cell, kBucketBounds.size() + 1> buckets;
  Cell sumNs;
};

// Counts under small integer keys, at most kSlots of them per thread; the
// writer claims a slot by publishing its key, readers skip slots not yet claimed.
class KeyedCounts {
 public:
  static constexpr std::size_t kSlots = 64;

  // False when every slot holds another key.
  bool add(std::uint32_t key) noexcept {
    const std::uint32_t stored = key + 1;  // 0 marks a free slot
    // Linear probing from key % 64, wrapping at the end: key 3200 starts at slot 0, key 200 at
    // slot 8. Slots are never freed, so a key cannot sit beyond a free slot and the first free one
    // may be claimed.
    for (std::size_t n = 0, i = key % kSlots; n < kSlots; ++n, i = (i + 1) % kSlots) {
      Slot& s = slots_[i];
      const std::uint32_t k = s.key.load(memory_order_relaxed);
      // The release pairs with the acquire in forEach. The count is raised only afterwards, so a
      // reader may briefly see a new key with a count of 0.
      if (k == 0) s.key.store(stored, memory_order_release);
      else if (k != stored) continue;
      s.count.add();
      return true;
    }
    return false;
  }
  template <class F>
  void forEach(F f) const {
    for (const Slot& s : slots_)
      if (const std::uint32_t k = s.key.load(memory_order_acquire)) f(k - 1, s.count.read());
  }

 private:
  struct Slot {
    std::atomic<std::uint32_t> key{0};
    Cell count;
  };
  std::array<Slot, kSlots> slots_;
};

constexpr std::uint32_t kStatusSpan = 1000;  // keys: kind * 1000 + status

// Aligned so that no two threads write to one cache line.
struct alignas(64) ThreadBlock {
  KeyedCounts requests;  // route and status
  // Requests that found no free slot, by route; their status is not kept.
  std::array<Cell, kRoutes> requestsBeyond;
  std::array<Histogram, kRoutes> requestDurations;
  KeyedCounts exchanges;  // outcome and status
  Cell exchangesBeyond;
  Histogram exchangeDurations;
  // Beginnings and endings are counted apart because they may happen on different threads: one
  // block's closed can exceed its opened, and only the sums over all blocks give a gauge.
  Cell opened, closed, busyBegun, busyEnded, logWriteFailures, acceptRetries;
  std::array<Cell, kRoutes> originRefusals;
  std::array<Cell, kStateRefusals> stateRefusals;
};

// Blocks live as long as the process, so counts outlive their thread; the block
// of a thread that ended goes to the next thread that starts counting.
struct Registry {
  std::mutex lock;
  // Held by pointer, so a block stays where it is when the vector grows and tBlock remains valid.
  std::vector<std::unique_ptr<ThreadBlock>> blocks;
  std::vector<ThreadBlock*> free;
};

Registry& registry() {
  static Registry* const r = new Registry;  // never destroyed: threads may count while the process exits
  return *r;
}

thread_local ThreadBlock* tBlock = nullptr;

// Its destructor runs at thread exit and puts the block on the free list with its counts intact.
// Handing over under the lock lets the next owner see the last values stored, on which its own
// additions build.
struct BlockReturn {
  ~BlockReturn() {
    if (!tBlock) return;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.free.push_back(std::exchange(tBlock, nullptr));
  }
};

[[gnu::noinline]] ThreadBlock& claimBlock() {
  // Initialised when control first passes here, so only threads that claim a block have one to
  // give back.
  thread_local BlockReturn giveBack;
  (void)giveBack;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (!r.free.empty()) {
    tBlock = r.free.back();
    r.free.pop_back();
  } else {
    r.blocks.push_back(std::make_unique<ThreadBlock>());
    tBlock = r.blocks.back().get();
  }
  return *tBlock;
}

inline ThreadBlock& block() { return tBlock ? *tBlock : claimBlock(); }

// A status of 1000 or more would run into the next kind's keys: route 1 with status 1200 would
// read as route 2 with status 200. Such values are counted as status 0.
int clampStatus(int status) { return status >= 0 && status < static_cast<int>(kStatusSpan) ? status : 0; }

}  // namespace

void enable() { detail::countingOn = true; }

Route routeOf(std::string_view path) {
  for (const Route route : {Route::healthcheck, Route::auth, Route::redirect, Route::token})
    if (path == routeName(route)) return route;
  return Route::other;
}

void countRequest(Route route, int status, Clock::time_point since) {
  if (!enabled()) return;
  ThreadBlock& b = block();
  const auto r = static_cast<std::uint32_t>(route);
  // Token is route 3, so its 404 has the key 3404.
  if (!b.requests.add(r * kStatusSpan + static_cast<std::uint32_t>(clampStatus(status)))) b.requestsBeyond[r].add();
  b.requestDurations[r].observe(since);
}

std::string_view outcomeName(Outcome outcome) {
  static constexpr std::string_view kNames[kOutcomes] = {"",     "connect",  "tls",    "timeout", "too_large",
                                                         "json", "rejected", "queued", "other"};
  const auto index = static_cast<std::size_t>(outcome);
  return index < kOutcomes ? kNames[index] : kNames[kOutcomes - 1];
}

void countExchange(Outcome outcome, int status, Clock::time_point since) {
  if (!enabled()) return;
  ThreadBlock& b = block();
  const auto o = static_cast<std::uint32_t>(outcome);
  // A failure's status is dropped, so each kind of failure takes a single slot: timeout is always
  // key 3000.
  const auto s = outcome == Outcome::status ? static_cast<std::uint32_t>(clampStatus(status)) : 0;
  if (!b.exchanges.add(o * kStatusSpan + s)) b.exchangesBeyond.add();
  b.exchangeDurations.observe(since);
}

// Does not test enabled() itself; GaugeSpan does so before calling.
void detail::count(Gauge gauge) noexcept {
  ThreadBlock& b = block();
  switch (gauge) {
    case Gauge::opened: b.opened.add(); break;
    case Gauge::closed: b.closed.add(); break;
    case Gauge::busyBegun: b.busyBegun.add(); break;
    case Gauge::busyEnded: b.busyEnded.add(); break;
  }
}

void countOriginRefusal(Route route) noexcept {
  if (enabled()) block().originRefusals[static_cast<std::size_t>(route)].add();
}

void countLogWriteFailure() noexcept {
  if (enabled()) block().logWriteFailures.add();
}

void countStateRefusal(StateRefusal reason) noexcept {
  if (enabled()) block().stateRefusals[static_cast<std::size_t>(reason)].add();
}

void countAcceptRetry() noexcept {
  if (enabled()) block().acceptRetries.add();
}

std::uint64_t HistogramCounts::count() const {
  std::uint64_t n = 0;
  for (const std::uint64_t b : buckets) n += b;
  return n;
}

Snapshot snapshot() {
  Snapshot out;
  std::map<std::uint32_t, std::uint64_t> requests, exchanges;
  // Listed keys start at zero, so they are in the result even before their first event.
  for (const RequestKey k : kRequestsFromStart)
    requests[static_cast<std::uint32_t>(k.route) * kStatusSpan + static_cast<std::uint32_t>(k.status)] = 0;
  for (const ExchangeKey k : kExchangesFromStart)
    exchanges[static_cast<std::uint32_t>(k.outcome) * kStatusSpan + static_cast<std::uint32_t>(k.status)] = 0;
  std::array<std::uint64_t, kRoutes> beyond{};
  std::uint64_t exchangesBeyond = 0;
  std::uint64_t opened = 0, closed = 0, busyBegun = 0, busyEnded = 0;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (const auto& b : r.blocks) {
      b->requests.forEach([&](std::uint32_t key, std::uint64_t n) { requests[key] += n; });
      b->exchanges.forEach([&](std::uint32_t key, std::uint64_t n) { exchanges[key] += n; });
      for (std::size_t i = 0; i < kRoutes; ++i) {
        beyond[i] += b->requestsBeyond[i].read();
        b->requestDurations[i].addTo(out.requestDurations[i]);
        out.originRefusals[i] += b->originRefusals[i].read();
      }
      exchangesBeyond += b->exchangesBeyond.read();
      b->exchangeDurations.addTo(out.exchangeDurations);
      opened += b->opened.read();
      closed += b->closed.read();
      busyBegun += b->busyBegun.read();
      busyEnded += b->busyEnded.read();
      out.logWriteFailures += b->logWriteFailures.read();
      out.acceptRetries += b->acceptRetries.read();
      for (std::size_t i = 0; i < kStateRefusals; ++i) out.stateRefusals[i] += b->stateRefusals[i].read();
    }
  }
  // Requests beyond the table appear under their route with status 0, which keeps the route's
  // total complete.
  for (std::size_t i = 0; i < kRoutes; ++i)
    if (beyond[i]) requests[static_cast<std::uint32_t>(i) * kStatusSpan] += beyond[i];
  if (exchangesBeyond) exchanges[static_cast<std::uint32_t>(Outcome::other) * kStatusSpan] += exchangesBeyond;
  // The map is ordered by key, so entries come out by route, then status; 3404 splits back into 3
  // and 404.
  for (const auto& [key, n] : requests)
    out.requests.push_back({static_cast<Route>(key / kStatusSpan), static_cast<int>(key % kStatusSpan), n});
  for (const auto& [key, n] : exchanges)
    out.exchanges.push_back({static_cast<Outcome>(key / kStatusSpan), static_cast<int>(key % kStatusSpan), n});
  // The figures of different threads are read one after another: a connection
  // closed on one thread may be seen before its opening on another.
  const auto gauge = [](std::uint64_t begun, std::uint64_t ended) {
    // The unsigned difference wraps when more ends than beginnings were seen: 5 - 6 becomes -1
    // after the cast, and is shown as 0.
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(begun - ended));
  };
  out.connectionsOpen = gauge(opened, closed);
  // Capped at the open count so that parked cannot be negative: 3 open and 4 busy give 3 busy and
  // 0 parked.
  out.connectionsBusy = std::min(out.connectionsOpen, gauge(busyBegun, busyEnded));
  out.connectionsParked = out.connectionsOpen - out.connectionsBusy;
  return out;
}

}  // namespace metrics

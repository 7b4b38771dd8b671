// The process-wide upstream client and the bounds it keeps: the event-loop
// client of loop_client.hpp, made once before serving.
#include "relay/upstream/upstream_client.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>


#include "http/server.hpp"
#include "relay/upstream/loop_client.hpp"

namespace relay {
namespace {

// Descriptors the process holds besides connections: standard streams,
// listeners, each loop's reactor, the trust store's reader, libraries.
constexpr long kFixedDescriptors = 64;
// The default bound on exchanges in flight never passes this: each one costs
// its caller's connection and its exchange, together some tens of KiB, so
// 4,096 of them before a hanging upstream hold some 120 MiB. A token endpoint
// answering in a second serves that many exchanges a second.
constexpr long kMaxDefaultInflight = 4096;

UpstreamLimits& processLimits() {
  static UpstreamLimits limits;
  return limits;
}

std::atomic<long>& processLoops() {
  static std::atomic<long> loops{static_cast<long>(http::defaultLoopCount())};
  return loops;
}

std::atomic<LoopUpstreamClient*> processClient{nullptr};

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds::zero()) return std::to_string(d / seconds(1)) + "s";
  if (d % milliseconds(1) == nanoseconds::zero()) return std::to_string(d / milliseconds(1)) + "ms";
  if (d % microseconds(1) == nanoseconds::zero()) return std::to_string(d / microseconds(1)) + "us";
  return std::to_string(d.count()) + "ns";
}

}  // namespace

void setUpstreamLimits(UpstreamLimits limits) {
  processLimits() = limits;
  upstreamClient();  // reads its trust store from now on, in the background
}

void setUpstreamLoops(long loops) {
  processLoops().store(std::max(1L, loops), std::memory_order_relaxed);
  if (LoopUpstreamClient* client = processClient.load(std::memory_order_acquire)) client->setLoops(loops);
}

long defaultMaxInflight(long maxConnections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxDefaultInflight;
  const long descriptors = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 30));
  const long spare = descriptors - kFixedDescriptors - maxConnections;
  return std::clamp(spare / 2, 1L, kMaxDefaultInflight);
}

std::string timeoutFailure(std::chrono::nanoseconds limit) {
  return "exchange took longer than " + durationText(limit);
}

std::string queuedFailure(std::chrono::nanoseconds limit) {
  return "no upstream connection within " + durationText(limit);
}

UpstreamGauges upstreamGauges() {
  const LoopUpstreamClient* client = processClient.load(std::memory_order_acquire);
  return client != nullptr ? client->gauges() : UpstreamGauges{};
}

Upstream& upstreamClient() {
  static LoopUpstreamClient* client = [] {
    // Kept for the process: it is never destroyed, so there is no shutdown
    // path to get wrong; each loop's part goes with its loop.
    auto* c = makeLoopUpstreamClient(processLimits(), processLoops(), readClientEnvironment(processEnv)).release();
    processClient.store(c, std::memory_order_release);
    return c;
  }();
  return *client;
}

}  // namespace relay

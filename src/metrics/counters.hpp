// What the relay counts for its metrics, as the serving code reports it. Every
// count goes to a block of the calling thread's own, summed only when the
// metrics are read: counting takes no lock and touches no shared atomic.
// Counting is off until enable() is called, before serving begins; while it is
// off every call here returns at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace metrics {

namespace detail {
inline bool countingOn = false;  // written before the serving threads start, read-only afterwards
}

// Before any thread counts: from then on, every call below counts.
void enable();
inline bool enabled() noexcept { return detail::countingOn; }

// The routes requests are counted under; `other` for everything the route
// table answers itself (301, 404, "*") and for the server's own refusals.
enum class Route : std::uint8_t { healthcheck, auth, redirect, token, other };
inline constexpr std::size_t kRoutes = 5;

// Each route's path, in the order of Route, as the main port's route table
// serves it and as the metrics label it: the one place these names stand.
inline constexpr std::string_view kRouteNames[kRoutes] = {"/healthcheck", "/auth", "/redirect", "/token", "other"};
constexpr std::string_view routeName(Route route) { return kRouteNames[static_cast<std::size_t>(route)]; }

// The route a request path reaches: exact paths only, as the route table matches them.
Route routeOf(std::string_view path);

using Clock = std::chrono::steady_clock;

// When a request or an exchange begins, for its duration; no clock is read while counting is off.
inline Clock::time_point started() noexcept { return enabled() ? Clock::now() : Clock::time_point{}; }

// A request answered: its route, the status of its reply, the time from `since` to now.
void countRequest(Route route, int status, Clock::time_point since);

// How an upstream exchange ended: with a reply of some status, or failed for
// one of these reasons (`json`: a 2xx reply whose body was not a token record).
enum class Outcome : std::uint8_t { status, connect, tls, timeout, tooLarge, json, rejected, queued, other };
inline constexpr std::size_t kOutcomes = 9;

// How an outcome other than `status` is named wherever it is shown: "connect",
// "tls", "timeout", "too_large", "json", "rejected", "other"; empty for `status`,
// which is shown as its status code.
std::string_view outcomeName(Outcome outcome);

// An upstream exchange done: `status` counts only with Outcome::status.
void countExchange(Outcome outcome, int status, Clock::time_point since);

namespace detail {
enum class Gauge : std::uint8_t { opened, closed, busyBegun, busyEnded };
void count(Gauge gauge) noexcept;
}  // namespace detail

// Counts `begin` when made and `end` when destroyed, while counting is on.
template <detail::Gauge begin, detail::Gauge end>
class GaugeSpan {
 public:
  GaugeSpan() noexcept {
    if (enabled()) detail::count(begin);
  }
  ~GaugeSpan() {
    if (enabled()) detail::count(end);
  }
  GaugeSpan(const GaugeSpan&) = delete;
  GaugeSpan& operator=(const GaugeSpan&) = delete;
};

// A connection, counted as open for the life of this object.
using OpenConnection = GaugeSpan<detail::Gauge::opened, detail::Gauge::closed>;

// A connection counted as busy (serving, or waiting with its buffer) for the
// life of this object; an open connection that is not busy is parked.
using BusyConnection = GaugeSpan<detail::Gauge::busyBegun, detail::Gauge::busyEnded>;

// A caller origin off the allow-list, refused on `route` (auth or redirect).
void countOriginRefusal(Route route) noexcept;
// Why /redirect refused a state when states are signed.
enum class StateRefusal : std::uint8_t { notIssued, expired };
inline constexpr std::size_t kStateRefusals = 2;
void countStateRefusal(StateRefusal reason) noexcept;

void countLogWriteFailure() noexcept;
void countAcceptRetry() noexcept;

}  // namespace metrics

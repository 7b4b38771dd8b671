/*
 * Turns one set of figures into the Prometheus text that a scrape of the relay receives.
 * liveFigures reads the current figures into a ScrapeFigures, and expositionText hands its parts
 * to a fixed run of write functions. These append to one ExpositionWriter, whose text is taken at
 * the end. Reading and writing are kept apart: the write functions take their values from their
 * arguments, so a ScrapeFigures filled by hand can be rendered as well as a live one.
 */
#include "admin/exposition.hpp"

#include <chrono>
#include <string>

#include "admin/exposition_writer.hpp"
#include "http/drain_state.hpp"

namespace admin {
namespace {

using metrics::Outcome;


// Status 0 stands for a reply counted without a code of its own: 0 gives "other", 404 gives "404".
std::string statusLabel(int status) { return status == 0 ? "other" : std::to_string(status); }

// The status counts for Outcome::status alone. An exchange answered with 502 is labelled "502",
// while one that ended another way gets its outcome's name and its status is ignored.
std::string outcomeLabel(const metrics::ExchangeCount& e) {
  if (e.outcome == Outcome::status) return statusLabel(e.status);
  return std::string(metrics::outcomeName(e.outcome));
}

void writeRequests(ExpositionWriter& w, const metrics::Snapshot& c) {
  w.family("oauth_relay_http_requests_total", "counter",
           "Requests answered on the main port, by route and status code.");
  // A sample appears for each route and code pair in the snapshot, whereas the histograms below
  // cover every route by index, even one whose durations are still empty.
  for (const auto& r : c.requests)
    w.sample("oauth_relay_http_requests_total",
             {{"route", metrics::routeName(r.route)}, {"code", statusLabel(r.status)}}, r.count);
  w.family("oauth_relay_http_request_duration_seconds", "histogram",
           "Time from a request's head to its reply written, by route.");
  for (std::size_t i = 0; i < metrics::kRoutes; ++i)
    w.histogram("oauth_relay_http_request_duration_seconds", {{"route", metrics::kRouteNames[i]}}, c.requestDurations[i]);
}

// For a family with a single sample and no labels. A family with several labelled samples calls
// family once itself and then sample for each, because the format allows one header per family.
void writeOne(ExpositionWriter& w, std::string_view name, std::string_view type, std::string_view help,
              double value) {
  w.family(name, type, help);
  w.sample(name, {}, value);
}

void writeUpstream(ExpositionWriter& w, const metrics::Snapshot& c, const relay::UpstreamGauges& g,
                   const relay::UpstreamLimits& limits) {
  w.family("oauth_relay_upstream_exchanges_total", "counter",
           "Token exchanges with the upstream, by outcome: the reply's status code or why the exchange failed.");
  for (const auto& e : c.exchanges)
    w.sample("oauth_relay_upstream_exchanges_total", {{"outcome", outcomeLabel(e)}}, e.count);
  w.family("oauth_relay_upstream_exchange_duration_seconds", "histogram",
           "Time a token exchange with the upstream took.");
  w.histogram("oauth_relay_upstream_exchange_duration_seconds", {}, c.exchangeDurations);
  w.family("oauth_relay_upstream_exchanges_in_flight", "gauge", "Token exchanges waiting for the upstream.");
  w.sample("oauth_relay_upstream_exchanges_in_flight", {}, static_cast<double>(g.inFlight));
  w.family("oauth_relay_upstream_connections", "gauge", "Upstream connections open, by protocol.");
  w.sample("oauth_relay_upstream_connections", {{"protocol", "http1"}}, static_cast<double>(g.http1));
  w.sample("oauth_relay_upstream_connections", {{"protocol", "http2"}}, static_cast<double>(g.http2));
  writeOne(w, "oauth_relay_upstream_max_inflight", "gauge",
           "The bound on token exchanges in flight; past it an exchange is refused with 503 (0: none).",
           static_cast<double>(limits.maxInflight));
  writeOne(w, "oauth_relay_upstream_max_connections", "gauge",
           "The bound on connections to the upstream host in all event loops together.",
           static_cast<double>(limits.maxConnections));
  // Converting to a double count of seconds keeps fractions: a limit of 1500 ms is written as 1.5.
  writeOne(w, "oauth_relay_upstream_timeout_seconds", "gauge",
           "The time limit of a token exchange, waiting for a connection included (0: none).",
           std::chrono::duration<double>(limits.timeout).count());
}

void writeRefusals(ExpositionWriter& w, const metrics::Snapshot& c) {
  w.family("oauth_relay_origin_refusals_total", "counter",
           "Requests refused because their caller origin is not on ALLOWED_ORIGINS, by route.");
  // These two routes alone are reported, so another route that starts counting origin refusals
  // must be added to this list. The enum value indexes both kRouteNames and originRefusals, which
  // must therefore keep the enum's order.
  for (const metrics::Route route : {metrics::Route::auth, metrics::Route::redirect}) {
    const auto i = static_cast<std::size_t>(route);
    w.sample("oauth_relay_origin_refusals_total", {{"route", metrics::kRouteNames[i]}},
             static_cast<double>(c.originRefusals[i]));
  }
}

void writeStateRefusals(ExpositionWriter& w, const metrics::Snapshot& c) {
  // The order must match the indexes of stateRefusals. If kStateRefusals grows without a new name
  // here, this still compiles and the extra reason gets an empty label.
  constexpr std::string_view kReasons[metrics::kStateRefusals] = {"not_issued", "expired"};
  w.family("oauth_relay_state_refusals_total", "counter",
           "States /redirect refused when states are signed, by reason: not issued by this relay, or expired.");
  for (std::size_t i = 0; i < metrics::kStateRefusals; ++i)
    w.sample("oauth_relay_state_refusals_total", {{"reason", kReasons[i]}}, static_cast<double>(c.stateRefusals[i]));
}

void writeServer(ExpositionWriter& w, const metrics::Snapshot& c, bool draining) {
  writeOne(w, "oauth_relay_draining", "gauge", "1 once the relay has begun to drain (SIGTERM), 0 while it serves.",
           draining ? 1.0 : 0.0);
  writeOne(w, "oauth_relay_http_connections_open", "gauge", "Client connections open.",
           static_cast<double>(c.connectionsOpen));
  writeOne(w, "oauth_relay_http_connections_busy", "gauge",
           "Open connections serving a request or holding their buffer.", static_cast<double>(c.connectionsBusy));
  writeOne(w, "oauth_relay_http_connections_parked", "gauge",
           "Open connections waiting idle for their next request.", static_cast<double>(c.connectionsParked));
  writeOne(w, "oauth_relay_http_accept_retries_total", "counter",
           "Temporary failures to accept a connection, each retried after a delay.",
           static_cast<double>(c.acceptRetries));
  writeOne(w, "oauth_relay_log_write_failures_total", "counter", "Log lines that could not be written.",
           static_cast<double>(c.logWriteFailures));
}

// The process_ names have no relay prefix because they are the conventional Prometheus ones, which
// common dashboards look for.
void writeProcess(ExpositionWriter& w, const ProcessStats& p, const BuildInfo& b) {
  w.family("oauth_relay_build_info", "gauge", "The relay's version and source revision.");
  // The value is a constant 1; the information is in the labels.
  w.sample("oauth_relay_build_info", {{"version", b.version}, {"revision", b.revision}}, 1.0);
  writeOne(w, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           p.cpuSeconds);
  writeOne(w, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
  writeOne(w, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
  writeOne(w, "process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  writeOne(w, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  writeOne(w, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           p.startTimeSeconds);
}

}  // namespace

BuildInfo buildInfo() { return {OAUTH_RELAY_VERSION, OAUTH_RELAY_REVISION}; }

// The order of the calls is the order of the families in the text. A family's lines must stay
// together, so no name may be written by two of these functions.
std::string expositionText(const ScrapeFigures& f) {
  ExpositionWriter w;
  writeRequests(w, f.counts);
  writeUpstream(w, f.counts, f.upstream, f.upstreamLimits);
  writeRefusals(w, f.counts);
  writeStateRefusals(w, f.counts);
  writeServer(w, f.counts, f.draining);
  writeProcess(w, f.process, f.build);
  return w.take();
}

// The braces fill the members by position, so the order must follow ScrapeFigures. The calls run
// from left to right, not at one instant, so a gauge may already reflect an exchange that the
// counts before it miss.
ScrapeFigures liveFigures(const relay::UpstreamLimits& limits) {
  return {metrics::snapshot(), relay::upstreamGauges(), limits, http::draining(), readProcessStats(), buildInfo()};
}

}  // namespace admin

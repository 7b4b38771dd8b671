#include "admin/exposition.hpp"

#include <string>

#include "admin/exposition_writer.hpp"

namespace admin {
namespace {

using metrics::Outcome;

constexpr std::string_view kRouteLabels[metrics::kRoutes] = {"/healthcheck", "/auth", "/redirect", "/token",
                                                             "other"};
constexpr std::string_view kOutcomeLabels[metrics::kOutcomes] = {
    "", "connect", "tls", "timeout", "too_large", "json", "rejected", "queued", "other"};

std::string statusLabel(int status) { return status == 0 ? "other" : std::to_string(status); }

std::string outcomeLabel(const metrics::ExchangeCount& e) {
  if (e.outcome == Outcome::status) return statusLabel(e.status);
  return std::string(kOutcomeLabels[static_cast<std::size_t>(e.outcome)]);
}

void writeRequests(ExpositionWriter& w, const metrics::Snapshot& c) {
  w.family("oauth_relay_http_requests_total", "counter",
           "Requests answered on the main port, by route and status code.");
  for (const auto& r : c.requests)
    w.sample("oauth_relay_http_requests_total",
             {{"route", kRouteLabels[static_cast<std::size_t>(r.route)]}, {"code", statusLabel(r.status)}}, r.count);
  w.family("oauth_relay_http_request_duration_seconds", "histogram",
           "Time from a request's head to its reply written, by route.");
  for (std::size_t i = 0; i < metrics::kRoutes; ++i)
    w.histogram("oauth_relay_http_request_duration_seconds", {{"route", kRouteLabels[i]}}, c.requestDurations[i]);
}

void writeUpstream(ExpositionWriter& w, const metrics::Snapshot& c, const relay::UpstreamGauges& g) {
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
}

void writeServer(ExpositionWriter& w, const metrics::Snapshot& c) {
  const auto one = [&w](std::string_view name, std::string_view type, std::string_view help, double value) {
    w.family(name, type, help);
    w.sample(name, {}, value);
  };
  one("oauth_relay_http_connections_open", "gauge", "Client connections open.",
      static_cast<double>(c.connectionsOpen));
  one("oauth_relay_http_connections_busy", "gauge", "Open connections serving a request or holding their buffer.",
      static_cast<double>(c.connectionsBusy));
  one("oauth_relay_http_connections_parked", "gauge", "Open connections waiting idle for their next request.",
      static_cast<double>(c.connectionsParked));
  one("oauth_relay_http_accept_retries_total", "counter",
      "Temporary failures to accept a connection, each retried after a delay.", static_cast<double>(c.acceptRetries));
  one("oauth_relay_log_write_failures_total", "counter", "Log lines that could not be written.",
      static_cast<double>(c.logWriteFailures));
}

void writeProcess(ExpositionWriter& w, const ProcessStats& p, const BuildInfo& b) {
  w.family("oauth_relay_build_info", "gauge", "The relay's version and source revision.");
  w.sample("oauth_relay_build_info", {{"version", b.version}, {"revision", b.revision}}, 1.0);
  const auto one = [&w](std::string_view name, std::string_view type, std::string_view help, double value) {
    w.family(name, type, help);
    w.sample(name, {}, value);
  };
  one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.cpuSeconds);
  one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
  one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
  one("process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  one("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
      p.startTimeSeconds);
}

}  // namespace

BuildInfo buildInfo() { return {OAUTH_RELAY_VERSION, OAUTH_RELAY_REVISION}; }

std::string expositionText(const ScrapeFigures& f) {
  ExpositionWriter w;
  writeRequests(w, f.counts);
  writeUpstream(w, f.counts, f.upstream);
  writeServer(w, f.counts);
  writeProcess(w, f.process, f.build);
  return w.take();
}

ScrapeFigures liveFigures() {
  return {metrics::snapshot(), relay::upstreamGauges(), readProcessStats(), buildInfo()};
}

}  // namespace admin

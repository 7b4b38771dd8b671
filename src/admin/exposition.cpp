#include "admin/exposition.hpp"

#include <limits>
#include <sstream>
#include <utility>

#include <prometheus/text_serializer.h>

namespace admin {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr std::string_view kRouteLabels[metrics::kRoutes] = {"/healthcheck", "/auth", "/redirect", "/token",
                                                             "other"};
constexpr std::string_view kOutcomeLabels[metrics::kOutcomes] = {"",     "connect",  "tls",   "timeout",
                                                                 "too_large", "json", "rejected", "other"};

std::string_view routeLabel(metrics::Route r) { return kRouteLabels[static_cast<std::size_t>(r)]; }

std::string statusLabel(int status) { return status == 0 ? "other" : std::to_string(status); }

std::string outcomeLabel(const metrics::ExchangeCount& e) {
  if (e.outcome == metrics::Outcome::status) return statusLabel(e.status);
  return std::string(kOutcomeLabels[static_cast<std::size_t>(e.outcome)]);
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  return m;
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f = family(std::move(name), std::move(help), type);
  f.metric.push_back(sample(value, type));
  return f;
}

ClientMetric histogram(const metrics::HistogramCounts& h, std::vector<ClientMetric::Label> labels) {
  ClientMetric m;
  m.label = std::move(labels);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    const double bound =
        i < metrics::kBucketBounds.size() ? metrics::kBucketBounds[i] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back({cumulative, bound});
  }
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = static_cast<double>(h.sumNanoseconds) / 1e9;
  return m;
}

void addRequestFamilies(std::vector<MetricFamily>& out, const metrics::Snapshot& c) {
  MetricFamily requests = family("oauth_relay_http_requests_total",
                                 "Requests answered on the main port, by route and status code.", MetricType::Counter);
  for (const auto& r : c.requests)
    requests.metric.push_back(sample(static_cast<double>(r.count), MetricType::Counter,
                                     {{"route", std::string(routeLabel(r.route))}, {"code", statusLabel(r.status)}}));
  out.push_back(std::move(requests));

  MetricFamily durations = family("oauth_relay_http_request_duration_seconds",
                                  "Time from a request's head to its reply written, by route.", MetricType::Histogram);
  for (std::size_t i = 0; i < metrics::kRoutes; ++i)
    durations.metric.push_back(histogram(c.requestDurations[i], {{"route", std::string(kRouteLabels[i])}}));
  out.push_back(std::move(durations));
}

void addUpstreamFamilies(std::vector<MetricFamily>& out, const metrics::Snapshot& c, const relay::UpstreamGauges& g) {
  MetricFamily exchanges = family("oauth_relay_upstream_exchanges_total",
                                  "Token exchanges with the upstream, by outcome: the reply's status code or why "
                                  "the exchange failed.",
                                  MetricType::Counter);
  for (const auto& e : c.exchanges)
    exchanges.metric.push_back(sample(static_cast<double>(e.count), MetricType::Counter, {{"outcome", outcomeLabel(e)}}));
  out.push_back(std::move(exchanges));

  MetricFamily durations = family("oauth_relay_upstream_exchange_duration_seconds",
                                  "Time a token exchange with the upstream took.", MetricType::Histogram);
  durations.metric.push_back(histogram(c.exchangeDurations, {}));
  out.push_back(std::move(durations));

  out.push_back(single("oauth_relay_upstream_exchanges_in_flight", "Token exchanges waiting for the upstream.",
                       MetricType::Gauge, static_cast<double>(g.inFlight)));
  MetricFamily connections = family("oauth_relay_upstream_connections", "Upstream connections open, by protocol.",
                                    MetricType::Gauge);
  connections.metric.push_back(sample(static_cast<double>(g.http1), MetricType::Gauge, {{"protocol", "http1"}}));
  connections.metric.push_back(sample(static_cast<double>(g.http2), MetricType::Gauge, {{"protocol", "http2"}}));
  out.push_back(std::move(connections));
}

void addServerFamilies(std::vector<MetricFamily>& out, const metrics::Snapshot& c) {
  const auto gauge = [&](const char* name, const char* help, std::int64_t value) {
    out.push_back(single(name, help, MetricType::Gauge, static_cast<double>(value)));
  };
  gauge("oauth_relay_http_connections_open", "Client connections open.", c.connectionsOpen);
  gauge("oauth_relay_http_connections_busy", "Open connections serving a request or holding their buffer.",
        c.connectionsBusy);
  gauge("oauth_relay_http_connections_parked", "Open connections waiting idle for their next request.",
        c.connectionsParked);
  out.push_back(single("oauth_relay_http_accept_retries_total",
                       "Temporary failures to accept a connection, each retried after a delay.", MetricType::Counter,
                       static_cast<double>(c.acceptRetries)));
  out.push_back(single("oauth_relay_log_write_failures_total", "Log lines that could not be written.",
                       MetricType::Counter, static_cast<double>(c.logWriteFailures)));
}

void addProcessFamilies(std::vector<MetricFamily>& out, const ProcessStats& p, const BuildInfo& b) {
  MetricFamily build = family("oauth_relay_build_info", "The relay's version and source revision.", MetricType::Gauge);
  build.metric.push_back(sample(1, MetricType::Gauge,
                                {{"version", std::string(b.version)}, {"revision", std::string(b.revision)}}));
  out.push_back(std::move(build));
  out.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       MetricType::Counter, p.cpuSeconds));
  out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                       p.residentBytes));
  out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                       p.virtualBytes));
  out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, p.openFds));
  out.push_back(single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, p.maxFds));
  out.push_back(single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       MetricType::Gauge, p.startTimeSeconds));
}

}  // namespace

BuildInfo buildInfo() { return {OAUTH_RELAY_VERSION, OAUTH_RELAY_REVISION}; }

std::vector<MetricFamily> families(const ScrapeFigures& f) {
  std::vector<MetricFamily> out;
  addRequestFamilies(out, f.counts);
  addUpstreamFamilies(out, f.counts, f.upstream);
  addServerFamilies(out, f.counts);
  addProcessFamilies(out, f.process, f.build);
  return out;
}

std::string expositionText(const std::vector<MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

std::vector<MetricFamily> LiveMetrics::Collect() const {
  return families({metrics::snapshot(), relay::upstreamGauges(), readProcessStats(), buildInfo()});
}

}  // namespace admin

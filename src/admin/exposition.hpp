// The metrics in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <string>
#include <string_view>

#include "admin/process_stats.hpp"
#include "metrics/snapshot.hpp"
#include "relay/upstream/upstream_client.hpp"

namespace admin {

inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

struct BuildInfo {
  std::string_view version;
  std::string_view revision;  // "unknown" when not built from a git checkout
};
BuildInfo buildInfo();  // of this binary

// Everything one scrape reports.
struct ScrapeFigures {
  metrics::Snapshot counts;
  relay::UpstreamGauges upstream;
  relay::UpstreamLimits upstreamLimits;  // as configured at start
  bool draining = false;
  ProcessStats process;
  BuildInfo build;
};

std::string expositionText(const ScrapeFigures& figures);

// The figures of the running process, read now; `limits` are the upstream
// client's, as set before serving.
ScrapeFigures liveFigures(const relay::UpstreamLimits& limits);

}  // namespace admin

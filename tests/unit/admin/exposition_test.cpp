// The exposition of a known state, byte for byte, and the routes of the admin port.
#include "admin/exposition.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "admin/admin_routes.hpp"
#include "admin/exposition_writer.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "support/fake_request.hpp"
#include "support/run_to_end.hpp"

namespace admin {
namespace {

using metrics::Outcome;
using metrics::Route;

// Both Exposition tests render these figures. The expected text in KnownStateFamilyByFamily is
// worked out from them by hand, so a number changed here needs its counterpart changed there.
ScrapeFigures knownFigures() {
  ScrapeFigures f;
  // The samples come out in this order. Status 0 stands for no code that can be shown: the third
  // entry is expected as code="other", not code="0".
  f.counts.requests = {{Route::healthcheck, 200, 3}, {Route::token, 200, 2}, {Route::token, 0, 1},
                       {Route::other, 404, 1}};
  // The number matters only beside Outcome::status, where it becomes the label, as in
  // outcome="400". The other outcomes carry 0 and are labelled by their reason, so tooLarge reads
  // "too_large".
  f.counts.exchanges = {{Outcome::status, 200, 2},  {Outcome::status, 400, 1}, {Outcome::timeout, 0, 1},
                        {Outcome::tooLarge, 0, 1}, {Outcome::json, 0, 1},     {Outcome::rejected, 0, 4},
                        {Outcome::queued, 0, 2}};
  // A bucket holds only its own observations, while the exposition shows running totals. So 1, 2
  // and 1 at indexes 0, 9 and 18 read as 1 up to le 0.05, 3 from le 0.1 to le 60, and 4 at +Inf,
  // which is also the _count.
  f.counts.exchangeDurations.buckets[0] = 1;   // le 0.0001
  f.counts.exchangeDurations.buckets[9] = 2;   // le 0.1
  f.counts.exchangeDurations.buckets[18] = 1;  // +Inf
  // Kept in nanoseconds and shown in seconds: 61'250'000'000 becomes a _sum of 61.25.
  f.counts.exchangeDurations.sumNanoseconds = 61'250'000'000;
  // Only /auth gets durations, which gives its first three buckets the totals 0, 5, 5. The other
  // routes stay at zero, and the test looks for /redirect with a count of 0.
  f.counts.requestDurations[static_cast<std::size_t>(Route::auth)].buckets[1] = 5;
  // Open, busy and parked hold different values, so a parked gauge that read one of the other two
  // would not show the expected 5.
  f.counts.connectionsOpen = 7;
  f.counts.connectionsBusy = 2;
  f.counts.connectionsParked = 5;
  f.counts.logWriteFailures = 1;
  f.counts.acceptRetries = 12;
  // By position: 6 states not issued by this relay, then 1 expired.
  f.counts.stateRefusals = {6, 1};
  // The second and third numbers are the connections by protocol: 1 for http1 and 2 for http2.
  f.upstream = {3, 1, 2};
  // The time limit is given in milliseconds and shown in seconds, so 2500 reads 2.5. Then come the
  // bound on exchanges in flight, 512, and the one on connections, 40.
  f.upstreamLimits = {std::chrono::milliseconds(2500), 512, 40};
  // Only /redirect is set, yet the family is expected to list /auth too, with 0. Its samples do
  // not depend on a refusal having happened.
  f.counts.originRefusals[static_cast<std::size_t>(Route::redirect)] = 6;
  f.draining = true;
  f.process = {1.5, 4194304, 536870912, 1766300000.25, 9, 1024};
  f.build = {"1.2.3", "abc123"};
  return f;
}

// The lines of one family in `text`: from its HELP line to the next family's.
std::string familyText(const std::string& text, const std::string& name) {
  // The space after the name makes the whole name match, so a family whose name merely begins with
  // `name` is not taken for it.
  const std::size_t start = text.find("# HELP " + name + " ");
  // A marker rather than an empty string: EveryFamilyOnce compares against it, and a failed
  // comparison in KnownStateFamilyByFamily prints it in place of the family.
  if (start == std::string::npos) return "<absent>";
  // Starting one past `start` skips the family's own HELP line, which would otherwise be found
  // again and give an empty result. The last family has no successor and runs to the end of the
  // text.
  const std::size_t end = text.find("# HELP ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Builds the expected lines of one histogram. `labels` is the inside of the braces without `le`,
// such as route="/auth", or empty. `cumulative` holds running totals from the smallest bound up,
// at most one for each of the 19 bounds.
std::string histogramLines(const std::string& name, const std::string& labels, const std::string& count,
                           const std::string& sum, const std::vector<std::string>& cumulative) {
  // Buckets first (as many as given), then _sum and _count.
  static const char* const bounds[] = {"0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01",
                                       "0.025",  "0.05",    "0.1",    "0.25",  "0.5",    "1",     "2.5",
                                       "5",      "10",      "30",     "60",    "+Inf"};
  // `le` follows the other labels, so bucket lines need an opening brace and, after any labels, a
  // comma. The _sum and _count lines have no `le` and drop the braces altogether when there are no
  // labels.
  const std::string open = labels.empty() ? "{" : "{" + labels + ",";
  const std::string only = labels.empty() ? "" : "{" + labels + "}";
  std::string out;
  for (std::size_t i = 0; i < cumulative.size(); ++i)
    out += name + "_bucket" + open + "le=\"" + bounds[i] + "\"} " + cumulative[i] + "\n";
  // A shorter list yields just the leading bucket lines, for a search within the whole text.
  // `count` and `sum` are then unused, which is why the /auth check can pass them empty.
  if (cumulative.size() < std::size(bounds)) return out;
  return out + name + "_sum" + only + " " + sum + "\n" + name + "_count" + only + " " + count + "\n";
}

// Compares each listed family as a whole, from HELP line to last sample, so an extra, missing or
// reordered sample fails as well as a wrong value. Families not listed here are checked by a
// single line or, in EveryFamilyOnce, by presence alone.
TEST(Exposition, KnownStateFamilyByFamily) {
  const std::string text = expositionText(knownFigures());
  const struct {
    std::string name, expected;
  } cases[] = {
      {"oauth_relay_http_requests_total",
       "# HELP oauth_relay_http_requests_total Requests answered on the main port, by route and status code.\n"
       "# TYPE oauth_relay_http_requests_total counter\n"
       "oauth_relay_http_requests_total{route=\"/healthcheck\",code=\"200\"} 3\n"
       "oauth_relay_http_requests_total{route=\"/token\",code=\"200\"} 2\n"
       "oauth_relay_http_requests_total{route=\"/token\",code=\"other\"} 1\n"
       "oauth_relay_http_requests_total{route=\"other\",code=\"404\"} 1\n"},
      {"oauth_relay_upstream_exchanges_total",
       "# HELP oauth_relay_upstream_exchanges_total Token exchanges with the upstream, by outcome: the reply's "
       "status code or why the exchange failed.\n"
       "# TYPE oauth_relay_upstream_exchanges_total counter\n"
       "oauth_relay_upstream_exchanges_total{outcome=\"200\"} 2\n"
       "oauth_relay_upstream_exchanges_total{outcome=\"400\"} 1\n"
       "oauth_relay_upstream_exchanges_total{outcome=\"timeout\"} 1\n"
       "oauth_relay_upstream_exchanges_total{outcome=\"too_large\"} 1\n"
       "oauth_relay_upstream_exchanges_total{outcome=\"json\"} 1\n"
       "oauth_relay_upstream_exchanges_total{outcome=\"rejected\"} 4\n"
       "oauth_relay_upstream_exchanges_total{outcome=\"queued\"} 2\n"},
      {"oauth_relay_upstream_exchange_duration_seconds",
       "# HELP oauth_relay_upstream_exchange_duration_seconds Time a token exchange with the upstream took.\n"
       "# TYPE oauth_relay_upstream_exchange_duration_seconds histogram\n" +
           histogramLines("oauth_relay_upstream_exchange_duration_seconds", "", "4", "61.25",
                          {"1", "1", "1", "1", "1", "1", "1", "1", "1", "3", "3", "3", "3", "3", "3", "3", "3", "3",
                           "4"})},
      {"oauth_relay_upstream_connections",
       "# HELP oauth_relay_upstream_connections Upstream connections open, by protocol.\n"
       "# TYPE oauth_relay_upstream_connections gauge\n"
       "oauth_relay_upstream_connections{protocol=\"http1\"} 1\n"
       "oauth_relay_upstream_connections{protocol=\"http2\"} 2\n"},
      {"oauth_relay_upstream_max_inflight",
       "# HELP oauth_relay_upstream_max_inflight The bound on token exchanges in flight; past it an exchange is "
       "refused with 503 (0: none).\n"
       "# TYPE oauth_relay_upstream_max_inflight gauge\n"
       "oauth_relay_upstream_max_inflight 512\n"},
      {"oauth_relay_upstream_max_connections",
       "# HELP oauth_relay_upstream_max_connections The bound on connections to the upstream host in all event "
       "loops together.\n"
       "# TYPE oauth_relay_upstream_max_connections gauge\n"
       "oauth_relay_upstream_max_connections 40\n"},
      {"oauth_relay_upstream_timeout_seconds",
       "# HELP oauth_relay_upstream_timeout_seconds The time limit of a token exchange, waiting for a connection "
       "included (0: none).\n"
       "# TYPE oauth_relay_upstream_timeout_seconds gauge\n"
       "oauth_relay_upstream_timeout_seconds 2.5\n"},
      {"oauth_relay_origin_refusals_total",
       "# HELP oauth_relay_origin_refusals_total Requests refused because their caller origin is not on "
       "ALLOWED_ORIGINS, by route.\n"
       "# TYPE oauth_relay_origin_refusals_total counter\n"
       "oauth_relay_origin_refusals_total{route=\"/auth\"} 0\n"
       "oauth_relay_origin_refusals_total{route=\"/redirect\"} 6\n"},
      {"oauth_relay_draining",
       "# HELP oauth_relay_draining 1 once the relay has begun to drain (SIGTERM), 0 while it serves.\n"
       "# TYPE oauth_relay_draining gauge\n"
       "oauth_relay_draining 1\n"},
      {"oauth_relay_state_refusals_total",
       "# HELP oauth_relay_state_refusals_total States /redirect refused when states are signed, by reason: "
       "not issued by this relay, or expired.\n"
       "# TYPE oauth_relay_state_refusals_total counter\n"
       "oauth_relay_state_refusals_total{reason=\"not_issued\"} 6\n"
       "oauth_relay_state_refusals_total{reason=\"expired\"} 1\n"},
      {"oauth_relay_http_connections_parked",
       "# HELP oauth_relay_http_connections_parked Open connections waiting idle for their next request.\n"
       "# TYPE oauth_relay_http_connections_parked gauge\n"
       "oauth_relay_http_connections_parked 5\n"},
      {"oauth_relay_build_info",
       "# HELP oauth_relay_build_info The relay's version and source revision.\n"
       "# TYPE oauth_relay_build_info gauge\n"
       "oauth_relay_build_info{version=\"1.2.3\",revision=\"abc123\"} 1\n"},
      {"process_start_time_seconds",
       "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
       "# TYPE process_start_time_seconds gauge\n"
       "process_start_time_seconds 1766300000.25\n"},
  };
  // EXPECT rather than ASSERT, so one wrong family does not hide the result of those after it.
  for (const auto& c : cases) EXPECT_EQ(familyText(text, c.name), c.expected);
  // Every route has its histogram, requests or not.
  EXPECT_NE(text.find(histogramLines("oauth_relay_http_request_duration_seconds", "route=\"/auth\"", "", "",
                                     {"0", "5", "5"})),
            std::string::npos);
  EXPECT_NE(text.find("oauth_relay_http_request_duration_seconds_count{route=\"/redirect\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("process_max_fds 1024\n"), std::string::npos);
  EXPECT_NE(text.find("process_resident_memory_bytes 4194304\n"), std::string::npos);
}

// The two checks need each other: the count of TYPE lines must equal the number of names, and each
// name must have a HELP line. A new family therefore fails here until its name is added to the
// list.
TEST(Exposition, EveryFamilyOnce) {
  const std::string text = expositionText(knownFigures());
  const char* const names[] = {
      "oauth_relay_http_requests_total",       "oauth_relay_http_request_duration_seconds",
      "oauth_relay_upstream_exchanges_total",  "oauth_relay_upstream_exchange_duration_seconds",
      "oauth_relay_upstream_exchanges_in_flight", "oauth_relay_upstream_connections",
      "oauth_relay_state_refusals_total",
      "oauth_relay_http_connections_open",     "oauth_relay_http_connections_busy",
      "oauth_relay_http_connections_parked",   "oauth_relay_http_accept_retries_total",
      "oauth_relay_log_write_failures_total",  "oauth_relay_build_info",
      "oauth_relay_upstream_max_inflight",     "oauth_relay_upstream_timeout_seconds",
      "oauth_relay_upstream_max_connections",  "oauth_relay_origin_refusals_total",
      "oauth_relay_draining",
      "process_cpu_seconds_total",             "process_resident_memory_bytes",
      "process_virtual_memory_bytes",          "process_open_fds",
      "process_max_fds",                       "process_start_time_seconds",
  };
  std::size_t families = 0;
  // The search result is assigned to `at` inside the condition, and the increment then steps past
  // that match. Without the step the same line would be found for ever.
  for (std::size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; ++at) ++families;
  EXPECT_EQ(families, std::size(names));
  for (const char* name : names) EXPECT_NE(familyText(text, name), "<absent>") << name;
}

// Whole numbers appear without exponent or decimal point, even at 1e15, and 1766300000.25 keeps
// its fraction, which a start time in seconds needs. Very small and very large values may use an
// exponent. Comparing texts also lets NaN be tested, since NaN is unequal to itself as a number.
TEST(ExpositionWriter, Values) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {20000, "20000"},        {4194304, "4194304"}, {1e15, "1000000000000000"},
      {0.0001, "0.0001"}, {0.00025, "0.00025"},    {2.5, "2.5"},         {61.25, "61.25"},
      {1e-7, "1e-07"},    {1e300, "1e+300"},       {-3, "-3"},           {1766300000.25, "1766300000.25"},
      {kInf, "+Inf"},     {-kInf, "-Inf"},         {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatValue(value), text) << value;
}

// The two places escape differently: backslash and newline are escaped in both, but a double quote
// only in a label value, where it would end the value. The HELP text keeps its quotes as they are.
TEST(ExpositionWriter, EscapesHelpAndLabelValues) {
  ExpositionWriter w;
  w.family("x_total", "counter", "a \\ b\nc \"q\"");
  // The largest 64-bit count must come out digit for digit. Passed through a double it would round
  // to 18446744073709551616, so integers need their own path beside the 1.5 below.
  w.sample("x_total", {{"a", "back\\slash"}, {"b", "quote\"s"}, {"c", "line\nfeed"}},
           std::numeric_limits<std::uint64_t>::max());
  w.sample("x_total", {}, 1.5);
  EXPECT_EQ(w.take(),
            "# HELP x_total a \\\\ b\\nc \"q\"\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"back\\\\slash\",b=\"quote\\\"s\",c=\"line\\nfeed\"} 18446744073709551615\n"
            "x_total 1.5\n");
}

TEST(ProcessStats, StatLineFields) {
  // A command name may hold spaces and parentheses; the fields count from its last ")".
  const std::string line =
      "4242 (oauth (relay) x) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 125 0 0 20 0 5 0 1000 "
      "536870912 1024 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
  // The arguments are clock ticks per second, page size and boot time. CPU time is (250 + 125) /
  // 100 = 3.75 s, the start is 1000 / 100 = 10 s after boot, and 1024 resident pages are
  // multiplied by 4096. The virtual size is already in bytes.
  const auto s = parseProcStat(line, 100, 4096, 1766000000);
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->cpuSeconds, 3.75);
  EXPECT_DOUBLE_EQ(s->startTimeSeconds, 1766000010);
  EXPECT_DOUBLE_EQ(s->virtualBytes, 536870912);
  EXPECT_DOUBLE_EQ(s->residentBytes, 1024.0 * 4096);
  // In turn: nothing at all, no closing parenthesis, too few fields, and a line long enough whose
  // user time, 2x0, is not a number. Each gives an empty result rather than partly filled figures.
  for (const char* bad : {"", "4242 (x S 1", "4242 (x) S 1 2 3", "4242 (x) S 1 4242 4242 0 -1 4194560 900 0 0 0 "
                                                                 "2x0 125 0 0 20 0 5 0 1000 536870912 1024"})
    EXPECT_FALSE(parseProcStat(bad, 100, 4096, 0)) << bad;
}

// The real values vary from run to run, so only bounds are checked. The last one tells seconds
// since the Unix epoch from seconds since boot, which would be far smaller.
TEST(ProcessStats, OfThisProcess) {
  const ProcessStats s = readProcessStats();
  EXPECT_GT(s.residentBytes, 0);
  EXPECT_GE(s.openFds, 3);  // standard input, output and error
  EXPECT_GE(s.maxFds, s.openFds);
  EXPECT_GT(s.startTimeSeconds, 1.6e9);
}

// Calls the handler directly, with no server or socket, and returns the body. The time limit is 60
// seconds and the only other number given is 100, yet the test below expects 100 for the
// connection bound too.
std::string scrape() {
  test::FakeRequest request("GET", "/metrics");
  http::ResponseWriter w;
  test::runToEnd(metricsHandler(request, w, {std::chrono::seconds(60), 100}));
  EXPECT_EQ(w.status(), 200);
  const std::string* type = w.sentHeaders().get("Content-Type");
  // The pointer is tested first, so a missing header fails the check instead of being
  // dereferenced.
  EXPECT_TRUE(type && *type == "text/plain; version=0.0.4; charset=utf-8");
  return w.body();
}

TEST(AdminRoutes, MetricsReplyWithTheConfiguredBounds) {
  const std::string text = scrape();
  EXPECT_TRUE(text.starts_with("# HELP oauth_relay_http_requests_total "));
  // The newlines on both sides pin a complete sample line: the HELP and TYPE lines, which also
  // hold the name, cannot match, nor can a longer number such as 1000.
  EXPECT_NE(text.find("\noauth_relay_upstream_max_inflight 100\n"), std::string::npos);
  EXPECT_NE(text.find("\noauth_relay_upstream_max_connections 100\n"), std::string::npos);
  EXPECT_NE(text.find("\noauth_relay_upstream_timeout_seconds 60\n"), std::string::npos);
}

// /ready and the draining gauge read the same state.
TEST(AdminRoutes, ReadyUntilDraining) {
  // Joins status and body so that one comparison covers both. The handler is given no server, so
  // the draining state it reports has to reach it by another way than its arguments.
  const auto ready = [] {
    test::FakeRequest request("GET", "/ready");
    http::ResponseWriter w;
    test::runToEnd(readyHandler(request, w));
    return std::to_string(w.status()) + " " + w.body();
  };
  const http::Router router = routes({});
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.loops = 1;
  http::Server server(router, options);
  // Port 0 lets the system choose a free port, so test runs side by side do not collide. An empty
  // string means that listening succeeded.
  ASSERT_EQ(server.listen(0), "");
  server.start();
  EXPECT_EQ(ready(), "200 OK\n");
  EXPECT_NE(scrape().find("\noauth_relay_draining 0\n"), std::string::npos);
  // No client has connected, and the call returns 0. Both answers are read before and after it,
  // which ties the change to this step.
  EXPECT_EQ(server.beginDrain(), 0u);
  EXPECT_EQ(ready(), "503 draining\n");
  EXPECT_NE(scrape().find("\noauth_relay_draining 1\n"), std::string::npos);
}

}  // namespace
}  // namespace admin

// Each upstream outcome as the metrics count it, through the token handler.
#include "relay/exchange_metrics.hpp"

#include <gtest/gtest.h>

#include "metrics/snapshot.hpp"
#include "relay/token_handler.hpp"
#include "token_fakes.hpp"

namespace relay {
namespace {

using metrics::Outcome;

// Drives the token handler against a fake upstream, one canned result at a time, and reads the
// metrics snapshot around each run. Results come from replied and failedWith; countOf and total
// turn the snapshot into numbers that can be compared. The checks are on differences, so nothing
// here depends on the counts starting at zero or on the order in which the tests run.
ExchangeResult replied(int status, std::string body) {
  return test::response(status, std::to_string(status), std::move(body));
}

ExchangeResult failedWith(FailureKind kind) {
  ExchangeResult r;
  r.failed = true;
  r.failure = "cause";
  r.kind = kind;
  return r;
}

std::uint64_t total() {
  std::uint64_t n = 0;
  for (const auto& e : metrics::snapshot().exchanges) n += e.count;
  return n;
}

// Takes the first entry with this outcome and status. A pair that has no entry yet reads as 0, so
// it can be counted from there.
std::uint64_t countOf(Outcome outcome, int status) {
  for (const auto& e : metrics::snapshot().exchanges)
    if (e.outcome == outcome && e.status == status) return e.count;
  return 0;
}

TEST(ExchangeMetrics, OutcomeOfEachReply) {
  metrics::enable();
  const struct {
    ExchangeResult result;
    Outcome outcome;
    int status;  // as counted
  } cases[] = {
      {replied(200, R"({"access_token":"a"})"), Outcome::status, 200},
      {replied(201, "not json"), Outcome::json, 0},
      {replied(400, "refused"), Outcome::status, 400},
      {replied(500, "upstream fault"), Outcome::status, 500},
      {replied(1000, ""), Outcome::other, 0},
      {failedWith(FailureKind::connect), Outcome::connect, 0},
      {failedWith(FailureKind::tls), Outcome::tls, 0},
      {failedWith(FailureKind::timeout), Outcome::timeout, 0},
      {failedWith(FailureKind::tooLarge), Outcome::tooLarge, 0},
      {failedWith(FailureKind::rejected), Outcome::rejected, 0},
      {failedWith(FailureKind::queued), Outcome::queued, 0},
      {failedWith(FailureKind::none), Outcome::other, 0},
  };
  test::LogCapture capture;
  for (const auto& c : cases) {
    // Read before the handler runs, because two cases share a pair: status 1000 and
    // FailureKind::none both count as other with status 0, so the second starts from at least 1.
    const std::uint64_t before = countOf(c.outcome, c.status);
    test::FakeUpstream upstream(c.result);
    test::FakeRequest request("client_id=id&client_secret=s&code=c&grant_type=authorization_code");
    http::ResponseWriter w;
    test::runToEnd(tokenHandlerWith(request, w, upstream));
    EXPECT_EQ(countOf(c.outcome, c.status), before + 1) << c.result.status << " " << c.result.failure;
  }
}

// A request refused before the exchange counts no exchange.
TEST(ExchangeMetrics, NoExchangeNoCount) {
  metrics::enable();
  test::LogCapture capture;
  const std::uint64_t before = total();
  test::FakeUpstream upstream(replied(200, "{}"));
  // No query and an empty body leave the intake without a client_id, so the handler ends before it
  // calls the upstream.
  test::FakeRequest request(std::nullopt);
  http::ResponseWriter w;
  test::runToEnd(tokenHandlerWith(request, w, upstream));
  EXPECT_TRUE(upstream.calls.empty());
  EXPECT_EQ(total(), before);
}

}  // namespace
}  // namespace relay

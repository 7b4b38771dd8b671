// Stand-ins for the /token tests: a request with a chosen query and body, and an
// upstream with a canned reply.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/fake_request.hpp"
#include "support/process_log_capture.hpp"
#include "support/run_to_end.hpp"
#include "relay/upstream/upstream_client.hpp"

namespace relay::test {

// A POST to /token with the query and body given.
class FakeRequest : public ::test::FakeRequest {
 public:
  explicit FakeRequest(std::optional<std::string> query, std::string body = {})
      : ::test::FakeRequest("POST", "/token", std::move(query), std::move(body)) {}
};

using ::test::LogCapture;

// An upstream reply with status line text `text` ("200 OK") and `body`.
inline ExchangeResult response(int status, std::string text, std::string body) {
  ExchangeResult r;
  r.hasResponse = true;
  r.status = status;
  r.statusText = std::move(text);
  r.body = std::move(body);
  return r;
}
using ::test::runToEnd;

class FakeUpstream : public Upstream {
 public:
  explicit FakeUpstream(ExchangeResult reply = {}) : reply_(std::move(reply)) {}

  boost::asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
    calls.push_back({std::move(url), std::move(body)});
    co_return reply_;
  }

  struct Call {
    std::string url;
    std::string form;
  };
  std::vector<Call> calls;

 private:
  ExchangeResult reply_;
};

}  // namespace relay::test

// The upstream client when libcurl's multi calls fail: the exchanges in the
// multi handle end with libcurl's text, one error entry says which call failed,
// and a failing poll does not turn the client's thread into a busy loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/upstream/curl_library.hpp"
#include "token_fakes.hpp"

namespace relay {
namespace {

// Loopback, to a port where nothing listens: nothing leaves the machine even
// if a transfer were driven.
const std::string kUrl = "https://127.0.0.1:1/token";

CURLMcode performFailing(CURLM*, int* running) {
  *running = 0;
  return CURLM_INTERNAL_ERROR;
}

// Drives nothing: a transfer stays in the multi handle until the poll fails.
CURLMcode performIdle(CURLM*, int* running) {
  *running = 1;
  return CURLM_OK;
}

// Each client keeps its thread: each test counts the polls of its own.
template <std::atomic<int>* calls>
CURLMcode pollFailing(CURLM*, curl_waitfd*, unsigned int, int, int*) {
  ++*calls;
  return CURLM_UNRECOVERABLE_POLL;
}
std::atomic<int> pollsOfTheFirst{0};
std::atomic<int> pollsOfTheSecond{0};

CurlLibrary libcurl() {
  CurlLoadResult loaded = loadCurlLibrary("libcurl.so.4");
  EXPECT_TRUE(loaded.library) << loaded.error;
  return loaded.library.value_or(CurlLibrary{});
}

size_t count(const std::vector<std::string>& entries, const std::string& entry) {
  return std::count(entries.begin(), entries.end(), entry);
}

TEST(UpstreamMultiFailures, FailedCallsEndTheirExchangesAndAreLoggedOnce) {
  struct Case {
    const char* call;
    CurlLibrary curl;
  };
  CurlLibrary performs = libcurl();
  performs.multi_perform = performFailing;
  CurlLibrary polls = libcurl();
  polls.multi_perform = performIdle;
  polls.multi_poll = pollFailing<&pollsOfTheFirst>;
  for (const Case& c : {Case{"curl_multi_perform", performs}, Case{"curl_multi_poll", polls}}) {
    const std::string cause = c.curl.multi_strerror(std::string(c.call) == "curl_multi_perform"
                                                        ? CURLM_INTERNAL_ERROR
                                                        : CURLM_UNRECOVERABLE_POLL);
    test::LogCapture log;
    const auto client = upstreamClientOver(c.curl);
    // The client goes on serving after the failure: a second exchange meets it too.
    for (int i = 0; i < 2; ++i) {
      const ExchangeResult r = test::runToEnd(client->postForm(kUrl, "a=b"));
      EXPECT_TRUE(r.failed) << c.call;
      EXPECT_FALSE(r.hasResponse) << c.call;
      EXPECT_EQ(r.failure, cause) << c.call;
      EXPECT_EQ(r.kind, FailureKind::other) << c.call;
    }
    const std::string entry =
        std::string(R"(level="error" msg="Upstream client: )") + c.call + " failed: " + cause + "\"";
    EXPECT_EQ(count(log.entries(), entry), 1u) << c.call << ": " << entry;
  }
}

TEST(UpstreamMultiFailures, AFailingPollPausesBetweenRounds) {
  CurlLibrary curl = libcurl();
  curl.multi_perform = performIdle;
  curl.multi_poll = pollFailing<&pollsOfTheSecond>;
  test::LogCapture log;  // keeps the entry out of the test's output
  const auto client = upstreamClientOver(curl);
  EXPECT_TRUE(test::runToEnd(client->postForm(kUrl, "a=b")).failed);
  // A thread spinning on the failure would poll millions of times meanwhile.
  const int before = pollsOfTheSecond.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(pollsOfTheSecond.load() - before, 10);
}

}  // namespace
}  // namespace relay

// The upstream client when libcurl's multi calls fail: the exchanges in the
// multi handle end with libcurl's text, one error entry says which call failed,
// and a failing call is not retried in a busy loop on the event loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "relay/upstream/curl_library.hpp"
#include "token_fakes.hpp"

namespace relay {
namespace {

// Loopback, to a port where nothing listens: nothing leaves the machine even
// if a transfer were driven.
const std::string kUrl = "https://127.0.0.1:1/token";

// Each client has its own fake: each test counts the calls of its own.
template <std::atomic<int>* calls>
CURLMcode performFailing(CURLM*, int* running) {
  ++*calls;
  *running = 0;
  return CURLM_INTERNAL_ERROR;
}
std::atomic<int> actionsOfTheFirst{0};
std::atomic<int> actionsOfTheSecond{0};

CurlLibrary libcurl() {
  CurlLoadResult loaded = loadCurlLibrary("libcurl.so.4");
  EXPECT_TRUE(loaded.library) << loaded.error;
  return loaded.library.value_or(CurlLibrary{});
}

size_t count(const std::vector<std::string>& entries, const std::string& entry) {
  return std::count(entries.begin(), entries.end(), entry);
}

TEST(UpstreamMultiFailures, AFailedCallEndsItsExchangesAndIsLoggedOnce) {
  CurlLibrary curl = libcurl();
  curl.multi_socket_all = performFailing<&actionsOfTheFirst>;
  const std::string cause = curl.multi_strerror(CURLM_INTERNAL_ERROR);
  test::LogCapture log;
  const auto client = upstreamClientOver(curl);
  // The client goes on serving after the failure: a second exchange meets it
  // too, here on another event loop.
  for (int i = 0; i < 2; ++i) {
    const ExchangeResult r = test::runToEnd(client->postForm(kUrl, "a=b"));
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.hasResponse);
    EXPECT_EQ(r.failure, cause);
    EXPECT_EQ(r.kind, FailureKind::other);
  }
  const std::string entry =
      R"(level="error" msg="Upstream client: curl_multi_socket_all failed: )" + cause + "\"";
  EXPECT_EQ(count(log.entries(), entry), 1u) << entry;
}

TEST(UpstreamMultiFailures, AFailedCallIsNotRetriedInABusyLoop) {
  CurlLibrary curl = libcurl();
  curl.multi_socket_all = performFailing<&actionsOfTheSecond>;
  test::LogCapture log;  // keeps the entry out of the test's output
  const auto client = upstreamClientOver(curl);
  // The loop goes on running after the failure, as a server's does.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::promise<ExchangeResult> result;
  boost::asio::co_spawn(io, client->postForm(kUrl, "a=b"),
                        [&](std::exception_ptr, ExchangeResult r) { result.set_value(std::move(r)); });
  EXPECT_TRUE(result.get_future().get().failed);
  // A loop spinning on the failure would call it millions of times meanwhile.
  const int before = actionsOfTheSecond.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(actionsOfTheSecond.load() - before, 10);
  work.reset();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace relay

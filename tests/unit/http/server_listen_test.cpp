// Opening the listener, its error texts, every local address, and accept
// failures that are retried.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "server_test_client.hpp"

namespace {

using testclient::Client;

http::Router healthRouter() {
  http::Router router;
  router.handle("/healthcheck", http::healthcheckHandler);
  return router;
}

http::ServerOptions quiet(std::string host) {
  http::ServerOptions options;
  options.host = std::move(host);
  options.loops = 1;
  options.diagnostic = [](std::string_view) {};
  return options;
}

bool healthy(std::uint16_t port, const std::string& host) {
  Client client(port, host);
  if (!client.connected() || !client.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
  const auto reply = client.read();
  return reply && reply->body == "OK\n";
}

TEST(ListenTest, PortOutsideTheRangeIsRefused) {
  const http::Router router = healthRouter();
  for (const std::int64_t port : {-1LL, 65536LL, 70000LL}) {
    http::Server server(router, quiet(""));
    EXPECT_EQ(server.listen(port), "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  EXPECT_EQ(http::ListenAndServe(70000, router), "listen tcp: address 70000: invalid port");
}

TEST(ListenTest, PortInUseIsRefused) {
  const http::Router router = healthRouter();
  http::Server first(router, quiet("127.0.0.1"));
  ASSERT_EQ(first.listen(0), "");
  const std::string port = std::to_string(first.port());
  http::Server second(router, quiet("127.0.0.1"));
  EXPECT_EQ(second.listen(first.port()), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  // Every local address: the same port is taken on the loopback address.
  http::Server third(router, quiet(""));
  EXPECT_EQ(third.listen(first.port()), "listen tcp :" + port + ": bind: address already in use");
}

TEST(ListenTest, EveryLocalAddressServesIpv4AndIpv6Loopback) {
  const http::Router router = healthRouter();
  http::ServerOptions options = quiet("");
  options.loops = 3;
  http::Server server(router, options);
  ASSERT_EQ(server.listen(0), "");
  server.start();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(healthy(server.port(), "127.0.0.1"));
  if (Client(server.port(), "::1").connected()) {
    EXPECT_TRUE(healthy(server.port(), "::1"));
  } else {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
}

// The descriptor limit lowered for one scope, so that accepting fails with EMFILE.
class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { restore(); }
  // No descriptor can be opened beyond those open now.
  bool exhaust() {
    const int lowestFree = ::fcntl(0, F_DUPFD, 0);
    if (lowestFree < 0) return false;
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(AcceptTest, OutOfDescriptorsIsRetriedWithGrowingDelay) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime opens pipes to check memory; with no descriptor left
  // it reports errors of its own.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizer runtime cannot bear";
#endif
  const http::Router router = healthRouter();
  std::mutex mutex;
  std::vector<std::string> lines;
  http::ServerOptions options = quiet("127.0.0.1");
  options.diagnostic = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    lines.emplace_back(text);
  };
  http::Server server(router, options);
  ASSERT_EQ(server.listen(0), "");
  server.start();
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
                             ": accept4: too many open files; retrying in ";

  Client client(server.port(), "127.0.0.1", false);
  {
    DescriptorLimit limit;
    ASSERT_TRUE(limit.exhaust());
    ASSERT_TRUE(client.connect());
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (lines.size() >= 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(client.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "OK\n");

  std::lock_guard lock(mutex);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], prefix + "5ms");
  EXPECT_EQ(lines[1], prefix + "10ms");
  EXPECT_EQ(lines[2], prefix + "20ms");
}

}  // namespace

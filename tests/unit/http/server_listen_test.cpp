// Opening the listener, its error texts, every local address, and accept
// failures that are retried.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// The tests keep the result in a local declared before their servers, so the route table is
// destroyed after the servers that use it.
http::Router healthRouter() {
  http::Router router;
  router.handle("/healthcheck", http::healthcheckHandler);
  return router;
}

// An empty host stands for every local address and leaves nothing before the colon in the error
// texts, as in "listen tcp :8080: ...". Tests that need more loops or the diagnostic lines
// overwrite those fields on the returned copy.
http::ServerOptions quiet(std::string host) {
  http::ServerOptions options;
  options.host = std::move(host);
  options.loops = 1;
  options.diagnostic = [](std::string_view) {};
  return options;
}

// A refused connection, a failed send, a missing reply and a wrong body all give false, so a
// caller learns only that the round trip did not work.
bool healthy(std::uint16_t port, const std::string& host) {
  Client client(port, host);
  if (!client.connected() || !client.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
  const auto reply = client.read();
  return reply && reply->body == "OK\n";
}

TEST(ListenTest, PortOutsideTheRangeIsRefused) {
  const http::Router router = healthRouter();
  // -1 and 65536 lie just outside the range 0 to 65535. The values are 64-bit so that they reach
  // listen() unchanged: cut to 16 bits, 65536 would become 0, which asks for a free port.
  for (const std::int64_t port : {-1LL, 65536LL, 70000LL}) {
    http::Server server(router, quiet(""));
    EXPECT_EQ(server.listen(port), "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  EXPECT_EQ(http::listenAndServe(70000, router), "listen tcp: address 70000: invalid port");
}

TEST(ListenTest, PortInUseIsRefused) {
  const http::Router router = healthRouter();
  http::Server first(router, quiet("127.0.0.1"));
  // Port 0 lets the kernel pick a free port, read back through port(). This server is never
  // started: listening alone is enough to hold the port against the two below.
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
  // The IPv4 expectations have already run here, so a machine without IPv6 skips only the last
  // check.
  if (Client(server.port(), "::1").connected()) {
    EXPECT_TRUE(healthy(server.port(), "::1"));
  } else {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
}

// The descriptor limit lowered for one scope, so that accepting fails with EMFILE.
class DescriptorLimit {
 public:
  // The limit is saved at construction, so restore() has the right values even if exhaust() was
  // never called or failed.
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  // Runs also when an ASSERT leaves the test early; the lowered limit holds for the whole process
  // and would otherwise reach the tests that follow.
  ~DescriptorLimit() { restore(); }
  // No descriptor can be opened beyond those open now.
  bool exhaust() {
    // F_DUPFD from 0 returns the lowest free number. With 0 to 9 open it gives 10, which is closed
    // again and becomes the limit, so 9 is the highest number that may be handed out. It needs
    // descriptor 0 open, else it fails and the result is false.
    const int lowestFree = ::fcntl(0, F_DUPFD, 0);
    if (lowestFree < 0) return false;
    ::close(lowestFree);
    rlimit lowered = saved_;
    // Only the soft limit changes. Descriptors already open stay usable, and with the hard limit
    // untouched restore() may raise the soft one again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Ports are stored in network byte order, hence ntohs. Another family, such as a Unix socket,
// gives 0, which no listening server has as its port.
std::uint16_t portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The server's own ends of its connections, found among this process's
// descriptors: connected sockets whose local port is the server's.
std::vector<int> acceptedSockets(std::uint16_t port) {
  std::vector<int> found;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    // Fails for numbers that are not open or are not sockets, which are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    // The clients live in this process too, but their sockets have the server's port as the
    // peer's, not as the local one, so they drop out here.
    if (portOf(local) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;  // the listener
    found.push_back(fd);
  }
  return found;
}

// -1 on failure differs from the values the tests expect, so a failed call shows up as a failed
// expectation.
int optionOf(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// A side listener is served by the same loops with its own route table.
TEST(ListenTest, SideListenerServesItsOwnRoutes) {
  const http::Router router = healthRouter();
  http::Router side;
  side.handle("/side", [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.write("side\n");
    co_return;
  });
  http::ServerOptions options = quiet("127.0.0.1");
  options.loops = 2;
  http::Server server(router, options);
  ASSERT_EQ(server.listen(0), "");
  ASSERT_EQ(server.listenSide({"127.0.0.1", 0, &side}), "");
  server.start();
  const auto get = [](std::uint16_t port, const std::string& path) {
    Client client(port, "127.0.0.1");
    // The result of the send is not checked: a failure there ends as "no reply" in the comparison.
    client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto reply = client.read();
    return reply ? std::to_string(reply->status()) + " " + reply->body : "no reply";
  };
  for (int i = 0; i < 4; ++i) {  // handed to either loop
    EXPECT_EQ(get(server.sidePort(), "/side"), "200 side\n");
    // The first 404 is the status that the lambda puts in front, the second belongs to the body.
    EXPECT_EQ(get(server.sidePort(), "/healthcheck"), "404 404 page not found\n");
    EXPECT_EQ(get(server.port(), "/side"), "404 404 page not found\n");
  }
}

TEST(ListenTest, SideListenerErrors) {
  const http::Router router = healthRouter();
  http::Server taken(router, quiet("127.0.0.1"));
  ASSERT_EQ(taken.listen(0), "");
  const std::string port = std::to_string(taken.port());
  // The second case shows that a host name is not resolved, not even localhost: the side listener
  // wants a numeric address.
  const struct {
    http::SideListener side;
    std::string error;
  } cases[] = {
      {{"127.0.0.1", 65536, &router}, "listen tcp: address 65536: invalid port"},
      {{"localhost", 0, &router}, "listen tcp: lookup localhost: invalid address"},
      {{"127.0.0.1", taken.port(), &router}, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    http::Server server(router, quiet("127.0.0.1"));
    // The main listener opens on a free port first, so the error can come only from the side
    // listener.
    ASSERT_EQ(server.listen(0), "");
    EXPECT_EQ(server.listenSide(c.side), c.error);
  }
}

// Every connection, on a dual-stack or an IPv4 listener, has no delay and
// keep-alive probes every 15 s, and is non-blocking (the event loops rely on
// it and no longer set it) and closed on exec.
TEST(AcceptTest, EveryConnectionHasNoDelayAndKeepAliveProbes) {
  const http::Router router = healthRouter();
  for (const std::string host : {"", "127.0.0.1"}) {
    http::Server server(router, quiet(host));
    ASSERT_EQ(server.listen(0), "");
    server.start();
    Client first(server.port(), "127.0.0.1");
    Client second(server.port(), "127.0.0.1");
    // A connect can succeed while the connection still waits in the kernel's queue. A reply proves
    // that the server has accepted it, so its descriptor exists when the scan below runs.
    for (Client* c : {&first, &second}) {
      ASSERT_TRUE(c->send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(c->read());
    }
    const std::vector<int> accepted = acceptedSockets(server.port());
    // Checked before the loop, which would pass without testing anything if no socket were found.
    ASSERT_EQ(accepted.size(), 2u) << "listening on '" << host << "'";
    for (const int fd : accepted) {
      EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_NODELAY), 1) << host;
      EXPECT_EQ(optionOf(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << host;
      EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15) << host;
      EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15) << host;
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << host;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << host;
    }
  }
}

TEST(AcceptTest, OutOfDescriptorsIsRetriedWithGrowingDelay) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime opens pipes to check memory; with no descriptor left
  // it reports errors of its own.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizer runtime cannot bear";
#endif
  const http::Router router = healthRouter();
  // The mutex and the lines are declared before the server, whose diagnostic callback refers to
  // them, so they outlive it.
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

  // The client has its socket before the limit drops, since it shares the process's descriptors
  // with the server. Only the connect is left for later.
  Client client(server.port(), "127.0.0.1", false);
  {
    DescriptorLimit limit;
    ASSERT_TRUE(limit.exhaust());
    // Succeeds although the server cannot accept: the kernel completes the handshake and keeps the
    // connection queued, so each accept attempt fails for want of a descriptor.
    ASSERT_TRUE(client.connect());
    // Waits at most 500 times 10 ms, five seconds, for three lines. The lock is released before
    // each sleep so that the server can add to them.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (lines.size() >= 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The limit is back, so a later retry takes the queued connection and answers it.
  ASSERT_TRUE(client.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "OK\n");

  // The server is still running and may write further lines, so reading them needs the lock.
  // Declared last, it is released before the server is destroyed.
  std::lock_guard lock(mutex);
  ASSERT_GE(lines.size(), 3u);
  // The delay doubles with each failure in a row: 5, 10, then 20 ms.
  EXPECT_EQ(lines[0], prefix + "5ms");
  EXPECT_EQ(lines[1], prefix + "10ms");
  EXPECT_EQ(lines[2], prefix + "20ms");
}

// The side listener accepts on through a drain (readiness answers there): a
// failure that passes is retried there as at any other time, not taken for
// the end of accepting.
TEST(AcceptTest, SideListenerRetriesDuringADrain) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizer runtime cannot bear";
#endif
  const http::Router router = healthRouter();
  http::Server server(router, quiet("127.0.0.1"));
  ASSERT_EQ(server.listen(0), "");
  ASSERT_EQ(server.listenSide({"127.0.0.1", 0, &router}), "");
  server.start();
  // Draining starts before the client connects, so its accept attempts all fall within the drain.
  server.beginDrain();
  Client client(server.sidePort(), "127.0.0.1", false, 3);
  {
    DescriptorLimit limit;
    ASSERT_TRUE(limit.exhaust());
    ASSERT_TRUE(client.connect());
    // Long enough for several failed attempts: the first three delays add up to 5 + 10 + 20 = 35
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(client.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply) << "the side listener stopped accepting";
  EXPECT_EQ(reply->body, "OK\n");
}

}  // namespace

// The server's drain (what a termination signal starts), its send timeout and
// its call once quiet after a burst: which connections close at once, which
// answer first, when a reply that its reader does not take is given up, and
// when the server counts as quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using servertest::Awaitable;
using servertest::ServerFixture;
using testclient::Client;
using Clock = std::chrono::steady_clock;

constexpr auto kFirstRequestWindow = 300ms;

class DrainTest : public ServerFixture {
 protected:
  void configure(http::ServerOptions& options) override { options.firstRequestWindow = kFirstRequestWindow; }

  DrainTest() {
    // Answers after the milliseconds the query names.
    router_.handle("/wait", [this](http::Request& r, http::ResponseWriter& w) -> Awaitable {
      ++entered_;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(servertest::queryNumber(r)));
      co_await timer.async_wait(boost::asio::use_awaitable);
      w.write("waited");
    });
    // Holds its loop's thread until released (at most five seconds).
    router_.handle("/block", [this](http::Request&, http::ResponseWriter& w) -> Awaitable {
      blocking_ = true;
      for (int i = 0; i < 500 && !released_; ++i) std::this_thread::sleep_for(10ms);
      w.write("released");
      co_return;
    });
  }

  // Whether `n` handlers have been entered (within a few seconds): their
  // requests are in progress.
  bool handlersEntered(int n) {
    for (int i = 0; i < 5000 && entered_ < n; ++i) std::this_thread::sleep_for(1ms);
    return entered_ >= n;
  }

  // Whether `n` connections are open (within two seconds).
  bool opened(std::size_t n) {
    for (int i = 0; i < 2000 && server_->openConnections() != n; ++i) std::this_thread::sleep_for(1ms);
    return server_->openConnections() == n;
  }

  std::atomic<int> entered_ = 0;
  std::atomic<bool> blocking_ = false;
  std::atomic<bool> released_ = false;
};

TEST_F(DrainTest, IdleConnectionsCloseAtOnceAndRequestsInProgressAreAnswered) {
  Client idle(port());
  ASSERT_TRUE(idle.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  Client busy(port());
  ASSERT_TRUE(busy.send("GET /wait?400 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(handlersEntered(1));

  EXPECT_EQ(server_->beginDrain(), 1u);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_FALSE(Client(port()).connected()) << "a drained server accepts nothing";
  const auto reply = busy.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "waited");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(busy.closedByServer());
  EXPECT_TRUE(server_->finishDrain(Clock::now() + 5s));
  EXPECT_EQ(server_->openConnections(), 0u);
}

TEST_F(DrainTest, ConnectionThatHasSentNothingGetsAShortWhileToSendItsRequest) {
  Client late(port());
  Client silent(port());
  ASSERT_TRUE(opened(2));
  const auto start = Clock::now();
  EXPECT_EQ(server_->beginDrain(), 0u);
  ASSERT_TRUE(late.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = late.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Connection"), "close");

  EXPECT_TRUE(server_->finishDrain(start + 5s));
  const auto took = Clock::now() - start;
  EXPECT_GT(took, kFirstRequestWindow - 10ms);
  EXPECT_LT(took, kFirstRequestWindow + 2s);
  EXPECT_TRUE(silent.closedByServer());
}

// The window is kept by the loops themselves, whoever waits for the drain.
TEST_F(DrainTest, SilentConnectionIsClosedOnceTheWindowIsOverWithoutAWaiter) {
  Client silent(port());
  ASSERT_TRUE(opened(1));
  const auto start = Clock::now();
  EXPECT_EQ(server_->beginDrain(), 0u);
  EXPECT_TRUE(silent.closedByServer());
  const auto took = Clock::now() - start;
  EXPECT_GT(took, kFirstRequestWindow - 10ms);
  EXPECT_LT(took, kFirstRequestWindow + 2s);
  EXPECT_TRUE(opened(0));
}

// What a drain waits for: a connection accepted by one loop and handed to
// another counts as open from the accept on, though that loop has not taken it.
TEST_F(DrainTest, ConnectionsOnTheirWayToABusyLoopCountAsOpen) {
  Client blocker(port());
  ASSERT_TRUE(blocker.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (int i = 0; i < 500 && !blocking_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(blocking_);
  // The other loop accepts these and hands every second one to the blocked one.
  std::vector<std::unique_ptr<Client>> arriving;
  for (int i = 0; i < 4; ++i) arriving.push_back(std::make_unique<Client>(port()));
  EXPECT_TRUE(opened(5)) << server_->openConnections() << " open of 5";
  released_ = true;
  for (auto& c : arriving) {
    ASSERT_TRUE(c->send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = c->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "OK\n");
  }
}

TEST_F(DrainTest, TheDeadlineEndsTheWaitForRequestsThatTakeLonger) {
  Client busy(port());
  ASSERT_TRUE(busy.send("GET /wait?3000 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(handlersEntered(1));
  EXPECT_EQ(server_->beginDrain(), 1u);
  const auto start = Clock::now();
  EXPECT_FALSE(server_->finishDrain(start + 300ms));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(server_->openConnections(), 1u);
}

// A reply that closes its connection with requests pipelined behind it: the
// client keeps its socket open, the relay does not wait for it past the bound.
constexpr const char* kClosingThenPipelined =
    "GET /wait?300 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
    "GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\nGET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(DrainTest, ConnectionLingeringAfterTheLastReplyClosesAtOnce) {
  Client busy(port());
  ASSERT_TRUE(busy.send(kClosingThenPipelined));
  ASSERT_TRUE(handlersEntered(1));
  const auto start = Clock::now();
  EXPECT_EQ(server_->beginDrain(), 1u);
  const auto reply = busy.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "waited");
  EXPECT_TRUE(server_->finishDrain(start + 10s));
  EXPECT_LT(Clock::now() - start, 3s) << "the drain ends with its last reply, not with the lingering bound";
  EXPECT_TRUE(busy.closedByServer());
}

// The side listener accepts on while the main one drains (readiness answers
// there): a connection that arrives on it after the window for first
// requests is over gets that window as well, and no more.
class SideDrainTest : public DrainTest {
 protected:
  void listenMore() override { ASSERT_EQ(server_->listenSide({"127.0.0.1", 0, &router_}), ""); }
};

TEST_F(SideDrainTest, ConnectionArrivingAfterTheWindowGetsOneToo) {
  const auto start = Clock::now();
  EXPECT_EQ(server_->beginDrain(), 0u);
  std::this_thread::sleep_for(kFirstRequestWindow + 100ms);
  Client asking(server_->sidePort());
  Client silent(server_->sidePort());
  ASSERT_TRUE(asking.connected() && silent.connected());
  const auto arrived = Clock::now();
  std::this_thread::sleep_for(kFirstRequestWindow / 2);
  ASSERT_TRUE(asking.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = asking.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(server_->finishDrain(start + 5s)) << "the silent connection held the drain to its end";
  EXPECT_LT(Clock::now() - arrived, 2 * kFirstRequestWindow + 1s);
  EXPECT_TRUE(silent.closedByServer());
}

class LingerTest : public DrainTest {
 protected:
  void configure(http::ServerOptions& options) override {
    DrainTest::configure(options);
    options.lingerTimeout = 200ms;
  }
};

TEST_F(LingerTest, PeerThatKeepsSendingOrSilentIsGivenUpAfterTheBound) {
  Client client(port());
  ASSERT_TRUE(client.send(kClosingThenPipelined));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "waited");
  const auto sent = Clock::now();
  EXPECT_TRUE(client.closedByServer());
  EXPECT_LT(Clock::now() - sent, 2s);
}

class SendTimeoutTest : public ServerFixture {
 protected:
  void configure(http::ServerOptions& options) override { options.sendTimeout = 300ms; }
};

// Larger than what the sockets of both ends hold, so the reply waits for its reader.
constexpr const char* kLargeReply = "GET /size?33554432 HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(SendTimeoutTest, ReaderThatTakesNothingIsCutOffAfterTheTimeout) {
  Client client(port(), "127.0.0.1", false);
  client.setReceiveBuffer(65536);
  ASSERT_TRUE(client.connect());
  const auto sent = Clock::now();
  ASSERT_TRUE(client.send(kLargeReply));
  // However long the reply takes to begin: the relay gives it up once its send
  // has made no progress for the timeout.
  ASSERT_TRUE(client.endedWithoutReading(10s)) << "the reply was never given up";
  EXPECT_GE(Clock::now() - sent, 250ms) << "given up before the timeout";
  EXPECT_FALSE(client.read()) << "the reply was given up, so it cannot arrive whole";
  EXPECT_TRUE(client.wasReset()) << "what the socket still held for the reader is dropped, not sent on";
}

// A timeout long beside what a loaded machine may keep the reader's thread from
// running (the thread sanitizer's tests, four at a time on two cores), so that
// only a relay that times out the whole reply, not each step of it, cuts this
// reader off.
class SlowReaderTest : public ServerFixture {
 protected:
  void configure(http::ServerOptions& options) override { options.sendTimeout = 1s; }
};

TEST_F(SlowReaderTest, ReaderThatKeepsTakingGetsTheWholeReplyHoweverLongItTakes) {
  Client client(port(), "127.0.0.1", false);
  client.setReceiveBuffer(65536);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send(kLargeReply));
  // About 12 MiB/s: the reply takes some 2.6 seconds, more than twice the timeout.
  std::size_t taken = 0;
  const auto start = Clock::now();
  while (taken < (30u << 20) && client.take(1u << 18)) {
    taken += 1u << 18;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(Clock::now() - start, 2s);
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), 33554432u);
}

constexpr auto kQuietCheck = 100ms;

class AfterBurstTest : public DrainTest {
 protected:
  void configure(http::ServerOptions& options) override {
    options.quietCheckPeriod = kQuietCheck;
    options.afterBurst = [this] { ++calls_; };
  }
  std::atomic<int> calls_{0};
};

TEST_F(AfterBurstTest, CalledOnceQuietAfterRequestsAndNotWhileIdleOrBusy) {
  std::this_thread::sleep_for(3 * kQuietCheck);
  EXPECT_EQ(calls_, 0) << "nothing was served yet";
  Client busy(port());
  ASSERT_TRUE(busy.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\nGET /wait?1000 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(busy.read());
  std::this_thread::sleep_for(3 * kQuietCheck);
  EXPECT_EQ(calls_, 0) << "a request is still in progress";
  ASSERT_TRUE(busy.read());
  std::this_thread::sleep_for(3 * kQuietCheck);
  EXPECT_EQ(calls_, 1);
  std::this_thread::sleep_for(3 * kQuietCheck);
  EXPECT_EQ(calls_, 1) << "idle since";
}

}  // namespace

// Replies on the wire: framing by body size and protocol version, HEAD,
// keep-alive, "*", and an error reply after the body began.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/wire.hpp"
#include "server_fixture.hpp"

namespace {

using servertest::ServerFixture;
using testclient::Client;

// Ends its own line, so in the expected replies a further "\r\n" straight after it closes the
// head.
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";

struct ReplyCase {
  std::string name;
  std::string request;
  std::string expected;  // with the Date value as "<date>"
  // Chooses the second half of the test: either another request is served on the connection, or
  // the server must close it.
  bool keptOpen;
};

// ServerFixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second testing::Test base.
class ReplyTest : public ServerFixture, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, WritesExactReplyAndKeepsOrClosesConnection) {
  const ReplyCase& c = GetParam();
  Client client(port());
  ASSERT_TRUE(client.send(c.request));
  // A HEAD reply may state a Content-Length without sending a body. The client has to be told, or
  // it would wait for bytes that never come.
  const auto reply = client.read(c.request.starts_with("HEAD"));
  ASSERT_TRUE(reply);
  // The whole reply is compared byte for byte, so the order of the headers counts too. Only the
  // Date value, which changes from run to run, is replaced first.
  EXPECT_EQ(reply->rawWithoutDate(), c.expected);
  if (!c.keptOpen) {
    EXPECT_TRUE(client.closedByServer());
    return;
  }
  // The next request on the same connection finds no stray bytes before its reply.
  ASSERT_TRUE(client.send("GET /size?1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "a");
}

// The two sizes lie on either side of the limit for buffering a body. 2048 bytes are held back and
// sent with a Content-Length; one byte more and the reply goes out without a known length. On
// HTTP/1.1 it is then chunked, in one chunk headed 801, which is 2049 in hexadecimal.
const std::string a2048(2048, 'a');
const std::string a2049(2049, 'a');

// HTTP/1.0 has no chunked coding, so there a long body ends where the connection closes, even if
// the client asked for keep-alive. HEAD replies follow the same size rule but name no chunked
// coding, and an empty body gets no Content-Length: 0 as it does for GET. In the late error case
// the length is 8 bytes of "partial " plus 7 of "failed" and its newline, 15 in all.
INSTANTIATE_TEST_SUITE_P(
    Framing, ReplyTest,
    testing::Values(
        ReplyCase{"EmptyHandler", "GET /empty HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        ReplyCase{"Healthcheck", "GET /healthcheck?x=1 HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n" + kText + "\r\nOK\n", true},
        ReplyCase{"BufferedBody", "GET /size?2048 HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + kText + "\r\n" + a2048, true},
        ReplyCase{"ChunkedBody", "GET /size?2049 HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kText + "Transfer-Encoding: chunked\r\n\r\n801\r\n" + a2049 +
                      "\r\n0\r\n\r\n",
                  true},
        ReplyCase{"Http10BufferedBodyCloses", "GET /size?2048 HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + kText + "\r\n" + a2048, false},
        ReplyCase{"Http10LongBodyDelimitedByClose", "GET /size?2049 HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + kText + "\r\n" + a2049, false},
        ReplyCase{"Http10KeepAliveWhenAsked", "GET /size?2048 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + kText +
                      "Connection: keep-alive\r\n\r\n" + a2048,
                  true},
        ReplyCase{"Http10KeepAliveLostToLongBody", "GET /size?2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + kText + "\r\n" + a2049, false},
        ReplyCase{"ClientAsksToClose", "GET /size?3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n" + kText + "Connection: close\r\n\r\naaa",
                  false},
        ReplyCase{"HeadGetsHeadersOnly", "HEAD /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n" + kText + "\r\n", true},
        ReplyCase{"HeadOfLongBody", "HEAD /size?2049 HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kText + "\r\n", true},
        ReplyCase{"HeadOfEmptyBody", "HEAD /empty HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n", true},
        ReplyCase{"ErrorReplyAfterBodyAppends", "GET /late-error HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 15\r\n" + kText + "\r\npartial failed\n", true},
        ReplyCase{"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        ReplyCase{"GetStar", "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
        ReplyCase{"GetStarHttp10", "GET * HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
        ReplyCase{"UnknownPath", "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n",
                  "HTTP/1.1 404 Not Found\r\n" + kText +
                      "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
                  true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerFixture, DateIsCurrentImfFixdate) {
  Client client(port());
  ASSERT_TRUE(client.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  const auto date = reply->header("Date");
  ASSERT_TRUE(date);
  const std::time_t now = std::time(nullptr);
  // The clock is read after the reply arrived, so a second may have begun since the server wrote
  // the date. One second earlier is therefore accepted as well.
  EXPECT_TRUE(*date == http::httpDate(now) || *date == http::httpDate(now - 1)) << *date;
}

TEST_F(ServerFixture, ErrorReplyAfterBodyWritesDiagnostic) {
  Client client(port());
  ASSERT_TRUE(client.send("GET /late-error HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(client.read());
  // The line is written on the server's side and may come later than the reply, hence the waiting
  // search instead of a look at diagnostics().
  EXPECT_TRUE(sawDiagnostic("superfluous"));
}

TEST_F(ServerFixture, PipelinedRequestsAnsweredInOrder) {
  Client client(port());
  // All five requests go out in one send, so the server finds later requests already in its buffer
  // while it answers earlier ones. The unknown path comes first because its reply carries an extra
  // header that must not turn up in the next.
  ASSERT_TRUE(client.send("GET /absent HTTP/1.1\r\nHost: t\r\n\r\n"
                          "GET /size?1 HTTP/1.1\r\nHost: t\r\n\r\n"
                          "GET /size?2049 HTTP/1.1\r\nHost: t\r\n\r\n"
                          "HEAD /size?2 HTTP/1.1\r\nHost: t\r\n\r\n"
                          "GET /size?3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const auto notFound = client.read();
  const auto first = client.read();
  const auto second = client.read();
  // This is the reply to HEAD. Its Content-Length of 2 has no bytes behind it, and reading two
  // would eat the start of the following reply.
  const auto third = client.read(true);
  const auto fourth = client.read();
  ASSERT_TRUE(notFound && first && second && third && fourth);
  EXPECT_EQ(notFound->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first->body, "a");
  EXPECT_EQ(first->header("X-Content-Type-Options"), std::nullopt) << "a header of the reply before";
  EXPECT_EQ(second->body, std::string(2049, 'a'));
  EXPECT_EQ(third->header("Content-Length"), "2");
  EXPECT_EQ(fourth->body, "aaa");
  EXPECT_EQ(fourth->header("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
}

// A reply that closes its connection while the peer's next request waits
// unread in the socket, not yet in the connection's buffer (it arrived while
// the reply was being sent): closing at once would reset the connection and
// drop what the socket still held of the reply.
TEST_F(ServerFixture, ClosingReplyReachesAPeerWhoseNextRequestIsStillUnread) {
  Client client(port(), "127.0.0.1", false);
  client.setReceiveBuffer(65536);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send("GET /size?8388608 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.take(1));  // the reply has begun: the request was read
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(client.send("GET /size?1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply) << "the reply was cut off";
  EXPECT_EQ(reply->body.size(), 8388608u);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_FALSE(client.wasReset());
}

// Between requests a connection waits in place, is parked once idle for a
// sweep, and wakes from either state; a peer that ends a parked connection
// has it closed.
class ShortSweepTest : public ServerFixture {
 protected:
  // Short enough for a test to sit through several sweeps, yet longer than a quick exchange of
  // requests on loopback should take.
  static constexpr std::chrono::milliseconds kSweep{40};
  void configure(http::ServerOptions& options) override { options.idleSweepPeriod = kSweep; }
};

TEST_F(ShortSweepTest, KeptConnectionServesAcrossWaitingAndParking) {
  Client client(port());
  // Each call below asks for another size, so a late or repeated reply to an earlier request
  // cannot pass for the right one.
  const auto ask = [&client](std::size_t size) {
    if (!client.send("GET /size?" + std::to_string(size) + " HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
    const auto reply = client.read();
    return reply && reply->body == std::string(size, 'a');
  };
  ASSERT_TRUE(ask(1));  // parked at once after its first request
  ASSERT_TRUE(ask(2));  // waits in place from here on
  ASSERT_TRUE(ask(3));
  // Three periods are 120 ms. Wherever in its period the sweep stands when the wait begins, it
  // runs more than once before the wait is over.
  std::this_thread::sleep_for(3 * kSweep);
  ASSERT_TRUE(ask(4));  // woken from parking
  ASSERT_TRUE(ask(5));
  std::this_thread::sleep_for(3 * kSweep);
  // Only the sending side is shut, so the client can still see the server close the connection in
  // answer.
  client.finishSending();
  EXPECT_TRUE(client.closedByServer());
}

// While a handler waits on something else (the upstream), the server watches
// for the peer's hang-up. An end of stream is one, unless the reply closes the
// connection anyway: then the peer may have shut down only its sending side,
// as HTTP/1.0 clients do, and still read the reply.
class HangUpWatchTest : public ServerFixture {
 protected:
  HangUpWatchTest() {
    router_.handle("/watched", [](http::Request& r, http::ResponseWriter& w) -> servertest::Awaitable {
      r.watchForHangUp();
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
      co_await timer.async_wait(boost::asio::use_awaitable);
      w.write("answered");
    });
    router_.handle("/watched-fault", [](http::Request& r, http::ResponseWriter&) -> servertest::Awaitable {
      r.watchForHangUp();
      if (!r.path().empty()) throw std::runtime_error("boom");
      co_return;
    });
  }
};

TEST_F(HangUpWatchTest, EndOfStreamIsAHangUpUnlessTheReplyClosesTheConnection) {
  const std::pair<std::string, bool> cases[] = {
      {"GET /watched HTTP/1.0\r\n\r\n", true},
      {"GET /watched HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET /watched HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
      {"GET /watched HTTP/1.1\r\nHost: t\r\n\r\n", false},
  };
  for (const auto& [request, answered] : cases) {
    Client client(port());
    ASSERT_TRUE(client.send(request));
    client.shutdownSend();
    const auto reply = client.read();
    ASSERT_EQ(reply.has_value(), answered) << request;
    if (reply) {
      EXPECT_EQ(reply->body, "answered") << request;
    }
  }
}

// Each request of a connection gets a watch of its own: a wait left from the
// one before does not take the next one's peer for gone, nor miss its hang-up.
TEST_F(HangUpWatchTest, EachRequestOfAConnectionIsWatchedAfresh) {
  Client client(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send("GET /watched HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = client.read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "answered");
  }
  ASSERT_TRUE(client.send("GET /watched HTTP/1.1\r\nHost: t\r\n\r\n"));
  client.shutdownSend();
  EXPECT_FALSE(client.read());
}

// A handler that fails while the watch waits ends its connection, which is
// freed once that wait is over: none stays open.
TEST_F(HangUpWatchTest, FaultWhileWatchedClosesTheConnection) {
  for (int i = 0; i < 4; ++i) {
    Client client(port());
    ASSERT_TRUE(client.send("GET /watched-fault HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_FALSE(client.read());
  }
  EXPECT_TRUE(sawDiagnostic(": boom"));
  for (int i = 0; i < 2000 && server_->openConnections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server_->openConnections(), 0u);
}

// A connection waiting in place between requests, with no sweep to park it:
// what arrives after a read that left the socket empty must still wake it,
// whether it comes while the connection waits or while a handler is busy.
class WaitInPlaceTest : public ServerFixture {
 protected:
  WaitInPlaceTest() {
    // Answers after a pause, with the loop free meanwhile.
    router_.handle("/pause", [this](http::Request&, http::ResponseWriter& w) -> servertest::Awaitable {
      paused_ = true;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await timer.async_wait(boost::asio::use_awaitable);
      w.write("paused");
    });
  }
  void configure(http::ServerOptions& options) override { options.idleSweepPeriod = std::chrono::hours(1); }

  std::atomic<bool> paused_ = false;  // a /pause handler has begun

  // Two requests bring the connection to wait in place.
  static void warmUp(Client& client) {
    for (int i = 0; i < 2; ++i) {
      // A failed assertion in a helper returns from the helper only. The calling test goes on,
      // with the failure recorded.
      ASSERT_TRUE(client.send("GET /size?1 HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(client.read());
    }
  }
};

TEST_F(WaitInPlaceTest, EndOfStreamBehindTheLastRequestsClosesTheConnection) {
  // In the first case the end of stream follows a request that is answered at once. In the second
  // it can arrive while the first handler is still in its pause, with another request queued
  // behind it.
  for (const std::string last : {"GET /size?2 HTTP/1.1\r\nHost: t\r\n\r\n",
                                 "GET /pause HTTP/1.1\r\nHost: t\r\n\r\nGET /size?2 HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    Client client(port());
    warmUp(client);
    // The end of stream may reach the relay with the request bytes or after them.
    ASSERT_TRUE(client.send(last));
    client.finishSending();
    // The second case has one more reply, "paused", which must be taken before the one compared
    // below.
    if (last.find("/pause") != std::string::npos) {
      ASSERT_TRUE(client.read());
    }
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "aa");
    EXPECT_TRUE(client.closedByServer()) << last;
  }
}

TEST_F(WaitInPlaceTest, RequestArrivingWhileAHandlerWaitsIsServed) {
  Client client(port());
  warmUp(client);
  ASSERT_TRUE(client.send("GET /pause HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (int i = 0; i < 2000 && !paused_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(paused_);
  ASSERT_TRUE(client.send("GET /size?3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto paused = client.read();
  const auto next = client.read();
  ASSERT_TRUE(paused && next);
  EXPECT_EQ(paused->body, "paused");
  EXPECT_EQ(next->body, "aaa");
  // And again once the connection waits with nothing in flight.
  ASSERT_TRUE(client.send("GET /size?4 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto last = client.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "aaaa");
}

TEST_F(ServerFixture, ConnectionsAreServedConcurrently) {
  // An idle connection that sent half a head holds up nobody else.
  Client stalled(port());
  // The head breaks off inside the name "Host". The server has to keep these bytes and join them
  // with the rest sent after the loop.
  ASSERT_TRUE(stalled.send("GET /healthcheck HTTP/1.1\r\nHo"));
  // Eight connections against the fixture's two loops, each closed before the next one opens.
  for (int i = 0; i < 8; ++i) {
    Client other(port());
    ASSERT_TRUE(other.send("GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = other.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "OK\n");
  }
  ASSERT_TRUE(stalled.send("st: t\r\n\r\n"));
  const auto late = stalled.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "OK\n");
}

TEST_F(ServerFixture, HandlerFaultEndsOnlyItsConnection) {
  // Opened and used before the fault, so its second request shows that a connection already being
  // served outlives another one's exception.
  Client bystander(port());
  ASSERT_TRUE(bystander.send("GET /size?1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(bystander.read());

  Client client(port());
  ASSERT_TRUE(client.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The exception leaves the handler before anything was written, and the client gets no reply at
  // all, not even a 500.
  EXPECT_FALSE(client.read());
  // The client's port stands between the two parts and differs from run to run, so they are looked
  // for separately.
  EXPECT_TRUE(sawDiagnostic("http: fault serving 127.0.0.1:"));
  EXPECT_TRUE(sawDiagnostic(": boom"));

  ASSERT_TRUE(bystander.send("GET /size?2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = bystander.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "aa");
}

}  // namespace

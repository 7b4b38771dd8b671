// The libcurl client against the mock upstream, reached through its CONNECT
// proxy over TLS and HTTP/2. test_upstream_client.py starts the mock and runs
// this program with the environment pointing at it: HTTPS_PROXY and
// SSL_CERT_FILE name the mock, and https_proxy, ALL_PROXY, NO_PROXY and
// no_proxy are set to mislead a client that read them as libcurl would.
#include "relay/upstream/upstream_client.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

// Posts forms through relay::upstreamClient() and checks each ExchangeResult: the reply, the
// failure text, the protocol, the redirects followed and the connection used. A test spawns
// coroutines on an io_context of its own, calls run(), which comes back once they have finished,
// and then reads the results they wrote into its frame. Where the mock echoes a post, echoed()
// turns the reply into an Echo, so the test compares what the server received with what was sent.
// The gauge test also samples from a second thread while the loop is busy.
const std::string kBase = "https://gw.prd.api.enedis.fr";

class UpstreamClientTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here makes gtest skip the test body, so nothing is posted without the
  // mock's settings.
  void SetUp() override {
    // The client reads the environment once, at its first exchange.
    ASSERT_NE(std::getenv("HTTPS_PROXY"), nullptr) << "run by test_upstream_client.py, beside the mock";
    ASSERT_NE(std::getenv("SSL_CERT_FILE"), nullptr) << "run by test_upstream_client.py, beside the mock";
  }
};

// Runs `n` exchanges at once on one event loop and returns their results.
std::vector<relay::ExchangeResult> exchangeAll(const std::vector<std::string>& paths,
                                               const std::string& body = "a=b") {
  boost::asio::io_context io;
  // Sized before any coroutine starts: each writes its own slot, so the results keep the order of
  // the paths whichever exchange ends first, and no slot moves while it is being referred to.
  std::vector<relay::ExchangeResult> results(paths.size());
  const auto loopThread = std::this_thread::get_id();
  for (size_t i = 0; i < paths.size(); ++i) {
    // The coroutine only gets queued here, as this thread is not running the loop yet; all of them
    // start inside run() and so overlap. By then the loop variable has moved on, which is why i is
    // captured by value.
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          results[i] = co_await relay::upstreamClient().postForm(kBase + paths[i], body);
          EXPECT_EQ(std::this_thread::get_id(), loopThread) << "resumed off the event loop";
        },
        boost::asio::detached);
  }
  // Blocks until the last coroutine is done. An exception leaving a detached coroutine is dropped,
  // and its slot would keep the default result.
  io.run();
  return results;
}

relay::ExchangeResult exchange(const std::string& path, const std::string& body = "a=b") {
  return exchangeAll({path}, body)[0];
}

// What the mock's echo reply says it received.
struct Echo {
  std::string method, body, protocol;
  // Stays -1 when the reply was not a JSON object.
  std::int64_t connection = -1;
};

// A body that is not a JSON object gives a default Echo, so the caller's comparison fails with a
// readable message. An object that lacks a field, or holds it with another type, makes at() or the
// as_ call throw instead.
Echo echoed(const relay::ExchangeResult& r) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return {};
  const auto& o = v.as_object();
  return {std::string(o.at("method").as_string()), std::string(o.at("body").as_string()),
          std::string(o.at("protocol").as_string()), o.at("connection").as_int64()};
}

TEST_F(UpstreamClientTest, PostsTheFormOverHttp2) {
  const auto r = exchange("/v1/oauth2/token", "client_id=x&code=");
  ASSERT_FALSE(r.failed) << r.failure;
  EXPECT_TRUE(r.hasResponse);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.statusText, "200 OK");
  const auto e = echoed(r);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.body, "client_id=x&code=");
  // The protocol as the server saw it, not as the client reports it.
  EXPECT_EQ(e.protocol, "h2");
}

// A refusal from the server is still a completed exchange: failed stays false and the status and
// body are handed on. 299 has no standard phrase, so its text is the number and the space after
// it.
TEST_F(UpstreamClientTest, ReplyStatusesAndTheirTexts) {
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  for (const Case& c : {Case{"/status/400", 400, "400 Bad Request"},
                        Case{"/status/503", 503, "503 Service Unavailable"},
                        Case{"/status/299", 299, "299 "}}) {
    const auto r = exchange(c.path);
    ASSERT_FALSE(r.failed) << c.path << ": " << r.failure;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.statusText, c.text) << c.path;
    EXPECT_EQ(r.body, "refused") << c.path;
  }
}

TEST_F(UpstreamClientTest, DecodesAGzipReply) {
  const auto r = exchange("/gzip", "k=v");
  ASSERT_FALSE(r.failed) << r.failure;
  // Only decompressed bytes parse as JSON; a body left compressed would give a default Echo and
  // not "k=v".
  EXPECT_EQ(echoed(r).body, "k=v");
}

// After 301, 302 and 303 the final request is a GET; 307 and 308 repeat the POST with its form.
TEST_F(UpstreamClientTest, FollowsRedirectsAsTheirCodeSays) {
  struct Case {
    std::string path;
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{"/redirect/301/1", "GET", ""}, Case{"/redirect/302/3", "GET", ""},
                        Case{"/redirect/303/1", "GET", ""}, Case{"/redirect/307/3", "POST", "a=b"},
                        Case{"/redirect/308/1", "POST", "a=b"},
                        Case{"/redirect/302/10", "GET", ""}}) {
    const auto r = exchange(c.path);
    ASSERT_FALSE(r.failed) << c.path << ": " << r.failure;
    EXPECT_EQ(r.statusText, "200 OK") << c.path;
    const auto e = echoed(r);
    EXPECT_EQ(e.method, c.method) << c.path;
    EXPECT_EQ(e.body, c.body) << c.path;
  }
}

// Here failed and hasResponse are both true: giving up on redirects still hands over the last 302.
// A caller can't take failed to mean that no reply came.
TEST_F(UpstreamClientTest, StopsAfterTenRedirectsWithTheLastReply) {
  const auto r = exchange("/loop/0");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.failure, "stopped after 10 redirects");
  EXPECT_TRUE(r.hasResponse);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.statusText, "302 Found");
  EXPECT_EQ(r.body, "");
}

TEST_F(UpstreamClientTest, FailuresWithoutAReply) {
  struct Case {
    std::string url;
    std::string cause;  // a part of the failure text
  };
  for (const Case& c : {Case{kBase + "/close", ""},
                        // The mock's certificate names only the token host.
                        Case{"https://other.example.com/x", "other.example.com"},
                        Case{"http://gw.prd.api.enedis.fr/x", "http"},
                        // NO_PROXY: straight to a port where nothing listens.
                        Case{"https://127.0.0.1:1/x", "127.0.0.1 port 1"}}) {
    // The cases carry whole addresses, so they can't go through exchange(), which puts kBase in
    // front.
    boost::asio::io_context io;
    relay::ExchangeResult r;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          r = co_await relay::upstreamClient().postForm(c.url, "a=b");
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(r.failed) << c.url;
    EXPECT_FALSE(r.hasResponse) << c.url;
    EXPECT_FALSE(r.failure.empty()) << c.url;
    EXPECT_NE(r.failure.find(c.cause), std::string::npos) << c.url << ": " << r.failure;
  }
}

// Each event loop has its pool: the two exchanges run one after the other on
// one loop.
TEST_F(UpstreamClientTest, SequentialExchangesReuseOneConnection) {
  boost::asio::io_context io;
  relay::ExchangeResult a, b;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        a = co_await relay::upstreamClient().postForm(kBase + "/echo", "a=b");
        b = co_await relay::upstreamClient().postForm(kBase + "/echo", "a=b");
      },
      boost::asio::detached);
  io.run();
  // Both must have succeeded before their echoes mean anything; joining the two failure texts
  // shows whichever one is set.
  ASSERT_FALSE(a.failed || b.failed) << a.failure << b.failure;
  EXPECT_EQ(echoed(a).connection, echoed(b).connection);
}

TEST_F(UpstreamClientTest, ConcurrentExchangesShareOneHttp2Connection) {
  // The delayed replies keep the 32 posts open together. The set drops repeated connection
  // numbers, so a client that opened a second connection would leave two entries.
  const std::vector<std::string> paths(32, "/delay/300");
  std::set<std::int64_t> connections;
  for (const auto& r : exchangeAll(paths)) {
    ASSERT_FALSE(r.failed) << r.failure;
    connections.insert(echoed(r).connection);
  }
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace

namespace {

TEST_F(UpstreamClientTest, GaugesCountExchangesAndConnectionsByProtocol) {
  boost::asio::io_context io;
  relay::ExchangeResult result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await relay::upstreamClient().postForm(kBase + "/delay/600", "a=b");
      },
      boost::asio::detached);
  relay::UpstreamGauges during;
  // run() occupies this thread, so the gauges are sampled from another one, 300 ms in, while the
  // delayed reply is still awaited. upstreamGauges() is thus called off the loop's thread.
  std::thread probe([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    during = relay::upstreamGauges();
  });
  io.run();
  // Joining before during is read makes the probe's write visible here and keeps the two threads
  // from touching it at once.
  probe.join();
  ASSERT_FALSE(result.failed) << result.failure;
  EXPECT_EQ(during.inFlight, 1);
  EXPECT_GE(during.http2, 1);
  // io is still in scope, and with it the loop's pool, so the idle connection goes on being
  // counted though nothing is in flight.
  const relay::UpstreamGauges after = relay::upstreamGauges();
  EXPECT_EQ(after.inFlight, 0);
  EXPECT_EQ(after.http1, 0);
  EXPECT_GE(after.http2, 1);  // kept in the pool
}

}  // namespace

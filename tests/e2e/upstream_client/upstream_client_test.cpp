// The upstream client against the mock upstream, reached through its CONNECT
// proxy over TLS and HTTP/2. test_upstream_client.py starts the mock and runs
// this program with the environment pointing at it: HTTPS_PROXY and
// SSL_CERT_FILE name the mock, and https_proxy, ALL_PROXY, NO_PROXY and
// no_proxy are set to mislead a client that read the wrong ones.
#include "relay/upstream/upstream_client.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "relay/upstream/loop_client.hpp"

namespace {

// Posts forms through relay::upstreamClient() and checks each ExchangeResult: the reply, the
// failure text, the protocol, the redirects followed and the connection used. A test spawns
// coroutines on an io_context of its own, calls run(), which comes back once they have finished,
// and then reads the results they wrote into its frame. Where the mock echoes a post, echoed()
// turns the reply into an Echo, so the test compares what the server received with what was sent.
// The gauge test also samples from a second thread while the loop is busy.
const std::string kBase = "https://gw.prd.api.enedis.fr";

relay::Upstream& client() { return relay::upstreamClient(); }
relay::UpstreamGauges gauges() { return relay::upstreamGauges(); }

// Runs `io` until `left` coroutines are done: pooled connections keep their
// reads and timers pending, and go with the io_context.
void runUntil(boost::asio::io_context& io, const std::size_t& left) {
  while (left > 0 && io.run_one() > 0) {
  }
}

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
  std::vector<relay::ExchangeResult> results(paths.size());
  const auto loopThread = std::this_thread::get_id();
  std::size_t left = paths.size();
  for (size_t i = 0; i < paths.size(); ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          results[i] = co_await client().postForm(kBase + paths[i], body);
          EXPECT_EQ(std::this_thread::get_id(), loopThread) << "resumed off the event loop";
          --left;
        },
        boost::asio::detached);
  }
  runUntil(io, left);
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
    boost::asio::io_context io;
    relay::ExchangeResult r;
    std::size_t left = 1;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          r = co_await client().postForm(c.url, "a=b");
          --left;
        },
        boost::asio::detached);
    runUntil(io, left);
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
  std::size_t left = 1;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        a = co_await client().postForm(kBase + "/echo", "a=b");
        b = co_await client().postForm(kBase + "/echo", "a=b");
        --left;
      },
      boost::asio::detached);
  runUntil(io, left);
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
  std::size_t left = 1;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await client().postForm(kBase + "/delay/600", "a=b");
        --left;
      },
      boost::asio::detached);
  relay::UpstreamGauges during;
  std::thread probe([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    during = gauges();
  });
  runUntil(io, left);
  probe.join();
  ASSERT_FALSE(result.failed) << result.failure;
  EXPECT_EQ(during.inFlight, 1);
  EXPECT_GE(during.http2, 1);
  const relay::UpstreamGauges after = gauges();
  EXPECT_EQ(after.inFlight, 0);
  EXPECT_EQ(after.http1, 0);
  EXPECT_GE(after.http2, 1);  // kept in the pool
}

}  // namespace

namespace {

// A proxy on loopback that accepts tunnels and answers each CONNECT with
// `reply`, or, when it is empty, never answers; it counts the connections.
class StubProxy {
 public:
  explicit StubProxy(std::string reply) : reply_(std::move(reply)), acceptor_(io_) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StubProxy() {
    boost::asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      ++accepted_;
      auto& kept = sockets_.emplace_back(std::move(s));
      if (!reply_.empty()) {
        boost::system::error_code ignored;
        boost::asio::write(kept, boost::asio::buffer(reply_), ignored);
      }
      accept();
    });
  }

  std::string reply_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> sockets_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// `n` exchanges at once on a loop client of its own, with these limits and proxy.
std::vector<relay::ExchangeResult> exchangeThrough(const std::string& proxy, relay::UpstreamLimits limits,
                                                   std::size_t n, const std::string& path = "/echo") {
  relay::ClientEnvironment env = relay::readClientEnvironment(relay::processEnv);
  env.proxy = proxy;
  env.noProxy.clear();
  auto own = relay::makeLoopUpstreamClient(limits, 1, env);
  std::vector<relay::ExchangeResult> results(n);
  std::size_t left = n;
  {
    boost::asio::io_context io;
    for (std::size_t i = 0; i < n; ++i)
      boost::asio::co_spawn(
          io,
          [&, i]() -> boost::asio::awaitable<void> {
            results[i] = co_await own->postForm(kBase + path, "a=b");
            --left;
          },
          boost::asio::detached);
    runUntil(io, left);
  }
  return results;
}

// Nothing of their forms left: each is told to come back, and the one
// connection opened for the first is all that was opened.
TEST_F(UpstreamClientTest, StillWaitingForAConnectionAtTheLimitIsQueued) {
  StubProxy silent("");
  relay::UpstreamLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  for (const auto& r : exchangeThrough(silent.url(), limits, 5)) {
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.hasResponse);
    EXPECT_EQ(r.kind, relay::FailureKind::queued);
    EXPECT_EQ(r.failure, "no upstream connection within 300ms");
  }
  EXPECT_EQ(silent.accepted(), 1);
}

TEST_F(UpstreamClientTest, AFormThatLeftAndRanPastTheLimitTimesOut) {
  relay::UpstreamLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  const auto r = exchangeThrough(std::getenv("HTTPS_PROXY"), limits, 1, "/delay/2000")[0];
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.kind, relay::FailureKind::timeout);
  EXPECT_EQ(r.failure, "exchange took longer than 300ms");
}

// Exchanges one after another on a loop client of its own, each after its pause.
std::vector<relay::ExchangeResult> exchangesAfterPauses(const std::string& proxy, relay::UpstreamLimits limits,
                                                        const std::vector<std::chrono::milliseconds>& pauses) {
  relay::ClientEnvironment env = relay::readClientEnvironment(relay::processEnv);
  env.proxy = proxy;
  env.noProxy.clear();
  auto own = relay::makeLoopUpstreamClient(limits, 1, env);
  std::vector<relay::ExchangeResult> results;
  std::size_t left = 1;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer pause(io);
        for (const auto p : pauses) {
          pause.expires_after(p);
          co_await pause.async_wait(boost::asio::use_awaitable);
          results.push_back(co_await own->postForm(kBase + "/echo", "a=b"));
        }
        --left;
      },
      boost::asio::detached);
  runUntil(io, left);
  return results;
}

// A connection idle past its limit is closed: the next exchange opens another.
TEST_F(UpstreamClientTest, AConnectionIdlePastItsLimitIsClosed) {
  using std::chrono::milliseconds;
  const std::vector<milliseconds> pauses{milliseconds(0), milliseconds(600)};
  relay::UpstreamLimits kept, closed;
  closed.idleLimit = milliseconds(100);
  const auto a = exchangesAfterPauses(std::getenv("HTTPS_PROXY"), kept, pauses);
  const auto b = exchangesAfterPauses(std::getenv("HTTPS_PROXY"), closed, pauses);
  for (const auto& r : {a[0], a[1], b[0], b[1]}) ASSERT_FALSE(r.failed) << r.failure;
  EXPECT_EQ(echoed(a[0]).connection, echoed(a[1]).connection);
  EXPECT_NE(echoed(b[0]).connection, echoed(b[1]).connection);
}

// The proxy's name is resolved again for a new connection once its time has
// passed, and not before. The name lives in a hosts file of this process's own
// mount namespace, which the test rewrites.
TEST_F(UpstreamClientTest, ANameIsResolvedAgainForNewConnectionsOnceItsTimeHasPassed) {
  using std::chrono::milliseconds;
  char path[] = "/tmp/relay-hosts-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto write = [&](const char* address) {
    std::ofstream(path, std::ios::trunc) << "127.0.0.1 localhost\n" << address << " proxy.relay.test\n";
  };
  write("127.0.0.1");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    std::remove(path);
    GTEST_SKIP() << "no mount namespace of its own here (needs root)";
  }
  const std::string proxy = std::getenv("HTTPS_PROXY");
  const std::string named = "http://proxy.relay.test" + proxy.substr(proxy.rfind(':'));
  relay::UpstreamLimits limits;
  limits.idleLimit = milliseconds(100);  // every exchange after a pause needs a new connection
  limits.resolvedFor = milliseconds(2000);
  // The first exchange resolves the name; then it moves to an address where
  // nothing listens, which only a new resolution sees.
  std::thread moveName([&] {
    std::this_thread::sleep_for(milliseconds(200));
    write("127.0.0.3");
  });
  const auto r = exchangesAfterPauses(named, limits, {milliseconds(0), milliseconds(600), milliseconds(2500)});
  moveName.join();
  ::umount(const_cast<const char*>("/etc/hosts"));
  std::remove(path);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].failed) << r[0].failure;
  EXPECT_FALSE(r[1].failed) << r[1].failure;  // a new connection, to the address still held
  EXPECT_NE(echoed(r[0]).connection, echoed(r[1]).connection);
  EXPECT_TRUE(r[2].failed);  // resolved again, to where nothing listens
  EXPECT_EQ(r[2].kind, relay::FailureKind::connect) << r[2].failure;
}

TEST_F(UpstreamClientTest, ProxyFaults) {
  StubProxy refusing("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  const struct {
    std::string proxy;
    std::string failure;
  } cases[] = {
      {refusing.url(), "proxy refused the tunnel to gw.prd.api.enedis.fr:443: 403 Forbidden"},
      {"socks5://127.0.0.1:1", "proxy scheme \"socks5\" is not supported (only http and https)"},
      {"http://127.0.0.1:1", "Failed to connect to proxy 127.0.0.1 port 1: Connection refused"},
  };
  for (const auto& c : cases) {
    const auto both = exchangeThrough(c.proxy, {}, 2);
    const auto& r = both[1];
    EXPECT_EQ(both[0].failure, r.failure);
    EXPECT_TRUE(r.failed) << c.proxy;
    EXPECT_EQ(r.kind, relay::FailureKind::connect) << c.proxy;
    EXPECT_EQ(r.failure, c.failure) << c.proxy;
  }
}

}  // namespace

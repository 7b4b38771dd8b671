// Opening a connection to an upstream: its addresses raced over TCP, the
// CONNECT tunnel through a proxy (itself over TLS for an https proxy), the TLS
// handshake with the upstream; then the protocol ALPN chose.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "relay/upstream/loop_client_types.hpp"
#include "relay/upstream/no_proxy.hpp"

namespace relay::loop_client {

namespace http = beast::http;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
const std::string kConnectTimedOut =
    "Connection timed out after " +
    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit).count()) + " milliseconds";
// RFC 8305's head start of the first address family over the other.
constexpr auto kHeadStart = std::chrono::milliseconds(200);
constexpr int kKeepAliveSeconds = 30;

// The process is out of descriptors for the moment: nothing says the upstream
// or the exchange is at fault.
bool descriptorShortage(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

std::string endpointText(const std::string& host, int port) { return host + " port " + std::to_string(port); }

std::string tlsFailure(const std::string& host, const error_code& ec, SSL* ssl) {
  std::string why = ec.message();
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) why = std::string("certificate refused: ") + X509_verify_cert_error_string(verify);
  }
  return "TLS handshake with " + host + " failed: " + why;
}

// Certificate checks for `host` on a TLS client: its name (or address) in the
// certificate, and SNI for a name.
void expectHost(SSL* ssl, const std::string& host) {
  error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!notAnAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
}

}  // namespace

void Connection::start() {
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void Connection::armLimit(std::chrono::nanoseconds limit) {
  timedOut_ = false;
  timer_.expires_after(limit);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timedOut_ = true;
      error_code ignored;
      self->tls_.next_layer().socket().close(ignored);
    }
  });
}

void Connection::abortOpening() {
  timer_.cancel();
  closed_ = true;
  error_code ignored;
  tls_.next_layer().socket().close(ignored);
}

void Connection::failOpen(std::string cause, FailureKind kind) {
  abortOpening();
  origin_.failed(id_, std::move(cause), kind);
}

void Connection::shortOfDescriptors(const std::string& cause) {
  abortOpening();
  origin_.shortage(id_, cause);
}

void Connection::counted(Protocol p, long delta) {
  if (p == Protocol::http2) origin_.shared().http2.fetch_add(delta, std::memory_order_relaxed);
  if (p == Protocol::http1) origin_.shared().http1.fetch_add(delta, std::memory_order_relaxed);
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  leaveIdle();
  timer_.cancel();
  idleTimer_.cancel();
  error_code ignored;
  tls_.next_layer().socket().close(ignored);
  counted(protocol_, -1);
  origin_.closed(id_);
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  const bool opened = co_await open();
  if (!opened) co_return;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(tls_.native_handle(), &alpn, &alpnLength);
  const bool h2 = alpnLength == 2 && alpn[0] == 'h' && alpn[1] == '2';
  protocol_ = h2 ? Protocol::http2 : Protocol::http1;
  counted(protocol_, 1);
  if (h2) {
    if (!startSession()) {
      lost("HTTP/2 session could not start");
      co_return;
    }
    origin_.ready(id_, Protocol::http2, kInitialStreams);
    becomeIdle();
    co_await readLoop();
  } else {
    origin_.ready(id_, Protocol::http1, 1);
    becomeIdle();
  }
}

asio::awaitable<bool> Connection::open() {
  Shared& shared = origin_.shared();
  const bool viaProxy = !shared.environment.proxy.empty() &&
                        !bypassesProxy(shared.environment.noProxy, origin_.host(), origin_.port());
  if (viaProxy && !shared.proxy.error.empty()) {
    failOpen(shared.proxy.error, FailureKind::connect);
    co_return false;
  }
  armLimit(kConnectLimit);
  // (No co_await inside a condition: GCC 12 miscompiles some of them.)
  bool ok = false;
  if (viaProxy) {
    ok = co_await connectTcp(shared.proxy.host, shared.proxy.port, true);
  } else {
    ok = co_await connectTcp(origin_.host(), origin_.port(), false);
  }
  if (!ok) co_return false;
  if (viaProxy && shared.proxy.tls) {
    ok = co_await proxyHandshake();
    if (!ok) co_return false;
  }
  if (viaProxy) {
    ok = co_await tunnel();
    if (!ok) co_return false;
  }
  timer_.cancel();
  co_return co_await handshake();
}

// Every address in turn, each given a head start over the next, until one
// connects; all within the connect limit.
asio::awaitable<bool> Connection::connectTcp(const std::string& host, int port, bool proxy) {
  const std::string what = (proxy ? "Failed to connect to proxy " : "Failed to connect to ") + endpointText(host, port);
  error_code ec;
  const auto endpoints = co_await origin_.loop().resolve(host, port, ec);
  if (closed_) co_return false;
  if (descriptorShortage(ec)) {
    shortOfDescriptors((proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + host + ": " + ec.message());
    co_return false;
  }
  if (ec || endpoints.empty()) {
    failOpen((proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + host, FailureKind::connect);
    co_return false;
  }
  struct Race {
    explicit Race(const asio::any_io_executor& e) : wake(e) {}
    asio::steady_timer wake;
    std::optional<tcp::socket> winner;
    std::vector<std::unique_ptr<tcp::socket>> attempts;
    error_code last;
    int pending = 0;
  };
  auto race = std::make_shared<Race>(executor_);
  for (std::size_t i = 0; i < endpoints.size() && !race->winner && !timedOut_; ++i) {
    auto& s = race->attempts.emplace_back(std::make_unique<tcp::socket>(executor_));
    ++race->pending;
    s->async_connect(endpoints[i], [race, s = s.get()](error_code e) {
      --race->pending;
      if (!e && !race->winner) race->winner.emplace(std::move(*s));
      else if (e) race->last = e;
      race->wake.cancel();
    });
    race->wake.expires_after(kHeadStart);
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A failed attempt gives way to the next at once; a pending one after its head start.
  }
  while (!race->winner && race->pending > 0 && !timedOut_) {
    race->wake.expires_after(std::chrono::milliseconds(100));
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (auto& s : race->attempts) {
    error_code ignored;
    if (s->is_open()) s->close(ignored);
  }
  if (closed_) co_return false;
  if (!race->winner) {
    if (timedOut_) failOpen(kConnectTimedOut, FailureKind::connect);
    else if (descriptorShortage(race->last)) shortOfDescriptors(what + ": " + race->last.message());
    else failOpen(what + ": " + race->last.message(), FailureKind::connect);
    co_return false;
  }
  tcp::socket& socket = tls_.next_layer().socket();
  socket = std::move(*race->winner);
  const int one = 1, idle = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  co_return true;
}

asio::awaitable<bool> Connection::tunnel() {
  const Shared& shared = origin_.shared();
  const std::string authority = (origin_.host().find(':') != std::string::npos ? "[" + origin_.host() + "]" : origin_.host()) +
                                ":" + std::to_string(origin_.port());
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!shared.proxy.authorization.empty()) req.set(http::field::proxy_authorization, shared.proxy.authorization);
  error_code we, re;
  co_await http::async_write(tls_.next_layer(), req, asio::redirect_error(asio::use_awaitable, we));
  const std::string what = "proxy tunnel to " + authority;
  if (we) {
    failOpen(timedOut_ ? kConnectTimedOut : what + " failed: " + we.message(), FailureKind::connect);
    co_return false;
  }
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body: the tunnel follows its head
  co_await http::async_read_header(tls_.next_layer(), buffer_, parser, asio::redirect_error(asio::use_awaitable, re));
  if (re) {
    failOpen(timedOut_ ? kConnectTimedOut : what + " failed: " + re.message(), FailureKind::connect);
    co_return false;
  }
  const auto& head = parser.get();
  if (head.result_int() / 100 != 2) {
    failOpen("proxy refused the tunnel to " + authority + ": " + std::to_string(head.result_int()) + " " +
                 std::string(head.reason()),
             FailureKind::connect);
    co_return false;
  }
  if (buffer_.size() != 0) {
    failOpen(what + " failed: the proxy sent bytes past its reply", FailureKind::connect);
    co_return false;
  }
  co_return true;
}

// TLS with an https proxy, verified as the upstream is, speaking HTTP/1.1 for
// its CONNECT; within the connect limit.
asio::awaitable<bool> Connection::proxyHandshake() {
  const std::string& host = origin_.shared().proxy.host;
  auto& proxy = tls_.next_layer().proxyTls(*origin_.loop().tls);
  SSL* ssl = proxy.native_handle();
  expectHost(ssl, host);
  static constexpr unsigned char kHttp11[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, kHttp11, sizeof kHttp11 - 1);
  error_code ec;
  co_await proxy.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (closed_) co_return false;
  if (ec) {
    failOpen(timedOut_ ? kConnectTimedOut : "proxy " + tlsFailure(host, ec, ssl), FailureKind::connect);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::handshake() {
  SSL* ssl = tls_.native_handle();
  const std::string& host = origin_.host();
  expectHost(ssl, host);
  if (origin_.session() != nullptr) SSL_set_session(ssl, origin_.session());
  armLimit(kHandshakeLimit);
  error_code ec;
  co_await tls_.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  timer_.cancel();
  if (closed_) co_return false;
  if (ec) {
    failOpen(timedOut_ ? std::string("TLS handshake timeout") : tlsFailure(host, ec, ssl),
             FailureKind::tls);
    co_return false;
  }
  co_return true;
}

}  // namespace relay::loop_client

// The upstream client on the event loops' own sockets.
//
// Each io_context has its part of the client (LoopPart, a service of that
// io_context, gone with it), and in it a pool per origin (host and port): the
// admission that decides which exchange goes on which connection and when one
// opens (admission.hpp), the exchanges waiting, and the connections. A
// connection is one object that owns its whole life: the TCP connect (IPv6
// and IPv4 raced), the CONNECT tunnel through the proxy, TLS, then HTTP/2
// through nghttp2's session or HTTP/1.1 through Beast, as ALPN says.
//
// An exchange knows whether its form has left. One refused before it left (no
// connection within its limit, REFUSED_STREAM, above a GOAWAY's last stream)
// is put back or answered as queued; one that left and ran past its limit is
// a timeout. An exchange is not tied to its caller: the connection holds it
// until its reply has come.
#include "relay/upstream/loop_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/accept_retry.hpp"
#include "http/status_text.hpp"
#include "logging/logger.hpp"
#include "relay/upstream/admission.hpp"
#include "relay/upstream/gzip_decoder.hpp"
#include "relay/upstream/no_proxy.hpp"
#include "relay/upstream/posted_completion.hpp"
#include "relay/upstream/proxy_url.hpp"
#include "relay/upstream/redirect_rule.hpp"
#include "relay/upstream/trust_store.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
const std::string kConnectTimedOut =
    "Connection timed out after " +
    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit).count()) + " milliseconds";
// RFC 8305's head start of the first address family over the other.
constexpr auto kHeadStart = std::chrono::milliseconds(200);
constexpr int kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 100;
// A token reply is well under a kilobyte; the bound counts decoded bytes.
constexpr std::size_t kMaxReplyBody = 1024 * 1024;
constexpr std::size_t kReadSize = 32 * 1024;
// HTTP/2 streams per connection: assumed until the server's SETTINGS tell,
// and the most taken of a server that grants more.
constexpr long kInitialStreams = 100;
constexpr long kMaxStreams = 1000;
// An exchange refused unprocessed goes again at most this often.
constexpr int kMaxRetries = 8;
constexpr const char* kUserAgentH2 = "oauth-relay-http/2";
constexpr const char* kUserAgentH1 = "oauth-relay-http/1.1";

// What every loop of one client shares.
struct Shared {
  Shared(UpstreamLimits l, ClientEnvironment env)
      : limits(l),
        environment(std::move(env)),
        proxy(environment.proxy.empty() ? ProxyUrl{} : parseProxyUrl(environment.proxy)),
        trust(environment.caFile, environment.caDir) {}

  const UpstreamLimits limits;
  std::atomic<long> loops{1};
  const ClientEnvironment environment;
  const ProxyUrl proxy;  // host empty: none
  TrustStore trust;
  // Each loop's share of the connections to an origin, at least one.
  long perLoopConnections() const {
    return std::max(1L, (limits.maxConnections > 0 ? limits.maxConnections : 100) /
                            std::max(1L, loops.load(std::memory_order_relaxed)));
  }
  std::atomic<long> inFlight{0};
  std::atomic<long> http1{0};
  std::atomic<long> http2{0};
  std::atomic<long> idle{0};
};

// What one request of an exchange (the first, or one redirect) came to.
struct HopResult {
  bool failed = false;
  FailureKind kind = FailureKind::none;
  std::string failure;
  int status = 0;
  std::string statusText;
  std::string location;
  std::string body;
};

// One request of an exchange to one origin, from its admission to its reply.
struct Hop {
  std::uint64_t id = 0;
  std::shared_ptr<const Target> target;
  bool post = true;
  std::shared_ptr<const std::string> form;  // empty for a GET
  std::size_t formSent = 0;           // bytes handed to HTTP/2
  bool formLeft = false;              // some of the request has gone out
  int retries = 0;
  bool done = false;
  // The reply as it comes.
  HopResult result;
  bool gzip = false;
  std::unique_ptr<GzipDecoder> decoder;
  std::unique_ptr<Completion<HopResult>> completion;
  std::optional<asio::steady_timer> deadline;

  void complete(HopResult r) {
    if (done) return;
    done = true;
    if (deadline) deadline->cancel();
    if (completion) completion->complete(std::move(r));
    completion.reset();
  }
  void fail(std::string cause, FailureKind kind) {
    HopResult r;
    r.failed = true;
    r.failure = std::move(cause);
    r.kind = kind;
    complete(std::move(r));
  }
  // The reply body so far, within the bound, decoded when gzip; false once
  // past the bound.
  bool take(std::string_view data) {
    if (gzip) {
      if (!decoder) decoder = std::make_unique<GzipDecoder>(kMaxReplyBody);
      const auto s = decoder->feed(data, result.body);
      if (s == GzipDecoder::Status::corrupt) {
        fail("reply body is not valid gzip", FailureKind::other);
        return false;
      }
      return s == GzipDecoder::Status::ok;
    }
    if (result.body.size() + data.size() > kMaxReplyBody) return false;
    result.body.append(data);
    return true;
  }
  void tooLarge() { fail("reply body larger than " + std::to_string(kMaxReplyBody) + " bytes", FailureKind::tooLarge); }
  void resetReply() {
    result = {};
    gzip = false;
    decoder.reset();
    formSent = 0;
  }
};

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

// The stream under the upstream's TLS: the TCP socket itself or, through an
// https proxy, the TLS session with the proxy on that socket.
class Layer {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit Layer(const asio::any_io_executor& executor) : socket_(executor) {}
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }

  ssl::stream<tcp::socket&>& proxyTls(ssl::context& context) { return proxy_.emplace(socket_, context); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (proxy_) return proxy_->async_read_some(buffers, std::forward<Token>(token));
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (proxy_) return proxy_->async_write_some(buffers, std::forward<Token>(token));
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  std::optional<ssl::stream<tcp::socket&>> proxy_;
};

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

class Origin;
class LoopPart;

// One connection to an origin: its opening, then HTTP/2 or HTTP/1.1.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Origin& origin, std::uint64_t id, const asio::any_io_executor& executor, ssl::context& tls)
      : origin_(origin), id_(id), executor_(executor), tls_(executor, tls), timer_(executor), idleTimer_(executor) {}
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t id() const { return id_; }
  void start();
  void send(std::shared_ptr<Hop> hop);
  // The hop's limit passed while on this connection: its stream is ended.
  void abandon(const std::shared_ptr<Hop>& hop);
  void closeNow();

 private:
  // Once the server has spoken after the handshake (TLS 1.3 sends its
  // session tickets then), the session is kept for the origin's next connections.
  void keepSession();
  asio::awaitable<void> run();
  asio::awaitable<bool> open();
  asio::awaitable<bool> connectTcp(const std::string& host, int port, bool proxy);
  asio::awaitable<bool> proxyHandshake();
  asio::awaitable<bool> tunnel();
  asio::awaitable<bool> handshake();
  void abortOpening();
  void failOpen(std::string cause, FailureKind kind);
  void shortOfDescriptors(const std::string& cause);
  void armLimit(std::chrono::nanoseconds limit);
  void counted(Protocol p, long delta);

  // HTTP/2.
  bool startSession();
  asio::awaitable<void> readLoop();
  void scheduleFlush();
  void flush();
  void lost(const std::string& cause);
  void streamClosed(std::int32_t stream, std::uint32_t code);
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                      std::size_t, std::uint8_t, void*);
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int onClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int onFrame(nghttp2_session*, const nghttp2_frame*, void*);
  static int onNotSent(nghttp2_session*, const nghttp2_frame*, int, void*);
  static ssize_t readForm(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                          nghttp2_data_source*, void*);

  // HTTP/1.1.
  asio::awaitable<void> exchange1(std::shared_ptr<Hop> hop);
  void becomeIdle();
  void leaveIdle();

  Origin& origin_;
  const std::uint64_t id_;
  asio::any_io_executor executor_;
  ssl::stream<Layer> tls_;
  asio::steady_timer timer_;      // the limit of the phase under way
  asio::steady_timer idleTimer_;  // idle close
  bool timedOut_ = false;
  bool closed_ = false;
  bool isIdle_ = false;
  bool reused_ = false;
  bool sessionKept_ = false;
  Protocol protocol_ = Protocol::unknown;
  beast::flat_buffer buffer_;  // HTTP/1.1 reads, the proxy's reply
  // HTTP/2.
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Hop>> streams_;
  std::vector<std::uint8_t> in_;
  std::string out_;
  bool writing_ = false;
  bool flushPosted_ = false;
  bool flushAgain_ = false;
  std::string lostCause_;
};

// The pool of one origin on one loop.
class Origin {
 public:
  Origin(LoopPart& loop, Shared& shared, std::string host, int port)
      : loop_(loop), shared_(shared), host_(std::move(host)), port_(port), admission_(shared.perLoopConnections()) {}
  ~Origin() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  Shared& shared() { return shared_; }
  LoopPart& loop() { return loop_; }

  void submit(std::shared_ptr<Hop> hop) {
    waiting_[hop->id] = hop;
    admission_.enqueue(hop->id);
    apply();
  }
  // A hop refused unprocessed: again, first, unless it has been too often.
  void putBack(std::shared_ptr<Hop> hop) {
    if (hop->done) return;
    if (++hop->retries > kMaxRetries) {
      hop->fail("refused by the upstream " + std::to_string(kMaxRetries + 1) + " times unprocessed", FailureKind::other);
      return;
    }
    hop->resetReply();
    waiting_[hop->id] = hop;
    admission_.putBack(hop->id);
    apply();
  }
  // Its limit passed: true when it was still waiting for a connection.
  bool withdraw(std::uint64_t hop) {
    if (!admission_.withdraw(hop)) return false;
    waiting_.erase(hop);
    apply();
    return true;
  }
  void abandon(const std::shared_ptr<Hop>& hop) {
    for (auto& [id, c] : connections_) c->abandon(hop);
  }

  void ready(std::uint64_t c, Protocol p, long streams) {
    if (c > lastShort_) shortDelay_ = {};  // opened after the last shortage: it is over
    admission_.ready(c, p, streams);
    apply();
  }
  void streamLimit(std::uint64_t c, long streams) {
    admission_.streamLimit(c, streams);
    apply();
  }
  void finished(std::uint64_t c) {
    admission_.finished(c);
    apply();
  }
  void draining(std::uint64_t c) {
    admission_.draining(c);
    apply();
  }
  bool idle(std::uint64_t c) const { return admission_.idle(c); }
  void closed(std::uint64_t c) {
    connections_.erase(c);
    admission_.closed(c);
    apply();
  }
  void failed(std::uint64_t c, std::string cause, FailureKind kind) {
    failures_[c] = {std::move(cause), kind};
    auto keep = connections_[c];
    connections_.erase(c);
    admission_.closed(c, true);
    apply();
  }
  // Not opened for want of a descriptor: its exchanges keep waiting, and
  // opening is tried again after a pause that grows while the shortage lasts.
  void shortage(std::uint64_t c, const std::string& cause);

  SSL_SESSION* session() const { return session_; }
  // Keeps a copy of the connection's session for the next connection: the
  // session a connection holds is marked unusable when that connection ends
  // without a close_notify, as most of them end, the one it resumed included.
  void keepSession(SSL* ssl) {
    SSL_SESSION* live = SSL_get0_session(ssl);
    SSL_SESSION* s = live != nullptr && SSL_SESSION_is_resumable(live) ? SSL_SESSION_dup(live) : nullptr;
    if (s == nullptr) return;
    if (session_ != nullptr) SSL_SESSION_free(session_);
    session_ = s;
  }

 private:
  void apply();

  LoopPart& loop_;
  Shared& shared_;
  const std::string host_;
  const int port_;
  Admission admission_;
  std::map<std::uint64_t, std::shared_ptr<Hop>> waiting_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<std::uint64_t, std::pair<std::string, FailureKind>> failures_;
  SSL_SESSION* session_ = nullptr;
  bool applying_ = false;
  bool again_ = false;
  std::optional<asio::steady_timer> retry_;
  bool retryArmed_ = false;
  // The pause before opening again; zero outside a shortage of descriptors,
  // which lasts until a connection begun after its last failure opens.
  std::chrono::milliseconds shortDelay_{};
  std::uint64_t lastShort_ = 0;  // the last connection that failed for want of one
};

// A resolved name, kept for new connections a while.
struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  Clock::time_point at;
};

// One loop's part of a client.
class LoopPart {
 public:
  LoopPart(Shared& shared, asio::any_io_executor executor) : shared_(shared), executor_(executor), resolver_(executor) {}

  Shared& shared() { return shared_; }
  const asio::any_io_executor& executor() const { return executor_; }
  ssl::context* tls = nullptr;  // set once the trust store is ready

  Origin& origin(const std::string& host, int port) {
    if (last_ != nullptr && last_->port() == port && last_->host() == host) return *last_;
    auto& o = origins_[{host, port}];
    if (!o) o = std::make_unique<Origin>(*this, shared_, host, port);
    last_ = o.get();
    return *o;
  }
  // `url` read, kept while the loop's exchanges name the same address.
  std::shared_ptr<const Target> target(const std::string& url) {
    if (!lastTarget_ || lastUrl_ != url) {
      lastTarget_ = std::make_shared<const Target>(parseTarget(url));
      lastUrl_ = url;
    }
    return lastTarget_;
  }
  std::uint64_t nextHop() { return ++hops_; }

  // The addresses of `host`, resolved off the loop by Asio's resolver, IPv6
  // and IPv4 interleaved, IPv6 first (RFC 8305).
  asio::awaitable<std::vector<tcp::endpoint>> resolve(const std::string& host, int port, error_code& ec) {
    const std::string key = host + ":" + std::to_string(port);
    if (auto it = resolved_.find(key); it != resolved_.end() && Clock::now() - it->second.at < shared_.limits.resolvedFor)
      co_return it->second.endpoints;
    const auto results =
        co_await resolver_.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::vector<tcp::endpoint>{};
    std::vector<tcp::endpoint> v6, v4, all;
    for (const auto& r : results) (r.endpoint().address().is_v6() ? v6 : v4).push_back(r.endpoint());
    for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
      if (i < v6.size()) all.push_back(v6[i]);
      if (i < v4.size()) all.push_back(v4[i]);
    }
    resolved_[key] = {all, Clock::now()};
    co_return all;
  }

 private:
  Shared& shared_;
  asio::any_io_executor executor_;
  tcp::resolver resolver_;
  std::map<std::pair<std::string, int>, std::unique_ptr<Origin>> origins_;
  Origin* last_ = nullptr;
  std::string lastUrl_;
  std::shared_ptr<const Target> lastTarget_;
  std::map<std::string, Resolved> resolved_;
  std::uint64_t hops_ = 0;
};

void Origin::apply() {
  if (applying_) {
    again_ = true;
    return;
  }
  applying_ = true;
  do {
    again_ = false;
    for (const AdmissionAction& a : admission_.next()) {
      switch (a.kind) {
        case AdmissionAction::send: {
          auto hop = std::move(waiting_[a.exchange]);
          waiting_.erase(a.exchange);
          if (auto it = connections_.find(a.connection); it != connections_.end() && hop) it->second->send(hop);
          break;
        }
        case AdmissionAction::open: {
          auto c = std::make_shared<Connection>(*this, a.connection, loop_.executor(), *loop_.tls);
          connections_[a.connection] = c;
          c->start();
          break;
        }
        case AdmissionAction::fail: {
          auto hop = std::move(waiting_[a.exchange]);
          waiting_.erase(a.exchange);
          const auto& [cause, kind] = failures_[a.connection];
          if (hop) hop->fail(cause, kind);
          break;
        }
      }
    }
  } while (again_);
  applying_ = false;
  failures_.clear();  // their exchanges have failed with them
}

void Origin::shortage(std::uint64_t c, const std::string& cause) {
  auto keep = connections_[c];
  connections_.erase(c);
  admission_.shortage(c);
  lastShort_ = std::max(lastShort_, c);
  if (!retryArmed_) {
    if (shortDelay_.count() == 0)
      logging::logger().log(logging::Level::error, "Upstream connection to ", host_, " port ", std::to_string(port_),
                            " not opened: the process is out of file descriptors (", cause,
                            "); waiting exchanges keep waiting and opening is tried again until one opens");
    shortDelay_ = ::http::nextAcceptDelay(shortDelay_);
    retryArmed_ = true;
    if (!retry_) retry_.emplace(loop_.executor());
    retry_->expires_after(shortDelay_);
    retry_->async_wait([this](error_code ec) {
      if (ec) return;
      retryArmed_ = false;
      admission_.retry();
      apply();
    });
  }
  apply();
}

// ---- Opening a connection --------------------------------------------------

void Connection::keepSession() {
  if (sessionKept_) return;
  sessionKept_ = true;
  origin_.keepSession(tls_.native_handle());
}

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
    if (!closed_ && origin_.idle(id_)) becomeIdle();
    co_await readLoop();
  } else {
    origin_.ready(id_, Protocol::http1, 1);
    if (!closed_ && origin_.idle(id_)) becomeIdle();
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

// ---- HTTP/2 ------------------------------------------------------------------

bool Connection::startSession() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, onNotSent);
  const int rv = nghttp2_session_client_new(&session_, cb, this);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kInitialStreams}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  in_.resize(kReadSize);
  scheduleFlush();
  return true;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

void Connection::send(std::shared_ptr<Hop> hop) {
  if (protocol_ == Protocol::http1) {
    leaveIdle();
    asio::co_spawn(executor_, [self = shared_from_this(), hop]() mutable { return self->exchange1(std::move(hop)); },
                   asio::detached);
    return;
  }
  leaveIdle();
  const std::string length = hop->post ? std::to_string(hop->form->size()) : std::string();
  std::array<nghttp2_nv, 9> nva = {header(":method", hop->post ? "POST" : "GET"), header(":scheme", "https"),
                                 header(":authority", hop->target->authority), header(":path", hop->target->path),
                                 header("user-agent", kUserAgentH2), header("accept", "*/*"),
                                 header("accept-encoding", "gzip")};
  std::size_t headers = 7;
  if (hop->post) {
    nva[headers++] = header("content-length", length);
    nva[headers++] = header("content-type", "application/x-www-form-urlencoded");
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = hop.get();
  provider.read_callback = readForm;
  const std::int32_t stream =
      nghttp2_submit_request(session_, nullptr, nva.data(), headers, hop->post ? &provider : nullptr, hop.get());
  if (stream < 0) {
    origin_.finished(id_);
    origin_.draining(id_);
    origin_.putBack(std::move(hop));
    return;
  }
  streams_[stream] = std::move(hop);
  scheduleFlush();
}

void Connection::abandon(const std::shared_ptr<Hop>& hop) {
  for (auto& [stream, h] : streams_)
    if (h == hop) {
      if (session_ != nullptr) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
      scheduleFlush();
      return;
    }
}

ssize_t Connection::readForm(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* hop = static_cast<Hop*>(source->ptr);
  const std::size_t n = std::min(length, hop->form->size() - hop->formSent);
  std::memcpy(buf, hop->form->data() + hop->formSent, n);
  hop->formSent += n;
  hop->formLeft = true;
  if (hop->formSent == hop->form->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                         const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  const auto it = c->streams_.find(frame->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  Hop& hop = *it->second;
  const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
  const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
  if (n == ":status") {
    int status = 0;
    for (char ch : v) status = status * 10 + (ch - '0');
    hop.result.status = status;
    hop.result.statusText = std::to_string(status) + " " + std::string(::http::statusText(status));
    hop.result.location.clear();
    hop.gzip = false;
  } else if (n == "location") {
    hop.result.location = v;
  } else if (n == "content-encoding") {
    hop.gzip = v == "gzip";
  }
  return 0;
}

int Connection::onData(nghttp2_session* session, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                       std::size_t length, void* user) {
  auto* c = static_cast<Connection*>(user);
  const auto it = c->streams_.find(stream);
  if (it == c->streams_.end() || it->second->done) return 0;
  if (!it->second->take({reinterpret_cast<const char*>(data), length})) {
    it->second->tooLarge();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  }
  return 0;
}

int Connection::onClose(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
  static_cast<Connection*>(user)->streamClosed(stream, code);
  return 0;
}

int Connection::onNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  // A request the session would not start (past a GOAWAY): nothing of it left.
  if (frame->hd.type == NGHTTP2_HEADERS) static_cast<Connection*>(user)->streamClosed(frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
  return 0;
}

int Connection::onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    const long limit = std::min<long>(kMaxStreams, nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    c->origin_.streamLimit(c->id_, std::max(1L, limit));
  } else if (frame->hd.type == NGHTTP2_GOAWAY) {
    c->origin_.draining(c->id_);
  }
  return 0;
}

void Connection::streamClosed(std::int32_t stream, std::uint32_t code) {
  const auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  auto hop = std::move(it->second);
  streams_.erase(it);
  origin_.finished(id_);
  if (!closed_ && streams_.empty() && origin_.idle(id_)) becomeIdle();
  if (hop->done) return;
  if (code == NGHTTP2_REFUSED_STREAM) {
    // Not processed (RFC 9113 §8.7): again, on another connection.
    origin_.draining(id_);
    origin_.putBack(std::move(hop));
    return;
  }
  if (code != NGHTTP2_NO_ERROR) {
    hop->fail(std::string("stream reset by the upstream: ") + nghttp2_http2_strerror(code), FailureKind::other);
    return;
  }
  if (hop->result.status == 0) {
    hop->fail("stream ended without a reply", FailureKind::other);
    return;
  }
  if (hop->decoder && !hop->decoder->finished()) {
    hop->fail("reply body is not valid gzip: it ends early", FailureKind::other);
    return;
  }
  hop->complete(std::move(hop->result));
}

void Connection::scheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  // After the other handlers of this turn of the loop: the frames of every
  // stream made ready meanwhile leave in one write.
  asio::post(executor_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void Connection::flush() {
  if (closed_ || session_ == nullptr) return;
  if (writing_) {
    flushAgain_ = true;
    return;
  }
  out_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      lost(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (out_.empty()) {
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) lost("the upstream ended the session");
    return;
  }
  writing_ = true;
  asio::async_write(tls_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) {
      self->lost("write to the upstream failed: " + ec.message());
      return;
    }
    if (self->flushAgain_ || nghttp2_session_want_write(self->session_) != 0) {
      self->flushAgain_ = false;
      self->flush();
    }
  });
}

asio::awaitable<void> Connection::readLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    error_code ec;
    const std::size_t n = co_await tls_.async_read_some(asio::buffer(in_), asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    if (ec) {
      lost(ec == asio::error::eof || ec == ssl::error::stream_truncated ? "the upstream closed the connection"
           : ec == asio::error::connection_reset                         ? "connection reset by the upstream"
                                                                          : "read from the upstream failed: " + ec.message());
      break;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), n);
    if (rv < 0) {
      lost(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
      break;
    }
    keepSession();
    scheduleFlush();
  }
}

// The connection is gone: its streams that never went out go again, the others fail.
void Connection::lost(const std::string& cause) {
  if (closed_) return;
  auto streams = std::move(streams_);
  streams_.clear();
  closeNow();
  for (auto& [id, hop] : streams) {
    if (hop->done) continue;
    if (!hop->formLeft && hop->result.status == 0 && hop->post) {
      origin_.putBack(hop);
    } else {
      hop->fail(cause, FailureKind::other);
    }
  }
}

// ---- Idle in the pool ---------------------------------------------------------

// Idle: closed after the idle limit, or at once when kMaxIdleConnections are idle
// already in all loops.
void Connection::becomeIdle() {
  if (isIdle_ || closed_) return;
  Shared& shared = origin_.shared();
  if (shared.idle.fetch_add(1, std::memory_order_relaxed) >= kMaxIdleConnections) {
    shared.idle.fetch_sub(1, std::memory_order_relaxed);
    closeNow();
    return;
  }
  isIdle_ = true;
  idleTimer_.expires_after(shared.limits.idleLimit);
  idleTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec && self->isIdle_) self->closeNow();
  });
  // Over HTTP/2 the session's reads tell when the upstream closes. Over
  // HTTP/1.1 an idle connection that becomes readable was closed or broken by
  // the upstream: it is dropped before an exchange meets it.
  if (protocol_ != Protocol::http1) return;
  tls_.next_layer().socket().async_wait(tcp::socket::wait_read, [weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec && self->isIdle_) self->closeNow();
  });
}

void Connection::leaveIdle() {
  if (!isIdle_) return;
  isIdle_ = false;
  origin_.shared().idle.fetch_sub(1, std::memory_order_relaxed);
  idleTimer_.cancel();
}

// ---- HTTP/1.1 ---------------------------------------------------------------

asio::awaitable<void> Connection::exchange1(std::shared_ptr<Hop> hop) {
  auto self = shared_from_this();
  http::request<http::string_body> req{hop->post ? http::verb::post : http::verb::get, hop->target->path, 11};
  req.set(http::field::host, hop->target->authority);
  req.set(http::field::user_agent, kUserAgentH1);
  req.set(http::field::accept, "*/*");
  req.set(http::field::accept_encoding, "gzip");
  if (hop->post) {
    req.set(http::field::content_length, std::to_string(hop->form->size()));
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = *hop->form;
  }
  const bool wasReused = reused_;
  reused_ = true;
  hop->formLeft = true;
  error_code we;
  co_await http::async_write(tls_, req, asio::redirect_error(asio::use_awaitable, we));
  std::optional<http::response_parser<http::string_body>> parser;
  error_code re;
  while (!we) {
    parser.emplace();
    parser->body_limit(kMaxReplyBody);
    co_await http::async_read(tls_, buffer_, *parser, asio::redirect_error(asio::use_awaitable, re));
    // Interim replies come before the reply itself.
    if (re || parser->get().result_int() / 100 != 1 || parser->get().result_int() == 101) break;
  }
  if (closed_) {
    hop->fail("the connection to the upstream was closed", FailureKind::other);
    co_return;
  }
  const error_code ec = we ? we : re;
  if (ec) {
    const bool nothing = we || (re == http::error::end_of_stream || re == asio::error::eof || re == asio::error::connection_reset);
    closeNow();
    if (ec == http::error::body_limit) hop->tooLarge();
    // A pooled connection that ends before any byte of its reply was closed by
    // the upstream while idle (a keep-alive timeout, a busy server shedding
    // them): the exchange goes again, as often as a refused stream may, since a
    // burst can meet several of them.
    else if (wasReused && nothing && buffer_.size() == 0 && hop->retries < kMaxRetries) origin_.putBack(hop);
    else hop->fail(ec == asio::error::eof || ec == http::error::end_of_stream ? "the upstream closed the connection"
                   : ec == asio::error::connection_reset ? "connection reset by the upstream"
                                                         : "HTTP/1.1 reply unreadable: " + ec.message(),
                   FailureKind::other);
    co_return;
  }
  keepSession();
  auto& res = parser->get();
  hop->result.status = res.result_int();
  hop->result.statusText = std::to_string(res.result_int()) + " " + std::string(res.reason());
  if (const auto l = res.find(http::field::location); l != res.end()) hop->result.location = l->value();
  const auto encoding = res.find(http::field::content_encoding);
  hop->gzip = encoding != res.end() && encoding->value() == "gzip";
  const bool keep = res.keep_alive();
  std::string raw = std::move(res.body());
  if (hop->gzip) {
    if (!hop->take(raw)) {
      if (!hop->done) hop->tooLarge();
    } else if (!hop->done && !hop->decoder->finished()) {
      hop->fail("reply body is not valid gzip: it ends early", FailureKind::other);
    }
  } else {
    hop->result.body = std::move(raw);
  }
  hop->complete(std::move(hop->result));
  if (!keep) {
    closeNow();
    co_return;
  }
  origin_.finished(id_);
  if (!closed_ && origin_.idle(id_)) becomeIdle();
}

// ---- The client ---------------------------------------------------------------

class LoopParts final : public asio::execution_context::service {
 public:
  using key_type = LoopParts;
  static inline asio::execution_context::id id;

  explicit LoopParts(asio::execution_context& context)
      : service(context), reactorFirst_(static_cast<asio::io_context&>(context)) {}

  LoopPart& of(Shared& shared, const asio::any_io_executor& executor) {
    for (auto& [s, part] : parts_)
      if (s == &shared) return *part;
    return *parts_.emplace_back(&shared, std::make_unique<LoopPart>(shared, executor)).second;
  }

  void shutdown() override { parts_.clear(); }

 private:
  asio::steady_timer reactorFirst_;
  std::vector<std::pair<Shared*, std::unique_ptr<LoopPart>>> parts_;
};

ExchangeResult failedExchange(std::string cause, FailureKind kind) {
  ExchangeResult r;
  r.failed = true;
  r.failure = std::move(cause);
  r.kind = kind;
  return r;
}

class Client final : public LoopUpstreamClient {
 public:
  Client(UpstreamLimits limits, long loops, ClientEnvironment environment)
      : shared_(limits, std::move(environment)) {
    setLoops(loops);
  }

  void setLoops(long loops) override { shared_.loops.store(std::max(1L, loops), std::memory_order_relaxed); }

  UpstreamGauges gauges() const override {
    return {shared_.inFlight.load(std::memory_order_relaxed), shared_.http1.load(std::memory_order_relaxed),
            shared_.http2.load(std::memory_order_relaxed)};
  }

  asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
    const long before = shared_.inFlight.fetch_add(1, std::memory_order_relaxed);
    if (shared_.limits.maxInflight > 0 && before >= shared_.limits.maxInflight) {
      shared_.inFlight.fetch_sub(1, std::memory_order_relaxed);
      co_return failedExchange(std::to_string(shared_.limits.maxInflight) + " exchanges already in flight",
                               FailureKind::rejected);
    }
    ExchangeResult r = co_await exchange(std::move(url), std::move(body));
    shared_.inFlight.fetch_sub(1, std::memory_order_relaxed);
    co_return std::move(r);  // C++20 copies a local named by co_return
  }

 private:
  asio::awaitable<ExchangeResult> exchange(std::string url, std::string body) {
    const auto form = std::make_shared<const std::string>(std::move(body));
    const auto started = Clock::now();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    LoopPart& loop = asio::use_service<LoopParts>(context).of(shared_, executor);
    if (loop.tls == nullptr) {
      std::string failure;
      loop.tls = co_await shared_.trust.ready(failure);
      if (loop.tls == nullptr) co_return failedExchange(failure, FailureKind::tls);
    }
    bool post = true;
    bool formLeft = false;
    ExchangeResult last;
    std::shared_ptr<Hop> hop;
    HopResult r;
    for (int followed = 0;; ++followed) {
      hop = std::make_shared<Hop>();
      hop->id = loop.nextHop();
      hop->target = loop.target(url);
      if (!hop->target->error.empty()) co_return failedExchange(hop->target->error, FailureKind::other);
      hop->post = post;
      hop->form = post ? form : nullptr;
      Origin& origin = loop.origin(hop->target->host, hop->target->port);
      r = co_await await(origin, hop, started, formLeft);
      formLeft = formLeft || hop->formLeft;
      if (r.failed) {
        ExchangeResult f = failedExchange(std::move(r.failure), r.kind);
        if (followed > 0) {
          f.hasResponse = last.hasResponse;
          f.status = last.status;
          f.statusText = last.statusText;
        }
        co_return std::move(f);
      }
      last.hasResponse = true;
      last.status = r.status;
      last.statusText = std::move(r.statusText);
      const RedirectStep step = redirectStep(url, post, r.status, r.location, followed);
      if (step.kind == RedirectStep::done) {
        last.body = std::move(r.body);
        co_return std::move(last);
      }
      if (step.kind == RedirectStep::fail) {
        last.failed = true;
        last.failure = step.failure;
        last.kind = FailureKind::other;
        co_return std::move(last);
      }
      url = step.url;
      post = step.post;
    }
  }

  // One hop through its origin's pool, within what is left of the exchange's
  // limit. (Not a coroutine itself: what it holds lives in the hop.)
  asio::awaitable<HopResult> await(Origin& origin, std::shared_ptr<Hop> hop, Clock::time_point started,
                                   bool formLeftBefore) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(HopResult)>(
        [&origin, limit = shared_.limits.timeout, started, formLeftBefore](auto handler, std::shared_ptr<Hop> hop) {
          hop->completion = postedCompletion<HopResult>(std::move(handler));
          if (limit > std::chrono::nanoseconds::zero()) {
            hop->deadline.emplace(origin.loop().executor(), started + limit);
            hop->deadline->async_wait([&origin, weak = std::weak_ptr<Hop>(hop), limit, formLeftBefore](error_code ec) {
              const auto hop = weak.lock();
              if (ec || !hop || hop->done) return;
              if (origin.withdraw(hop->id) && !formLeftBefore) {
                hop->fail(queuedFailure(limit), FailureKind::queued);
                return;
              }
              hop->fail(timeoutFailure(limit), FailureKind::timeout);
              origin.abandon(hop);
            });
          }
          origin.submit(std::move(hop));
        },
        asio::use_awaitable, std::move(hop));
  }

  Shared shared_;
};

}  // namespace

std::unique_ptr<LoopUpstreamClient> makeLoopUpstreamClient(UpstreamLimits limits, long loops,
                                                           ClientEnvironment environment) {
  return std::make_unique<Client>(limits, loops, std::move(environment));
}

}  // namespace relay

// What the upstream client on the loops' own sockets is made of, shared by the
// files of its parts: the pool of an origin and a loop's part of the client
// (loop_client.cpp, with the client itself and a connection's idle time in the
// pool), and a connection's opening (connection_open.cpp: TCP, the proxy's
// tunnel, TLS), its HTTP/2 session (connection_http2.cpp) and its HTTP/1.1
// exchange (connection_http1.cpp). Used by those files only.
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
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "relay/upstream/admission.hpp"
#include "relay/upstream/client_environment.hpp"
#include "relay/upstream/gzip_decoder.hpp"
#include "relay/upstream/posted_completion.hpp"
#include "relay/upstream/proxy_url.hpp"
#include "relay/upstream/redirect_rule.hpp"
#include "relay/upstream/trust_store.hpp"
#include "relay/upstream/upstream_client.hpp"

namespace relay::loop_client {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A token reply is well under a kilobyte; the bound counts decoded bytes.
constexpr std::size_t kMaxReplyBody = 1024 * 1024;
// HTTP/2 streams per connection: assumed until the server's SETTINGS tell.
constexpr long kInitialStreams = 100;
// An exchange refused unprocessed goes again at most this often.
constexpr int kMaxRetries = 8;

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
  std::shared_ptr<const std::string> form;  // empty for a GET
  bool post() const { return form != nullptr; }
  std::size_t formSent = 0;           // bytes handed to HTTP/2
  bool formLeft = false;              // some of the request has gone out
  bool maySpend = false;              // sent whole, and nothing says it went unprocessed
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
  // The reply body so far, within the bound, decoded when gzip; false, the
  // exchange failed, once past the bound or not gzip.
  bool take(std::string_view data) {
    if (gzip) {
      if (!decoder) decoder = std::make_unique<GzipDecoder>(kMaxReplyBody);
      const auto s = decoder->feed(data, result.body);
      if (s == GzipDecoder::Status::corrupt) {
        fail("reply body is not valid gzip", FailureKind::other);
        return false;
      }
      if (s != GzipDecoder::Status::ok) tooLarge();
      return s == GzipDecoder::Status::ok;
    }
    if (result.body.size() + data.size() > kMaxReplyBody) {
      tooLarge();
      return false;
    }
    result.body.append(data);
    return true;
  }
  // Whether the body came whole; false, the exchange failed, when a gzip body
  // ended before its end.
  bool bodyEnded() {
    if (!decoder || decoder->finished()) return true;
    fail("reply body is not valid gzip: it ends early", FailureKind::other);
    return false;
  }
  void tooLarge() { fail("reply body larger than " + std::to_string(kMaxReplyBody) + " bytes", FailureKind::tooLarge); }
  void resetReply() {
    result = {};
    gzip = false;
    decoder.reset();
    formSent = 0;
  }
};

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

  void start();
  // Over HTTP/2 a new stream, over HTTP/1.1 an exchange of its own (connection_http2.cpp).
  void send(std::shared_ptr<Hop> hop);
  // The hop's limit passed while on this connection: its stream is ended.
  void abandon(const std::shared_ptr<Hop>& hop);
  void closeNow();

 private:
  // Once the server has spoken after the handshake (TLS 1.3 sends its
  // session tickets then), the session is kept for the origin's next connections.
  void keepSession();

  // Opening and closing (connection_open.cpp).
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

  // HTTP/2 (connection_http2.cpp).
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

  // HTTP/1.1 (connection_http1.cpp).
  asio::awaitable<void> exchange1(std::shared_ptr<Hop> hop);

  // Idle in the pool (loop_client.cpp).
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
  const Hop* exchange1_ = nullptr;  // the HTTP/1.1 exchange under way
  // HTTP/2.
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Hop>> streams_;
  std::vector<std::uint8_t> in_;
  std::string out_;
  bool writing_ = false;
  bool flushPosted_ = false;
  bool flushAgain_ = false;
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
    // A copy: a connection abandoning an HTTP/1.1 exchange closes, and leaves the pool.
    const auto connections = connections_;
    for (auto& [id, c] : connections) c->abandon(hop);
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
  asio::awaitable<std::vector<tcp::endpoint>> resolve(const std::string& host, int port, error_code& ec);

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

inline void Connection::keepSession() {
  if (sessionKept_) return;
  sessionKept_ = true;
  origin_.keepSession(tls_.native_handle());
}

}  // namespace relay::loop_client

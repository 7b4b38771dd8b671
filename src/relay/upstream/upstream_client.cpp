// The upstream client: a libcurl multi handle per event loop, driven by that
// loop itself on libcurl's socket and timer callbacks.
//
// An exchange stays on the loop of the coroutine that awaits it from start to
// end: its transfer enters the multi handle of that loop (LoopClient, kept by
// a service of the loop's io_context, so it lives and goes with the loop), the
// loop waits on libcurl's sockets without owning them, and the completion is
// posted to the coroutine's executor, so no coroutine resumes inside a libcurl
// callback. Exchanges are not tied to their callers: one runs to its end even
// when the caller's connection has gone. A loop's io_context is run by one
// thread, as the server's are.
//
// libcurl is opened on a thread of its own by the first exchange, which waits
// for it without blocking its loop (curl_library.hpp); exchanges arriving
// meanwhile wait with it. When libcurl cannot be opened, they fail with the
// loader's text, and the next exchange tries again: a cause such as the
// descriptor limit may pass. A failed curl_multi_socket_all or curl_multi_socket_action ends the
// transfers in that multi handle with libcurl's text and is logged once while
// it lasts. libcurl's socket and timer callbacks say when the loop is to call
// it (act()).
//
// What is seen by the operator stays process-wide: the bound on exchanges in
// flight and the gauges. The connections to a host are capped in all: each
// loop's multi handle has its share of the cap.
//
// Exchanges enter a multi handle through a gate of the loop's own
// (admissible()). libcurl 7.88 hands a new HTTP/2 stream to a connection of a
// multiplexing host as soon as another transfer uses it, even while that
// connection is still in its proxy CONNECT or TLS handshake; the stream's
// request then finds nothing connected to send through ("send: no filter
// connected") and fails before a byte left. And a transfer that finds every
// connection full opens one of its own, so a burst let in at once opens one
// per transfer past the streams on hand. So while the host's protocol is
// unknown, one exchange goes first and the others wait for its ALPN; over
// HTTP/2 as many enter as there are free streams on open connections, then
// one that opens the next connection, and none while it is being opened; an
// exchange that met an unfinished connection all the same is put back, since
// nothing of it was sent, and so is one whose form never left (see
// lostBeforeItsBody). Over HTTP/1.1 libcurl's own per-host cap queues them in
// order.
#include "relay/upstream/upstream_client.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/upstream/curl_environment.hpp"
#include "relay/upstream/curl_library.hpp"
#include "relay/upstream/curl_result_texts.hpp"
#include "relay/upstream/posted_completion.hpp"
#include "logging/logger.hpp"

namespace relay {

namespace {

namespace asio = boost::asio;

// libcurl's connect timeout covers TCP, the proxy tunnel and TLS as one; it is
// the backstop, and each loop bounds the phases apart (enforceLimits).
constexpr long kConnectTimeoutMs = 40'000;
constexpr auto kTcpConnectLimit = std::chrono::seconds(30);
// libcurl's own words for a connect past its limit, for the limit kept here.
const std::string kTcpConnectTimedOut =
    "Connection timed out after " +
    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kTcpConnectLimit).count()) + " milliseconds";
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kLimitCheckInterval = std::chrono::milliseconds(250);
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxIdleSeconds = 90;
// Connections to one host at most, in all loops together. HTTP/1.1 carries one
// exchange per connection, so this is its concurrency: well past what an
// upstream token endpoint grants one client, few enough TLS handshakes at once
// for the proxy and the upstream, and a fixed share of the descriptors. The
// rest wait in libcurl's queue, in order. Over HTTP/2 each carries the
// server's streams.
constexpr long kMaxHostConnections = 100;
// Descriptors the process holds besides connections: standard streams,
// listeners, each loop's reactor, the loader's thread, libraries.
constexpr long kFixedDescriptors = 64;
// The default bound on exchanges in flight never passes this: each one costs
// its caller's connection and a transfer, about 30 KiB together, so 4,096 of
// them before a hanging upstream hold some 120 MiB. A token endpoint answering
// in a second serves that many exchanges a second.
constexpr long kMaxDefaultInflight = 4096;
// An exchange put back after meeting an unfinished connection goes again at
// most this often.
constexpr int kMaxRetries = 8;
// HTTP/2 streams per connection at most, on our side; a server that grants
// fewer is seen to (learnStreamLimit).
constexpr long kMaxStreams = 100;
// Finished transfers, their handles configured, kept by a loop for its next
// exchanges: a fresh handle costs its allocation and some forty options. A
// loop under load keeps about its exchanges in flight in use; these cover
// the swings between.
constexpr std::size_t kSpareTransfers = 16;
// A token reply is well under a kilobyte. The bound counts decoded bytes, so a
// small gzip reply that inflates without end is cut off too; without it one
// reply could take any amount of memory, which the allocator then keeps.
constexpr std::size_t kMaxReplyBody = 1024 * 1024;

// The event loops sharing the connection cap: the server runs one per CPU the
// process may use.
long loopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Each loop's share of a process-wide number, at least one.
long perLoop(long total) { return std::max(1L, total / loopCount()); }

using Clock = std::chrono::steady_clock;

// The multi calls that drive a loop, each with its own failure logged once.
enum MultiCall { kEveryTransfer, kTimeout };
constexpr const char* kMultiCallNames[] = {"curl_multi_socket_all", "curl_multi_socket_action"};

enum class Protocol { unknown, http1, http2 };

// What a loop knows of one of libcurl's sockets, and its wait on it.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor, curl_socket_t s, std::uint64_t id, bool own)
      : descriptor(executor, s), id(id), own(own) {}
  // Waits on the socket; released, never closed: the socket is libcurl's.
  asio::posix::stream_descriptor descriptor;
  std::uint64_t id = 0;  // tells a socket number's uses apart
  bool own = false;      // opened through onOpenSocket; else a socket of libcurl's own (its resolver's)
  Protocol protocol = Protocol::unknown;
  long streams = 0;  // transfers on it now
  int port = 0;      // its local port, once looked up
  int wanted = 0;    // what libcurl waits for: CURL_POLL_IN, _OUT, both, or nothing
  bool reading = false;  // a wait of each kind is pending
  bool writing = false;
};

class CurlClient;
class LoopClient;

// One exchange and the easy handle it runs on. A loop keeps the two together
// after the exchange, so the next one on the handle sets only what differs.
struct Transfer {
  LoopClient* loop = nullptr;
  CURL* easy = nullptr;
  // The exchange's own.
  std::string url;
  // `url` parsed, for the handle to take whole: libcurl would otherwise parse
  // the URL and compose it back for every exchange. Kept with the handle, as
  // the next exchange's URL is most often the same.
  CURLU* target = nullptr;
  std::string targetUrl;  // what `target` holds; empty when it holds nothing usable
  std::string body;
  std::unique_ptr<Completion<ExchangeResult>> completion;
  Clock::time_point submitted;
  int retries = 0;
  // One attempt's state, cleared when the exchange is put back (restart()).
  std::string statusLine;  // the last one seen: redirects and interim replies come first
  std::string received;
  bool tooLarge = false;  // the body passed kMaxReplyBody and the transfer was stopped
  char error[CURL_ERROR_SIZE] = {};
  std::optional<Clock::time_point> socketOpened;  // this transfer opened a connection
  std::optional<Clock::time_point> tcpConnected;  // as first seen by enforceLimits
  bool opening = false;    // it opened a connection that is not ready yet
  bool connected = false;  // its request is about to go out: connecting is over
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection carrying it, once connected
  std::uint64_t socketId = 0;

  void restart() {
    statusLine.clear();
    received.clear();
    tooLarge = false;
    error[0] = '\0';
    socketOpened.reset();
    tcpConnected.reset();
    opening = false;
    connected = false;
    socket = CURL_SOCKET_BAD;
    socketId = 0;
  }
};

ExchangeResult failedExchange(std::string cause, FailureKind kind) {
  ExchangeResult r;
  r.failed = true;
  r.failure = std::move(cause);
  r.kind = kind;
  return r;
}

std::string userAgent(const CurlLibrary& curl) {
  const curl_version_info_data* v = curl.version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + v->version;
}

// What every loop of a client shares once libcurl is open.
struct Opened {
  CurlLibrary curl;
  curl_slist* headers = nullptr;
  std::string userAgent;
  ClientEnvironment environment;
};

class LoopClients;

// The process-wide side of a client: libcurl's loading, the bound on exchanges
// in flight, the gauges; each loop's multi handle is its LoopClient.
class CurlClient final : public Upstream {
 public:
  CurlClient(std::string soname, UpstreamLimits limits)
      : soname_(std::move(soname)), limits_(limits) {}
  // A client over entry points already looked up, in place of loading them.
  CurlClient(const CurlLibrary& library, UpstreamLimits limits)
      : limits_(limits), given_(library) {}

  // A client lives as long as the process and is never destroyed, so there is
  // no shutdown path to get wrong; its loops' parts go with their loops. (A
  // test's client waits out a loader still running.)
  ~CurlClient() override {
    std::thread loader;
    {
      std::lock_guard lock(mutex_);
      loader.swap(loader_);
    }
    if (loader.joinable()) loader.join();  // outside the lock, which the loader takes
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override;

  UpstreamGauges gauges() const {
    return {inFlight_.load(std::memory_order_relaxed), http1_.load(std::memory_order_relaxed),
            http2_.load(std::memory_order_relaxed)};
  }

  const UpstreamLimits& limits() const { return limits_; }
  const Opened& opened() const { return *opened_.load(std::memory_order_acquire); }

  void leave() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }

  void countConnection(Protocol p, long delta) {
    (p == Protocol::http2 ? http2_ : http1_).fetch_add(delta, std::memory_order_relaxed);
  }

  // Logs a failed multi call once while the same code of that call lasts, in
  // any loop.
  void logFailure(MultiCall call, CURLMcode rc, const std::string& cause) {
    if (lastFailure_[call].exchange(rc, std::memory_order_relaxed) != rc)
      logging::logger().logf(logging::Level::error, "Upstream client: %s failed: %s", kMultiCallNames[call], cause);
  }
  void noteSuccess(MultiCall call) {
    if (lastFailure_[call].load(std::memory_order_relaxed) != CURLM_OK)
      lastFailure_[call].store(CURLM_OK, std::memory_order_relaxed);
  }

 private:
  // Counts the exchange in, unless the bound is reached.
  bool enter() {
    const long before = inFlight_.fetch_add(1, std::memory_order_relaxed);
    if (limits_.maxInflight <= 0 || before < limits_.maxInflight) return true;
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  // Waits until libcurl is open; the loader's text when it could not be.
  asio::awaitable<std::string> load() {
    std::string cause = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
        [this](auto handler) { awaitLoading(postedCompletion<std::string>(std::move(handler))); },
        asio::use_awaitable);
    reapLoader();
    co_return cause;
  }

  // Joins a loader that has handed out its result. It has only its exit left
  // then, which frees what the TLS library keeps per thread: once an exchange
  // has its result, no thread of the loader's is still ending.
  void reapLoader() {
    std::lock_guard lock(mutex_);
    if (!loading_ && loader_.joinable()) loader_.join();
  }

  void awaitLoading(std::unique_ptr<Completion<std::string>> waiter) {
    {
      std::lock_guard lock(mutex_);
      if (opened_.load(std::memory_order_relaxed) == nullptr) {
        loadWaiters_.push_back(std::move(waiter));
        if (loading_) return;
        loading_ = true;
        if (loader_.joinable()) loader_.join();  // a failed one, past its results
        // dlopen maps some forty libraries: never on an event loop.
        loader_ = std::thread([this] { loadNow(); });
        return;
      }
    }
    waiter->complete({});  // opened meanwhile
  }

  void loadNow() {
    CurlLoadResult loaded = given_ ? CurlLoadResult{given_, {}} : loadCurlLibrary(soname_.c_str());
    if (loaded.library) {
      auto* o = new Opened{*loaded.library, nullptr, {}, {}};  // kept for the process, as the library is
      o->curl.global_init(CURL_GLOBAL_DEFAULT);
      // libcurl gives a POSTFIELDS request the form's Content-Type itself and
      // leaves it off once a redirect has turned the request into a GET, which
      // a header of our own would not. The empty "Expect:" keeps it from
      // waiting for a 100 Continue before sending the form.
      o->headers = o->curl.slist_append(nullptr, "Expect:");
      o->userAgent = userAgent(o->curl);
      o->environment = readClientEnvironment(processEnv);
      opened_.store(o, std::memory_order_release);
    }
    std::vector<std::unique_ptr<Completion<std::string>>> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(loadWaiters_);
      loading_ = false;
    }
    for (auto& w : waiters) w->complete(loaded.library ? std::string() : loaded.error);
  }

  const std::string soname_;
  const UpstreamLimits limits_;
  const std::optional<CurlLibrary> given_;
  std::atomic<const Opened*> opened_{nullptr};
  std::mutex mutex_;
  bool loading_ = false;                                                 // under mutex_
  std::thread loader_;                                                   // under mutex_
  std::vector<std::unique_ptr<Completion<std::string>>> loadWaiters_;  // under mutex_
  std::atomic<long> inFlight_{0};
  std::atomic<long> http1_{0};
  std::atomic<long> http2_{0};
  std::atomic<CURLMcode> lastFailure_[2] = {CURLM_OK, CURLM_OK};
};

// One loop's multi handle and its gate, on that loop's thread only.
class LoopClient {
 public:
  LoopClient(CurlClient& client, asio::any_io_executor executor)
      : client_(client),
        curl_(client.opened().curl),
        opened_(client.opened()),
        executor_(std::move(executor)),
        timer_(executor_),
        limitTimer_(executor_) {
    multi_ = curl_.multi_init();
    curl_.multi_setopt(multi_, CURLMOPT_MAXCONNECTS, perLoop(kMaxIdleConnections));
    curl_.multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
    curl_.multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_.multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreams);
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_.multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  }

  // With its loop: the exchanges still in it go without an answer (their
  // coroutines go with the loop), and its connections close.
  ~LoopClient() {
    *alive_ = false;
    closing_ = true;
    timer_.cancel();
    limitTimer_.cancel();
    for (Transfer* t : active_) {
      curl_.multi_remove_handle(multi_, t->easy);
      client_.leave();
      drop(t);
    }
    active_.clear();
    for (auto& t : waiting_) {
      client_.leave();
      drop(t.release());
    }
    waiting_.clear();
    for (auto& t : spare_) drop(t.release());
    spare_.clear();
    curl_.multi_cleanup(multi_);  // closes the connections through onCloseSocket
    for (auto& [s, c] : sockets_) c->descriptor.release();
  }

  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  // Takes a transfer for a new exchange: a spare one, configured, or a new one.
  // Null with the cause when a new handle could not be made.
  Transfer* take(std::string& cause) {
    if (!spare_.empty()) {
      Transfer* t = spare_.back().release();
      spare_.pop_back();
      return t;
    }
    auto t = std::make_unique<Transfer>();
    t->loop = this;
    t->easy = curl_.easy_init();
    if (t->easy == nullptr) {
      cause = curl_.easy_strerror(CURLE_OUT_OF_MEMORY);
      return nullptr;
    }
    if (const CURLcode rc = configure(*t); rc != CURLE_OK) {
      cause = failureText(rc, t->error, curl_.easy_strerror(rc));
      curl_.easy_cleanup(t->easy);
      return nullptr;
    }
    return t.release();
  }

  void submit(Transfer* t) {
    waiting_.emplace_back(t);
    admit();
    watchLimits();
  }

  // libcurl's callbacks, on the loop's thread.
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static int onConnected(void* user, char*, char*, int, int);
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address);
  static int onCloseSocket(void* user, curl_socket_t socket);
  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*);
  static int onTimer(CURLM*, long timeoutMs, void* user);

 private:
  void deliver(Transfer* t, ExchangeResult result) {
    client_.leave();
    std::unique_ptr<Completion<ExchangeResult>> completion = std::move(t->completion);
    recycle(t);
    completion->complete(std::move(result));
  }

  // Keeps the transfer and its handle for a later exchange, or frees them.
  void recycle(Transfer* t) {
    t->url.clear();
    t->body.clear();
    t->retries = 0;
    t->restart();
    if (spare_.size() >= kSpareTransfers || closing_) return drop(t);
    spare_.emplace_back(t);
  }

  void drop(Transfer* t) {
    if (t->easy != nullptr) curl_.easy_cleanup(t->easy);
    if (t->target != nullptr) curl_.url_cleanup(t->target);
    delete t;
  }

  // How many waiting exchanges may enter the multi handle now (see the top of
  // this file).
  std::size_t admissible() const {
    const long open = open1_ + open2_;
    if (protocol_ == Protocol::unknown || open == 0) return unconnected_ == 0 ? 1 : 0;
    if (protocol_ == Protocol::http1) return waiting_.size();
    if (opening_ > 0) return 0;
    // Transfers let in that have not reached their request yet take streams
    // too: libcurl starts them on its next call, after more exchanges may have
    // arrived here.
    if (const long free = freeStreams() - unconnected_; free > 0) return static_cast<std::size_t>(free);
    if (unconnected_ > 0) return 0;
    return open < hostConnections_ ? 1 : 0;
  }

  long freeStreams() const {
    long free = 0;
    for (const auto& [socket, c] : sockets_)
      if (c->protocol == Protocol::http2) free += std::max(0L, streamLimit_ - c->streams);
    return free;
  }

  void admit() {
    if (closing_) return;
    const std::size_t n = std::min(admissible(), waiting_.size());
    for (std::size_t i = 0; i < n; ++i) {
      Transfer* t = waiting_.front().release();
      waiting_.pop_front();
      start(t);
    }
  }

  void start(Transfer* t) {
    // The exchange's own options; the rest were set when the handle was made
    // and stay as they are.
    CURLcode rc = curl_.easy_setopt(t->easy, CURLOPT_URL, t->url.c_str());
    if (rc == CURLE_OK) rc = curl_.easy_setopt(t->easy, CURLOPT_CURLU, parsedTarget(*t));
    if (rc == CURLE_OK) rc = curl_.easy_setopt(t->easy, CURLOPT_POSTFIELDS, t->body.data());
    if (rc == CURLE_OK)
      rc = curl_.easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    if (rc != CURLE_OK)
      return deliver(t, failedExchange(failureText(rc, t->error, curl_.easy_strerror(rc)), FailureKind::other));
    if (const CURLMcode mrc = curl_.multi_add_handle(multi_, t->easy); mrc != CURLM_OK)
      return deliver(t, failedExchange(curl_.multi_strerror(mrc), FailureKind::other));
    ++unconnected_;
    active_.insert(t);
  }

  // The exchange's URL parsed as libcurl parses one given as text, or null, so
  // that libcurl parses the text itself and reports what it finds wrong. The
  // text stays set beside it: libcurl takes it as the URL's own words (and
  // for nothing else) instead of composing them again.
  CURLU* parsedTarget(Transfer& t) {
    if (!t.targetUrl.empty() && t.targetUrl == t.url) return t.target;
    t.targetUrl.clear();
    if (t.target == nullptr && (t.target = curl_.url()) == nullptr) return nullptr;
    if (curl_.url_set(t.target, CURLUPART_URL, t.url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
      return nullptr;
    t.targetUrl = t.url;
    return t.target;
  }

  // Every setting is explicit, the proxy and trust ones included, so that
  // libcurl's own reading of the environment never decides anything. Set once
  // per handle: none of them changes from one exchange to the next.
  CURLcode configure(Transfer& t) {
    CURL* e = t.easy;
    const ClientEnvironment& env = opened_.environment;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_.easy_setopt(e, option, value);
    };
    void* self = static_cast<void*>(&t);
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_PRIVATE, self);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_HTTPHEADER, opened_.headers);
    set(CURLOPT_USERAGENT, opened_.userAgent.c_str());
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, self);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, self);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_PIPEWAIT, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_PREREQFUNCTION, onConnected);
    set(CURLOPT_PREREQDATA, self);
    set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, self);
    // A connection outlives the transfer that opened it: its closing reports
    // to the loop.
    set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // No POST-keeping flag: 301, 302 and 303 turn into a GET without the form;
    // libcurl always repeats the POST and its form for 307 and 308.
    set(CURLOPT_POSTREDIR, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!env.caFile.empty()) {
      set(CURLOPT_CAINFO, env.caFile.c_str());
      set(CURLOPT_PROXY_CAINFO, env.caFile.c_str());
    }
    if (!env.caDir.empty()) {
      set(CURLOPT_CAPATH, env.caDir.c_str());
      set(CURLOPT_PROXY_CAPATH, env.caDir.c_str());
    }
    set(CURLOPT_PROXY, env.proxy.c_str());
    set(CURLOPT_NOPROXY, env.noProxy.c_str());
    // The proxy's own "200 Connection established" is not the upstream's reply.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return rc;
  }

  // ---- driving libcurl

  // Lets libcurl act, then ends what it finished and lets waiting exchanges
  // in. An event of one of the loop's sockets drives the whole multi handle
  // with curl_multi_socket_all: libcurl 7.88's per-socket action loses HTTP/2
  // streams under load (a few in a thousand exchanges at 256 callers ended in
  // CURLE_HTTP2_STREAM with their request sent and no reply), which a round
  // over every transfer does not. The round is socket_all's, not
  // curl_multi_perform's, because perform does not tell the socket callback
  // what the transfers it ran now wait for: an HTTP/1.1 transfer that it took
  // from libcurl's per-host queue onto a connection another had just given
  // back was left with no wait on that connection, since removing the ended
  // transfer withdrew it. Timeouts go through curl_multi_socket_action, which
  // keeps the timer callback told.
  void act(bool timeout) {
    int running = 0;
    const CURLMcode rc = timeout ? curl_.multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running)
                                 : curl_.multi_socket_all(multi_, &running);
    finishDone();  // the transfers it completed keep their own results
    checked(timeout ? kTimeout : kEveryTransfer, rc);
    admit();
    watchLimits();
  }

  // A failed multi call (CURLM_CALL_MULTI_PERFORM, below CURLM_OK, only asks
  // for another call): what libcurl still does with the transfers of a multi
  // handle whose call failed is unknown, so each of them ends with the failure
  // as its cause; the exchanges still waiting try the next round.
  void checked(MultiCall call, CURLMcode rc) {
    if (rc <= CURLM_OK) return client_.noteSuccess(call);
    const std::string cause = curl_.multi_strerror(rc);
    client_.logFailure(call, rc, cause);
    const std::vector<Transfer*> affected(active_.begin(), active_.end());
    for (Transfer* t : affected) end(t, failedExchange(cause, FailureKind::other));
  }

  Connection* connectionOf(curl_socket_t s, std::uint64_t id) {
    const auto it = sockets_.find(s);
    return it != sockets_.end() && it->second->id == id ? it->second.get() : nullptr;
  }

  // What libcurl waits for on a socket, as its socket callback says.
  void watch(curl_socket_t s, int what) {
    auto it = sockets_.find(s);
    if (it == sockets_.end()) {
      if (what == CURL_POLL_REMOVE || closing_) return;
      // A socket libcurl opened itself, such as its resolver's wake-up.
      it = sockets_.emplace(s, std::make_unique<Connection>(executor_, s, nextSocketId_++, false)).first;
    }
    Connection& c = *it->second;
    if (what == CURL_POLL_REMOVE) {
      c.wanted = 0;
      if (!c.own) {  // libcurl closes it right after
        c.descriptor.release();
        sockets_.erase(it);
        return;
      }
      // Nothing pending on an idle connection: a loop with no exchange has no
      // work left, so a test's io_context::run() returns.
      if (c.reading || c.writing) c.descriptor.cancel();
      return;
    }
    c.wanted = what;
    arm(s, c);
  }

  void arm(curl_socket_t s, Connection& c) {
    if (closing_) return;
    if ((c.wanted & CURL_POLL_IN) && !c.reading) {
      c.reading = true;
      c.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [this, s, id = c.id](boost::system::error_code ec) { ready(s, id, true, ec); });
    }
    if ((c.wanted & CURL_POLL_OUT) && !c.writing) {
      c.writing = true;
      c.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                              [this, s, id = c.id](boost::system::error_code ec) { ready(s, id, false, ec); });
    }
  }

  void ready(curl_socket_t s, std::uint64_t id, bool read, boost::system::error_code ec) {
    Connection* c = connectionOf(s, id);
    if (c == nullptr) return;  // closed meanwhile
    (read ? c->reading : c->writing) = false;
    const int kind = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!ec && (c->wanted & kind)) act(false);
    if (Connection* again = connectionOf(s, id)) arm(s, *again);
  }

  // libcurl's one timeout: -1 none, 0 at once (posted: libcurl is not to be
  // called from its own callback), else in that many milliseconds.
  void schedule(long timeoutMs) {
    if (closing_) return;
    if (timeoutMs < 0) {
      timer_.cancel();
      return;
    }
    if (timeoutMs == 0) {
      timer_.cancel();
      if (!kicked_) {
        kicked_ = true;
        asio::post(executor_, [this, alive = alive_] {
          if (!*alive) return;
          kicked_ = false;
          act(true);
        });
      }
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) act(true);
    });
  }

  // The limits are checked while exchanges are in this loop, not on an idle one.
  void watchLimits() {
    if (limitsWatched_ || closing_ || (active_.empty() && waiting_.empty())) return;
    limitsWatched_ = true;
    limitTimer_.expires_after(kLimitCheckInterval);
    limitTimer_.async_wait([this](boost::system::error_code ec) {
      limitsWatched_ = false;
      if (ec) return;
      enforceLimits();
      admit();
      watchLimits();
    });
  }

  void finishDone() {
    int left = 0;
    while (CURLMsg* m = curl_.multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      const CURLcode code = m->data.result;
      void* p = nullptr;
      curl_.easy_getinfo(e, CURLINFO_PRIVATE, &p);
      Transfer* t = static_cast<Transfer*>(p);
      if (!t->statusLine.empty()) learnProtocol(*t);
      if (metUnfinishedConnection(*t, code) || lostBeforeItsBody(*t, code)) {
        putBack(t);
        continue;
      }
      end(t, resultOf(*t, code));
    }
  }

  // The request could not be sent because the connection it was given had
  // not finished connecting: nothing of it reached the upstream.
  bool metUnfinishedConnection(const Transfer& t, CURLcode code) const {
    // 7.88 reports it as CURLE_FAILED_INIT from the send path.
    if ((code != CURLE_FAILED_INIT && code != CURLE_SEND_ERROR) || !t.statusLine.empty() ||
        t.retries >= kMaxRetries)
      return false;
    long sent = -1;
    curl_.easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &sent);
    return sent == 0 && std::string_view(t.error).find("no filter connected") != std::string_view::npos;
  }

  // Over HTTP/2 libcurl 7.88 may send a request's body in a later round than
  // its headers; a server that answers on the headers alone (a fixed reply:
  // nginx then resets the stream with NO_ERROR) may have closed the stream by
  // then. The body's send then fails with CURLE_HTTP2_STREAM, nothing in the
  // error buffer, and the reply is dropped unread. The form never reached the
  // server, so nothing of the exchange was acted on: it goes again.
  bool lostBeforeItsBody(const Transfer& t, CURLcode code) const {
    if (code != CURLE_HTTP2_STREAM || !t.statusLine.empty() || t.error[0] != '\0' || t.body.empty() ||
        t.retries >= kMaxRetries)
      return false;
    curl_off_t sent = -1;
    curl_.easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    return sent == 0;
  }

  void putBack(Transfer* t) {
    detach(*t);
    t->restart();
    ++t->retries;
    waiting_.emplace_front(t);
  }

  void detach(Transfer& t) {
    active_.erase(&t);
    settle(t);
    if (!t.connected) --unconnected_;
    if (Connection* c = connectionOf(t.socket, t.socketId)) --c->streams;
    curl_.multi_remove_handle(multi_, t.easy);
  }

  // The transfer no longer opens a connection.
  void settle(Transfer& t) {
    if (!t.opening) return;
    t.opening = false;
    --opening_;
  }

  void end(Transfer* t, ExchangeResult result) {
    detach(*t);
    deliver(t, std::move(result));
    if (active_.empty() && waiting_.empty() && limitsWatched_) limitTimer_.cancel();
  }

  // The protocol of the connection the transfer is on, as its TLS handshake
  // agreed (ALPN), or once a reply came, as the reply was framed.
  Protocol protocolOf(CURL* easy, bool replied) const {
    if (replied) {
      long version = 0;
      curl_.easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
      if (version == CURL_HTTP_VERSION_2_0) return Protocol::http2;
      if (version == CURL_HTTP_VERSION_1_1 || version == CURL_HTTP_VERSION_1_0) return Protocol::http1;
      return Protocol::unknown;
    }
    curl_tlssessioninfo* tls = nullptr;
    if (curl_.alpn_selected == nullptr ||
        curl_.easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
        tls->backend != CURLSSLBACKEND_OPENSSL || tls->internals == nullptr)
      return Protocol::unknown;
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    curl_.alpn_selected(tls->internals, &name, &length);
    // A server that takes no part in ALPN speaks HTTP/1.1.
    return std::string_view(reinterpret_cast<const char*>(name), name ? length : 0) == "h2"
               ? Protocol::http2
               : Protocol::http1;
  }

  // Records what the transfer's connection speaks, once: the last connection
  // learnt decides how exchanges are let in. At the end of a transfer libcurl
  // names its socket.
  void learnProtocol(Transfer& t) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_.easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return;
    if (const auto it = sockets_.find(socket); it != sockets_.end() && it->second->own)
      learnProtocol(t, *it->second, true);
  }

  void learnProtocol(Transfer& t, Connection& c, bool replied) {
    if (c.protocol == Protocol::unknown) {
      c.protocol = protocolOf(t.easy, replied);
      if (c.protocol == Protocol::unknown) return;
      countConnection(c.protocol, 1);
    }
    protocol_ = c.protocol;
  }

  void countConnection(Protocol p, long delta) {
    (p == Protocol::http2 ? open2_ : open1_) += delta;
    client_.countConnection(p, delta);
  }

  // Before its request goes out, libcurl names the transfer's connection only
  // by its addresses: the local port tells our sockets apart.
  void connected(Transfer& t, int localPort) {
    if (t.connected) return;
    t.connected = true;
    --unconnected_;
    settle(t);
    const curl_socket_t socket = socketAt(localPort);
    const auto it = sockets_.find(socket);
    if (it == sockets_.end()) return;
    Connection* c = it->second.get();
    learnProtocol(t, *c, false);
    ++c->streams;
    t.socket = socket;
    t.socketId = c->id;
  }

  curl_socket_t socketAt(int localPort) {
    if (const auto it = byPort_.find(localPort); it != byPort_.end()) return it->second;
    for (auto& [socket, c] : sockets_) {
      if (c->port != 0 || !c->own) continue;
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      c->port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
      if (c->port != 0) byPort_[c->port] = socket;
    }
    const auto it = byPort_.find(localPort);
    return it != byPort_.end() ? it->second : CURL_SOCKET_BAD;
  }

  curl_socket_t openSocket(Transfer& t, const curl_sockaddr& a) {
    const curl_socket_t s = ::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
    if (s < 0) return CURL_SOCKET_BAD;
    if (!t.opening && !t.connected) {
      learnStreamLimit();
      t.opening = true;
      ++opening_;
    }
    // A number still known here is a socket of libcurl's own that it closed
    // without a word: the wait on it goes, without closing the number's new use.
    if (const auto it = sockets_.find(s); it != sockets_.end()) {
      it->second->descriptor.release();
      sockets_.erase(it);
    }
    sockets_.emplace(s, std::make_unique<Connection>(executor_, s, nextSocketId_++, true));
    if (!t.socketOpened) t.socketOpened = Clock::now();
    return s;
  }

  // libcurl opens a connection for a transfer only when every open one is
  // full: an HTTP/2 server granting fewer streams than kMaxStreams shows here.
  void learnStreamLimit() {
    if (protocol_ != Protocol::http2) return;
    long busiest = 0;
    for (const auto& [socket, c] : sockets_)
      if (c->protocol == Protocol::http2) busiest = std::max(busiest, c->streams);
    if (busiest > 0 && busiest < streamLimit_) streamLimit_ = busiest;
  }

  int closeSocket(curl_socket_t s) {
    if (const auto it = sockets_.find(s); it != sockets_.end()) {
      Connection& c = *it->second;
      if (c.protocol != Protocol::unknown) countConnection(c.protocol, -1);
      if (c.port != 0) byPort_.erase(c.port);
      // Its waits end with operation_aborted and find it gone.
      c.descriptor.release();
      sockets_.erase(it);
    }
    return ::close(s);
  }

  bool peerKnown(CURL* easy) const {
    char* ip = nullptr;
    return curl_.easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0';
  }

  // Every check interval: the overall limit of each exchange, waiting ones
  // included; and for a transfer that opened a connection, TCP gets 30 s and
  // the TLS handshake (with the proxy tunnel before it) 10 s from the moment
  // TCP connected. libcurl records that moment only once TLS is done too, but
  // it names the peer's address as soon as TCP connects, so the first check
  // that sees the address takes the time. Only a transfer's first connection
  // is bounded this way; one opened for a redirect has libcurl's
  // whole-connect backstop alone.
  void enforceLimits() {
    const auto now = Clock::now();
    const auto limit = client_.limits().timeout;
    const bool timed = limit > std::chrono::nanoseconds::zero();
    auto late = [&](const Transfer& t) { return timed && now - t.submitted >= limit; };
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!late(**it)) {
        ++it;
        continue;
      }
      Transfer* t = it->release();
      it = waiting_.erase(it);
      deliver(t, failedExchange(timeoutFailure(limit), FailureKind::timeout));
    }
    std::vector<std::pair<Transfer*, ExchangeResult>> expired;
    for (Transfer* t : active_) {
      if (late(*t)) {
        expired.emplace_back(t, failedExchange(timeoutFailure(limit), FailureKind::timeout));
        continue;
      }
      if (t->connected || !t->socketOpened) continue;
      if (!t->tcpConnected && peerKnown(t->easy)) t->tcpConnected = now;
      if (!t->tcpConnected && now - *t->socketOpened > kTcpConnectLimit)
        expired.emplace_back(t, failedExchange(kTcpConnectTimedOut, FailureKind::connect));
      else if (t->tcpConnected && now - *t->tcpConnected > kHandshakeLimit)
        expired.emplace_back(t, failedExchange("TLS handshake timeout", FailureKind::tls));
    }
    for (auto& [t, result] : expired) end(t, std::move(result));
  }

  ExchangeResult resultOf(Transfer& t, CURLcode code) const {
    ExchangeResult r;
    long status = 0;
    curl_.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    r.hasResponse = status != 0 && !t.statusLine.empty();
    if (r.hasResponse) r.statusText = statusTextFromLine(t.statusLine, r.status);
    if (code != CURLE_OK) {
      r.failed = true;
      if (t.tooLarge) {
        r.failure = "reply body larger than " + std::to_string(kMaxReplyBody) + " bytes";
        r.kind = FailureKind::tooLarge;
      } else {
        r.failure = failureText(code, t.error, curl_.easy_strerror(code));
        r.kind = failureKindOf(code);
      }
      return r;
    }
    r.body = std::move(t.received);
    return r;
  }

  CurlClient& client_;
  const CurlLibrary& curl_;
  const Opened& opened_;
  asio::any_io_executor executor_;
  CURLM* multi_ = nullptr;
  const long hostConnections_ = perLoop(kMaxHostConnections);
  asio::steady_timer timer_;       // libcurl's timeout
  asio::steady_timer limitTimer_;  // enforceLimits()
  bool kicked_ = false;            // an immediate timeout is posted
  bool limitsWatched_ = false;
  bool closing_ = false;
  // Posted work checks it: the loop may go before the work runs.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::deque<std::unique_ptr<Transfer>> waiting_;  // submitted, not yet let in
  std::unordered_set<Transfer*> active_;           // owned through CURLOPT_PRIVATE until they end
  std::vector<std::unique_ptr<Transfer>> spare_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Connection>> sockets_;  // libcurl's sockets
  std::unordered_map<int, curl_socket_t> byPort_;  // those of ours whose local port is known
  std::uint64_t nextSocketId_ = 1;
  long streamLimit_ = kMaxStreams;
  Protocol protocol_ = Protocol::unknown;
  long open1_ = 0;        // connections open, by protocol
  long open2_ = 0;
  long unconnected_ = 0;  // active transfers that have not reached their request yet
  long opening_ = 0;      // active transfers whose own new connection is not ready yet
};

size_t LoopClient::onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->received.size() + n > kMaxReplyBody) {
    t->tooLarge = true;
    return 0;  // anything but n stops the transfer with a write error
  }
  t->received.append(data, n);
  return n;
}

size_t LoopClient::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->statusLine = line;
    t->received.clear();
  }
  return size * count;
}

int LoopClient::onConnected(void* user, char*, char*, int, int localPort) {
  auto* t = static_cast<Transfer*>(user);
  t->loop->connected(*t, localPort);
  return CURL_PREREQFUNC_OK;
}

curl_socket_t LoopClient::onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  return t->loop->openSocket(*t, *address);
}

int LoopClient::onCloseSocket(void* user, curl_socket_t socket) {
  return static_cast<LoopClient*>(user)->closeSocket(socket);
}

int LoopClient::onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  static_cast<LoopClient*>(user)->watch(s, what);
  return 0;
}

int LoopClient::onTimer(CURLM*, long timeoutMs, void* user) {
  static_cast<LoopClient*>(user)->schedule(timeoutMs);
  return 0;
}

// Each io_context's loop clients, one per client used on it, destroyed with
// the io_context: at its shutdown, before its reactor, which is older.
class LoopClients final : public asio::execution_context::service {
 public:
  using key_type = LoopClients;
  static inline asio::execution_context::id id;

  explicit LoopClients(asio::execution_context& context)
      : service(context), reactorFirst_(static_cast<asio::io_context&>(context)) {}

  LoopClient& of(CurlClient& client, const asio::any_io_executor& executor) {
    for (auto& [c, loop] : clients_)
      if (c == &client) return *loop;
    return *clients_.emplace_back(&client, std::make_unique<LoopClient>(client, executor)).second;
  }

  void shutdown() override { clients_.clear(); }

 private:
  // Made before this service is registered, so the reactor its timers use is
  // older and shuts down after it.
  asio::steady_timer reactorFirst_;
  std::vector<std::pair<CurlClient*, std::unique_ptr<LoopClient>>> clients_;
};

asio::awaitable<ExchangeResult> CurlClient::postForm(std::string url, std::string body) {
  if (!enter())
    co_return failedExchange(std::to_string(limits_.maxInflight) + " exchanges already in flight",
                             FailureKind::rejected);
  if (opened_.load(std::memory_order_acquire) == nullptr) {
    if (std::string cause = co_await load(); !cause.empty()) {
      leave();
      co_return failedExchange(std::move(cause), FailureKind::other);
    }
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  LoopClient& loop = asio::use_service<LoopClients>(context).of(*this, executor);
  std::string cause;
  Transfer* t = loop.take(cause);
  if (t == nullptr) {
    leave();
    co_return failedExchange(std::move(cause), FailureKind::other);
  }
  t->url = std::move(url);
  t->body = std::move(body);
  t->submitted = Clock::now();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ExchangeResult)>(
      [&loop, t](auto handler) {
        t->completion = postedCompletion<ExchangeResult>(std::move(handler));
        loop.submit(t);
      },
      asio::use_awaitable);
}

// A test's own client: the handle goes, the client stays with the process.
class ClientHandle final : public Upstream {
 public:
  explicit ClientHandle(CurlClient& client) : client_(client) {}
  asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
    return client_.postForm(std::move(url), std::move(body));
  }

 private:
  CurlClient& client_;
};

UpstreamLimits& processLimits() {
  static UpstreamLimits limits;
  return limits;
}

std::atomic<CurlClient*> processClient{nullptr};

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds::zero()) return std::to_string(d / seconds(1)) + "s";
  if (d % milliseconds(1) == nanoseconds::zero()) return std::to_string(d / milliseconds(1)) + "ms";
  if (d % microseconds(1) == nanoseconds::zero()) return std::to_string(d / microseconds(1)) + "us";
  return std::to_string(d.count()) + "ns";
}

}  // namespace

void setUpstreamLimits(UpstreamLimits limits) { processLimits() = limits; }

long defaultMaxInflight() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxDefaultInflight;
  const long descriptors = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 30));
  const long spare = descriptors - kFixedDescriptors - kMaxHostConnections;
  return std::clamp(spare / 2, 1L, kMaxDefaultInflight);
}

std::string timeoutFailure(std::chrono::nanoseconds limit) {
  return "exchange took longer than " + durationText(limit);
}

std::string queuedFailure(std::chrono::nanoseconds limit) {
  return "no upstream connection within " + durationText(limit);
}

UpstreamGauges upstreamGauges() {
  const CurlClient* client = processClient.load(std::memory_order_acquire);
  return client != nullptr ? client->gauges() : UpstreamGauges{};
}

Upstream& upstreamClient() {
  static CurlClient* client = [] {
    auto* c = new CurlClient("libcurl.so.4", processLimits());
    processClient.store(c, std::memory_order_release);
    return c;
  }();
  return *client;
}

namespace {

// A test's client stays with the process, held here (its loops' parts may
// still name it while their io_contexts go).
CurlClient& kept(CurlClient* client) {
  static std::mutex mutex;
  static auto* clients = new std::vector<CurlClient*>;  // never destroyed, as the clients
  std::lock_guard lock(mutex);
  return *clients->emplace_back(client);
}

}  // namespace

std::unique_ptr<Upstream> upstreamClientLoading(std::string soname, UpstreamLimits limits) {
  return std::make_unique<ClientHandle>(kept(new CurlClient(std::move(soname), limits)));
}

std::unique_ptr<Upstream> upstreamClientOver(const CurlLibrary& library, UpstreamLimits limits) {
  return std::make_unique<ClientHandle>(kept(new CurlClient(library, limits)));
}

}  // namespace relay

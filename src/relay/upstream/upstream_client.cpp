// The upstream client: one libcurl multi handle driven by one dedicated thread.
//
// Requests are handed to that thread through a locked queue and a
// curl_multi_wakeup; each completion is posted back to the executor of the
// coroutine that awaits it, so no coroutine ever resumes on the curl thread and
// no thread is held per exchange. Exchanges are not tied to their callers: one
// runs to its end even when the caller's connection has gone.
//
// The thread opens libcurl itself (curl_library.hpp) before it serves;
// exchanges submitted meanwhile wait in the queue. When libcurl cannot be
// opened, those exchanges fail with the loader's text, and the next one tries
// again: a cause such as the descriptor limit may pass. A failed
// curl_multi_perform or curl_multi_poll ends the transfers in the multi
// handle with libcurl's text and is logged; after a failed poll the thread
// pauses before its next round (checked()).
//
// Exchanges enter the multi handle through a gate of the thread's own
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
// nothing of it was sent. Over HTTP/1.1 libcurl's own per-host cap queues them
// in order.
#include "relay/upstream/upstream_client.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/upstream/curl_environment.hpp"
#include "relay/upstream/curl_library.hpp"
#include "relay/upstream/curl_result_texts.hpp"
#include "logging/logger.hpp"

namespace relay {

namespace {

// libcurl's connect timeout covers TCP, the proxy tunnel and TLS as one; it is
// the backstop, and the curl thread bounds the phases apart (enforceLimits).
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
// Connections to one host at most. HTTP/1.1 carries one exchange per
// connection, so this is its concurrency: well past what an upstream token
// endpoint grants one client, few enough TLS handshakes at once for the proxy
// and the upstream, and a fixed share of the descriptors. The rest wait in
// libcurl's queue, in order. Over HTTP/2 each carries the server's streams.
constexpr long kMaxHostConnections = 100;
// Descriptors the process holds besides connections: standard streams,
// listeners, each loop's reactor, the curl thread's wake-up, libraries.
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
// Finished transfer handles kept for the next exchanges: a fresh handle costs
// its buffers' allocation and clearing each time.
constexpr std::size_t kSpareHandles = 16;
constexpr int kIdlePollMs = 1000;
// After a failed curl_multi_poll the thread waits this long before its next
// round, so that a lasting failure costs a few rounds a second, not a core.
constexpr auto kPollFailurePause = std::chrono::milliseconds(100);
// A token reply is well under a kilobyte. The bound counts decoded bytes, so a
// small gzip reply that inflates without end is cut off too; without it one
// reply could take any amount of memory, which the allocator then keeps.
constexpr std::size_t kMaxReplyBody = 1024 * 1024;

// The awaiting side of one exchange, type-erased so the curl thread can hold it.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(ExchangeResult result) = 0;
};

template <typename Handler, typename Executor>
class PostedCompletion final : public Completion {
 public:
  PostedCompletion(Handler handler, Executor executor)
      : handler_(std::move(handler)), work_(std::move(executor)) {}

  void complete(ExchangeResult result) override {
    boost::asio::post(work_.get_executor(),
                      [h = std::move(handler_), r = std::move(result)]() mutable {
                        std::move(h)(std::move(r));
                      });
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<Executor> work_;
};

using Clock = std::chrono::steady_clock;

enum class Protocol { unknown, http1, http2 };

// What the client knows of one of libcurl's sockets.
struct Connection {
  Protocol protocol = Protocol::unknown;
  long streams = 0;  // transfers on it now
  int port = 0;      // its local port, once looked up
  std::uint64_t id = 0;  // tells a socket number's uses apart
};

class CurlClient;

struct Transfer {
  CurlClient* client = nullptr;
  std::string url;
  std::string body;
  std::unique_ptr<Completion> completion;
  Clock::time_point submitted;
  CURL* easy = nullptr;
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

class CurlClient final : public Upstream {
 public:
  CurlClient(std::string soname, UpstreamLimits limits)
      : soname_(std::move(soname)), limits_(limits) {}
  // A client over entry points already looked up, in place of loading them.
  CurlClient(const CurlLibrary& library, UpstreamLimits limits)
      : limits_(limits), given_(library) {}

  // A client lives as long as the process and is never destroyed, so there is
  // no shutdown path to get wrong.
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  boost::asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
    if (!enter())
      co_return failedExchange(std::to_string(limits_.maxInflight) + " exchanges already in flight",
                               FailureKind::rejected);
    // The thread, which opens libcurl, starts with the first exchange.
    std::call_once(started_, [this] { thread_ = std::thread([this] { run(); }); });
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(ExchangeResult)>(
        [this](auto handler, std::string u, std::string b) {
          auto executor = boost::asio::get_associated_executor(handler);
          auto t = std::make_unique<Transfer>();
          t->client = this;
          t->url = std::move(u);
          t->body = std::move(b);
          t->submitted = Clock::now();
          t->completion = std::make_unique<PostedCompletion<decltype(handler), decltype(executor)>>(
              std::move(handler), std::move(executor));
          submit(std::move(t));
        },
        boost::asio::use_awaitable, std::move(url), std::move(body));
  }

  UpstreamGauges gauges() const {
    return {inFlight_.load(std::memory_order_relaxed), http1_.load(std::memory_order_relaxed),
            http2_.load(std::memory_order_relaxed)};
  }

  // libcurl's callbacks, on the curl thread.
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static int onConnected(void* user, char*, char*, int, int);
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address);
  static int onCloseSocket(void* user, curl_socket_t socket);

 private:
  // Counts the exchange in, unless the bound is reached.
  bool enter() {
    const long before = inFlight_.fetch_add(1, std::memory_order_relaxed);
    if (limits_.maxInflight <= 0 || before < limits_.maxInflight) return true;
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  void deliver(std::unique_ptr<Transfer> t, ExchangeResult result) {
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    t->completion->complete(std::move(result));
  }

  void submit(std::unique_ptr<Transfer> t) {
    bool ready = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(t));
      ready = multi_ != nullptr;
    }
    if (ready)
      curl_->multi_wakeup(multi_);
    else
      submitted_.notify_one();
  }

  // Opens libcurl, once an exchange waits for it; exchanges submitted before
  // it is open wait in the queue, which the loop takes up first.
  void load() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        submitted_.wait(lock, [this] { return !queue_.empty(); });
      }
      CurlLoadResult loaded = given_ ? CurlLoadResult{given_, {}} : loadCurlLibrary(soname_.c_str());
      if (loaded.library) return open(*loaded.library);
      std::deque<std::unique_ptr<Transfer>> waiting;
      {
        std::lock_guard lock(mutex_);
        waiting.swap(queue_);
      }
      for (auto& t : waiting) deliver(std::move(t), failedExchange(loaded.error, FailureKind::other));
    }
  }

  void open(const CurlLibrary& library) {
    curl_.emplace(library);
    curl_->global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_->multi_init();
    curl_->multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    curl_->multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    curl_->multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_->multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreams);
    // libcurl gives a POSTFIELDS request the form's Content-Type itself and
    // leaves it off once a redirect has turned the request into a GET, which a
    // header of our own would not. The empty "Expect:" keeps it from waiting
    // for a 100 Continue before sending the form.
    headers_ = curl_->slist_append(headers_, "Expect:");
    userAgent_ = userAgent(*curl_);
    std::lock_guard lock(mutex_);
    multi_ = multi;
  }

  void run() {
    load();
    for (;;) {
      takeSubmitted();
      admit();
      int running = 0;
      const CURLMcode performed = curl_->multi_perform(multi_, &running);
      finishDone();  // the transfers it completed keep their own results
      checked("curl_multi_perform", performed, performFailure_);
      enforceLimits();
      const CURLMcode polled = curl_->multi_poll(multi_, nullptr, 0, pollTimeoutMs(), nullptr);
      if (!checked("curl_multi_poll", polled, pollFailure_)) std::this_thread::sleep_for(kPollFailurePause);
    }
  }

  // False when a multi call failed (CURLM_CALL_MULTI_PERFORM, below CURLM_OK,
  // only asks for another call). What libcurl still does with the transfers
  // of a multi handle whose call failed is unknown: each of them ends with the
  // failure as its cause, and the exchanges still waiting try the next round.
  // `last` keeps the call's previous code, so a failure lasting many rounds is
  // logged once.
  bool checked(const char* call, CURLMcode rc, CURLMcode& last) {
    const CURLMcode previous = std::exchange(last, rc);
    if (rc <= CURLM_OK) return true;
    const std::string cause = curl_->multi_strerror(rc);
    if (rc != previous)
      logging::logger().logf(logging::Level::error, "Upstream client: %s failed: %s", call, cause);
    const std::vector<Transfer*> affected(active_.begin(), active_.end());
    for (Transfer* t : affected) end(t, failedExchange(cause, FailureKind::other));
    return false;
  }

  void takeSubmitted() {
    std::deque<std::unique_ptr<Transfer>> submitted;
    {
      std::lock_guard lock(mutex_);
      submitted.swap(queue_);
    }
    if (!environment_ && !submitted.empty()) environment_ = readClientEnvironment(processEnv);
    for (auto& t : submitted) waiting_.push_back(std::move(t));
  }

  // How many waiting exchanges may enter the multi handle now (see the top of
  // this file).
  std::size_t admissible() const {
    const long open = http1_.load(std::memory_order_relaxed) + http2_.load(std::memory_order_relaxed);
    if (protocol_ == Protocol::unknown || open == 0) return unconnected_ == 0 ? 1 : 0;
    if (protocol_ == Protocol::http1) return waiting_.size();
    if (opening_ > 0) return 0;
    if (const long free = freeStreams(); free > 0) return static_cast<std::size_t>(free);
    return open < kMaxHostConnections ? 1 : 0;
  }

  long freeStreams() const {
    long free = 0;
    for (const auto& [socket, c] : sockets_)
      if (c.protocol == Protocol::http2) free += std::max(0L, streamLimit_ - c.streams);
    return free;
  }

  void admit() {
    const std::size_t n = std::min(admissible(), waiting_.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::unique_ptr<Transfer> t = std::move(waiting_.front());
      waiting_.pop_front();
      start(std::move(t));
    }
  }

  int pollTimeoutMs() const {
    if (!waiting_.empty() && admissible() > 0) return 0;
    if (!active_.empty() || !waiting_.empty())
      return static_cast<int>(std::chrono::milliseconds(kLimitCheckInterval).count());
    return kIdlePollMs;
  }

  void start(std::unique_ptr<Transfer> t) {
    if (t->easy == nullptr) {
      t->easy = takeHandle();
      if (t->easy == nullptr)
        return deliver(std::move(t), failedExchange(curl_->easy_strerror(CURLE_OUT_OF_MEMORY),
                                                    FailureKind::other));
      if (const CURLcode rc = configure(*t); rc != CURLE_OK) {
        const std::string cause = failureText(rc, t->error, curl_->easy_strerror(rc));
        giveBack(t->easy);
        return deliver(std::move(t), failedExchange(cause, FailureKind::other));
      }
    }
    if (const CURLMcode rc = curl_->multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
      giveBack(t->easy);
      return deliver(std::move(t), failedExchange(curl_->multi_strerror(rc), FailureKind::other));
    }
    ++unconnected_;
    active_.insert(t.release());  // owned through CURLOPT_PRIVATE until it ends
  }

  CURL* takeHandle() {
    if (spare_.empty()) return curl_->easy_init();
    CURL* e = spare_.back();
    spare_.pop_back();
    return e;
  }

  // Reset to libcurl's defaults, so nothing of one exchange carries into the
  // next; the connections belong to the multi handle, not to this one.
  void giveBack(CURL* e) {
    if (spare_.size() >= kSpareHandles) return curl_->easy_cleanup(e);
    curl_->easy_reset(e);
    spare_.push_back(e);
  }

  // Every setting is explicit, the proxy and trust ones included, so that
  // libcurl's own reading of the environment never decides anything.
  CURLcode configure(Transfer& t) {
    CURL* e = t.easy;
    const ClientEnvironment& env = *environment_;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_->easy_setopt(e, option, value);
    };
    void* self = static_cast<void*>(&t);
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_PRIVATE, self);
    set(CURLOPT_URL, t.url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, t.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_USERAGENT, userAgent_.c_str());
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
    // to the client.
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

  void finishDone() {
    int left = 0;
    while (CURLMsg* m = curl_->multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      const CURLcode code = m->data.result;
      void* p = nullptr;
      curl_->easy_getinfo(e, CURLINFO_PRIVATE, &p);
      Transfer* t = static_cast<Transfer*>(p);
      if (!t->statusLine.empty()) learnProtocol(*t);
      if (metUnfinishedConnection(*t, code)) {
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
    curl_->easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &sent);
    return sent == 0 && std::string_view(t.error).find("no filter connected") != std::string_view::npos;
  }

  void putBack(Transfer* transfer) {
    std::unique_ptr<Transfer> t(transfer);
    detach(*t);
    t->restart();
    ++t->retries;
    waiting_.push_front(std::move(t));
  }

  void detach(Transfer& t) {
    active_.erase(&t);
    settle(t);
    if (!t.connected) --unconnected_;
    if (const auto it = sockets_.find(t.socket); it != sockets_.end() && it->second.id == t.socketId)
      --it->second.streams;
    curl_->multi_remove_handle(multi_, t.easy);
  }

  // The transfer no longer opens a connection.
  void settle(Transfer& t) {
    if (!t.opening) return;
    t.opening = false;
    --opening_;
  }

  void end(Transfer* transfer, ExchangeResult result) {
    std::unique_ptr<Transfer> t(transfer);
    detach(*t);
    giveBack(t->easy);
    t->easy = nullptr;
    deliver(std::move(t), std::move(result));
  }

  // The protocol of the connection the transfer is on, as its TLS handshake
  // agreed (ALPN), or once a reply came, as the reply was framed.
  Protocol protocolOf(CURL* easy, bool replied) const {
    if (replied) {
      long version = 0;
      curl_->easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
      if (version == CURL_HTTP_VERSION_2_0) return Protocol::http2;
      if (version == CURL_HTTP_VERSION_1_1 || version == CURL_HTTP_VERSION_1_0) return Protocol::http1;
      return Protocol::unknown;
    }
    curl_tlssessioninfo* tls = nullptr;
    if (curl_->alpn_selected == nullptr ||
        curl_->easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
        tls->backend != CURLSSLBACKEND_OPENSSL || tls->internals == nullptr)
      return Protocol::unknown;
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    curl_->alpn_selected(tls->internals, &name, &length);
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
    if (curl_->easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return;
    if (const auto it = sockets_.find(socket); it != sockets_.end()) learnProtocol(t, it->second, true);
  }

  void learnProtocol(Transfer& t, Connection& c, bool replied) {
    if (c.protocol == Protocol::unknown) {
      c.protocol = protocolOf(t.easy, replied);
      if (c.protocol == Protocol::unknown) return;
      (c.protocol == Protocol::http2 ? http2_ : http1_).fetch_add(1, std::memory_order_relaxed);
    }
    protocol_ = c.protocol;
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
    learnProtocol(t, it->second, false);
    ++it->second.streams;
    t.socket = socket;
    t.socketId = it->second.id;
  }

  curl_socket_t socketAt(int localPort) {
    if (const auto it = byPort_.find(localPort); it != byPort_.end()) return it->second;
    for (auto& [socket, c] : sockets_) {
      if (c.port != 0) continue;
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      c.port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
      if (c.port != 0) byPort_[c.port] = socket;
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
    sockets_[s] = Connection{Protocol::unknown, 0, 0, nextSocketId_++};
    if (!t.socketOpened) t.socketOpened = Clock::now();
    return s;
  }

  // libcurl opens a connection for a transfer only when every open one is
  // full: an HTTP/2 server granting fewer streams than kMaxStreams shows here.
  void learnStreamLimit() {
    if (protocol_ != Protocol::http2) return;
    long busiest = 0;
    for (const auto& [socket, c] : sockets_)
      if (c.protocol == Protocol::http2) busiest = std::max(busiest, c.streams);
    if (busiest > 0 && busiest < streamLimit_) streamLimit_ = busiest;
  }

  int closeSocket(curl_socket_t s) {
    if (const auto it = sockets_.find(s); it != sockets_.end()) {
      const Protocol p = it->second.protocol;
      if (p != Protocol::unknown) (p == Protocol::http2 ? http2_ : http1_).fetch_sub(1, std::memory_order_relaxed);
      if (it->second.port != 0) byPort_.erase(it->second.port);
      sockets_.erase(it);
    }
    return ::close(s);
  }

  bool peerKnown(CURL* easy) const {
    char* ip = nullptr;
    return curl_->easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
           *ip != '\0';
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
    if (now - lastLimitCheck_ < kLimitCheckInterval) return;
    lastLimitCheck_ = now;
    const auto limit = limits_.timeout;
    const bool timed = limit > std::chrono::nanoseconds::zero();
    auto late = [&](const Transfer& t) { return timed && now - t.submitted >= limit; };
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!late(**it)) {
        ++it;
        continue;
      }
      std::unique_ptr<Transfer> t = std::move(*it);
      it = waiting_.erase(it);
      if (t->easy != nullptr) giveBack(t->easy);
      deliver(std::move(t), failedExchange(timeoutFailure(limit), FailureKind::timeout));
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
        expired.emplace_back(t, failedExchange(kTcpConnectTimedOut,
                                               FailureKind::connect));
      else if (t->tcpConnected && now - *t->tcpConnected > kHandshakeLimit)
        expired.emplace_back(t, failedExchange("TLS handshake timeout", FailureKind::tls));
    }
    for (auto& [t, result] : expired) end(t, std::move(result));
  }

  ExchangeResult resultOf(Transfer& t, CURLcode code) const {
    ExchangeResult r;
    long status = 0;
    curl_->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    r.hasResponse = status != 0 && !t.statusLine.empty();
    if (r.hasResponse) r.statusText = statusTextFromLine(t.statusLine, r.status);
    if (code != CURLE_OK) {
      r.failed = true;
      if (t.tooLarge) {
        r.failure = "reply body larger than " + std::to_string(kMaxReplyBody) + " bytes";
        r.kind = FailureKind::tooLarge;
      } else {
        r.failure = failureText(code, t.error, curl_->easy_strerror(code));
        r.kind = failureKindOf(code);
      }
      return r;
    }
    r.body = std::move(t.received);
    return r;
  }

  const std::string soname_;
  const UpstreamLimits limits_;
  const std::optional<CurlLibrary> given_;
  std::optional<CurlLibrary> curl_;  // set once by the curl thread, before multi_
  std::mutex mutex_;
  std::condition_variable submitted_;             // the queue has an exchange, before multi_ is set
  std::deque<std::unique_ptr<Transfer>> queue_;  // under mutex_
  CURLM* multi_ = nullptr;                        // under mutex_ until set
  std::atomic<long> inFlight_{0};
  std::atomic<long> http1_{0};
  std::atomic<long> http2_{0};
  // The curl thread's own.
  curl_slist* headers_ = nullptr;
  std::string userAgent_;
  std::optional<ClientEnvironment> environment_;  // read at the first exchange
  std::deque<std::unique_ptr<Transfer>> waiting_;  // submitted, not yet let in
  std::unordered_set<Transfer*> active_;
  std::unordered_map<curl_socket_t, Connection> sockets_;  // libcurl's open sockets
  std::unordered_map<int, curl_socket_t> byPort_;          // those whose local port is known
  std::uint64_t nextSocketId_ = 1;
  long streamLimit_ = kMaxStreams;
  std::vector<CURL*> spare_;
  Protocol protocol_ = Protocol::unknown;
  long unconnected_ = 0;  // active transfers that have not reached their request yet
  long opening_ = 0;      // active transfers whose own new connection is not ready yet
  Clock::time_point lastLimitCheck_;
  CURLMcode performFailure_ = CURLM_OK;  // the last round's codes
  CURLMcode pollFailure_ = CURLM_OK;
  std::once_flag started_;
  std::thread thread_;
};

size_t CurlClient::onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->received.size() + n > kMaxReplyBody) {
    t->tooLarge = true;
    return 0;  // anything but n stops the transfer with a write error
  }
  t->received.append(data, n);
  return n;
}

size_t CurlClient::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->statusLine = line;
    t->received.clear();
  }
  return size * count;
}

int CurlClient::onConnected(void* user, char*, char*, int, int localPort) {
  auto* t = static_cast<Transfer*>(user);
  t->client->connected(*t, localPort);
  return CURL_PREREQFUNC_OK;
}

curl_socket_t CurlClient::onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  return t->client->openSocket(*t, *address);
}

int CurlClient::onCloseSocket(void* user, curl_socket_t socket) {
  return static_cast<CurlClient*>(user)->closeSocket(socket);
}

// A test's own client: the handle goes, the client stays with the process.
class ClientHandle final : public Upstream {
 public:
  explicit ClientHandle(CurlClient& client) : client_(client) {}
  boost::asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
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

std::unique_ptr<Upstream> upstreamClientLoading(std::string soname, UpstreamLimits limits) {
  return std::make_unique<ClientHandle>(*new CurlClient(std::move(soname), limits));
}

std::unique_ptr<Upstream> upstreamClientOver(const CurlLibrary& library, UpstreamLimits limits) {
  return std::make_unique<ClientHandle>(*new CurlClient(library, limits));
}

}  // namespace relay

// The upstream client: one libcurl multi handle driven by one dedicated thread.
//
// Requests are handed to that thread through a locked queue and a
// curl_multi_wakeup; each completion is posted back to the executor of the
// coroutine that awaits it, so no coroutine ever resumes on the curl thread and
// no thread is held per exchange. Exchanges are not tied to their callers: one
// runs to its end even when the caller's connection has gone.
//
// libcurl itself is opened at the first exchange (relay/curl_library.hpp); when
// it cannot be, that exchange and every later one fail with the loader's text.
#include "relay/upstream_client.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/curl_environment.hpp"
#include "relay/curl_library.hpp"
#include "relay/curl_result_texts.hpp"

namespace relay {

namespace {

// libcurl's connect timeout covers TCP, the proxy tunnel and TLS as one; it is
// the backstop, and the curl thread bounds the phases apart (enforceConnectLimits).
constexpr long kConnectTimeoutMs = 40'000;
constexpr auto kTcpConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kLimitCheckInterval = std::chrono::milliseconds(250);
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxIdleSeconds = 90;
constexpr long kMaxRedirects = 10;
// Finished transfer handles kept for the next exchanges: a fresh handle costs
// its buffers' allocation and clearing each time.
constexpr std::size_t kSpareHandles = 16;
constexpr int kIdlePollMs = 1000;
constexpr int kConnectingPollMs = 250;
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

struct Transfer {
  std::string url;
  std::string body;
  std::unique_ptr<Completion> completion;
  CURL* easy = nullptr;
  std::string statusLine;  // the last one seen: redirects and interim replies come first
  std::string received;
  bool tooLarge = false;  // the body passed kMaxReplyBody and the transfer was stopped
  char error[CURL_ERROR_SIZE] = {};
  Clock::time_point started;
  std::optional<Clock::time_point> tcpConnected;  // as first seen by enforceConnectLimits
  bool connected = false;  // the first request is about to go out: connecting is over
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->received.size() + n > kMaxReplyBody) {
    t->tooLarge = true;
    return 0;  // anything but n stops the transfer with a write error
  }
  t->received.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->statusLine = line;
    t->received.clear();
  }
  return size * count;
}

int onConnected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

std::string userAgent(const CurlLibrary& curl) {
  const curl_version_info_data* v = curl.version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + v->version;
}

ExchangeResult failedExchange(std::string cause) {
  ExchangeResult r;
  r.failed = true;
  r.failure = std::move(cause);
  return r;
}

class CurlClient final : public Upstream {
 public:
  explicit CurlClient(const CurlLibrary& curl) : curl_(curl) {
    curl_.global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_.multi_init();
    curl_.multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    curl_.multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // libcurl gives a POSTFIELDS request the form's Content-Type itself and
    // leaves it off once a redirect has turned the request into a GET, which a
    // header of our own would not. The empty "Expect:" keeps it from waiting
    // for a 100 Continue before sending the form.
    headers_ = curl_.slist_append(headers_, "Expect:");
    userAgent_ = userAgent(curl_);
    thread_ = std::thread([this] { run(); });
  }

  // The client lives as long as the process and is never destroyed (see
  // LoadingClient), so there is no shutdown path to get wrong.
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  boost::asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(ExchangeResult)>(
        [this](auto handler, std::string u, std::string b) {
          auto executor = boost::asio::get_associated_executor(handler);
          auto t = std::make_unique<Transfer>();
          t->url = std::move(u);
          t->body = std::move(b);
          t->completion = std::make_unique<PostedCompletion<decltype(handler), decltype(executor)>>(
              std::move(handler), std::move(executor));
          submit(std::move(t));
        },
        boost::asio::use_awaitable, std::move(url), std::move(body));
  }

 private:
  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(t));
    }
    curl_.multi_wakeup(multi_);
  }

  void run() {
    for (;;) {
      startQueued();
      int running = 0;
      curl_.multi_perform(multi_, &running);
      finishDone();
      enforceConnectLimits();
      curl_.multi_poll(multi_, nullptr, 0, connecting_ ? kConnectingPollMs : kIdlePollMs, nullptr);
    }
  }

  void startQueued() {
    std::deque<std::unique_ptr<Transfer>> queued;
    {
      std::lock_guard lock(mutex_);
      queued.swap(queue_);
    }
    for (auto& t : queued) start(std::move(t));
  }

  void start(std::unique_ptr<Transfer> t) {
    if (!environment_) environment_ = readClientEnvironment(processEnv);
    t->easy = takeHandle();
    if (t->easy == nullptr) return fail(std::move(t), curl_.easy_strerror(CURLE_OUT_OF_MEMORY));
    if (const CURLcode rc = configure(*t); rc != CURLE_OK) {
      const std::string cause = failureText(rc, t->error, curl_.easy_strerror(rc));
      giveBack(t->easy);
      return fail(std::move(t), cause);
    }
    if (const CURLMcode rc = curl_.multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
      giveBack(t->easy);
      return fail(std::move(t), curl_.multi_strerror(rc));
    }
    t->started = Clock::now();
    connecting_ = true;
    active_.insert(t.release());  // owned through CURLOPT_PRIVATE until it ends
  }

  CURL* takeHandle() {
    if (spare_.empty()) return curl_.easy_init();
    CURL* e = spare_.back();
    spare_.pop_back();
    return e;
  }

  // Reset to libcurl's defaults, so nothing of one exchange carries into the
  // next; the connections belong to the multi handle, not to this one.
  void giveBack(CURL* e) {
    if (spare_.size() >= kSpareHandles) return curl_.easy_cleanup(e);
    curl_.easy_reset(e);
    spare_.push_back(e);
  }

  static void fail(std::unique_ptr<Transfer> t, std::string cause) {
    t->completion->complete(failedExchange(std::move(cause)));
  }

  // Every setting is explicit, the proxy and trust ones included, so that
  // libcurl's own reading of the environment never decides anything.
  CURLcode configure(Transfer& t) {
    CURL* e = t.easy;
    const ClientEnvironment& env = *environment_;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_.easy_setopt(e, option, value);
    };
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_URL, t.url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, t.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_USERAGENT, userAgent_.c_str());
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_PIPEWAIT, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_PREREQFUNCTION, onConnected);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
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
    while (CURLMsg* m = curl_.multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      const CURLcode code = m->data.result;
      void* p = nullptr;
      curl_.easy_getinfo(e, CURLINFO_PRIVATE, &p);
      Transfer* t = static_cast<Transfer*>(p);
      end(t, resultOf(*t, code));
    }
  }

  bool peerKnown(CURL* easy) const {
    char* ip = nullptr;
    return curl_.easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
           *ip != '\0';
  }

  void end(Transfer* transfer, ExchangeResult result) {
    std::unique_ptr<Transfer> t(transfer);
    active_.erase(transfer);
    curl_.multi_remove_handle(multi_, t->easy);
    giveBack(t->easy);
    t->completion->complete(std::move(result));
  }

  // TCP gets 30 s and the TLS handshake (with the proxy tunnel before it) 10 s
  // from the moment TCP connected. libcurl records that moment only once TLS
  // is done too, but it names the peer's address as soon as TCP connects, so
  // the first check that sees the address takes the time (a check runs every
  // 250 ms while a transfer connects). Only a transfer's first connection is
  // bounded this way; one opened for a redirect has libcurl's whole-connect
  // backstop alone. A transfer that waits for another's HTTP/2 connection
  // counts as connecting over TCP.
  void enforceConnectLimits() {
    const auto now = Clock::now();
    if (now - lastLimitCheck_ < kLimitCheckInterval) return;
    lastLimitCheck_ = now;
    connecting_ = false;
    std::vector<std::pair<Transfer*, std::string>> expired;
    for (Transfer* t : active_) {
      if (t->connected) continue;
      connecting_ = true;
      if (!t->tcpConnected && peerKnown(t->easy)) t->tcpConnected = now;
      if (!t->tcpConnected && now - t->started > kTcpConnectLimit)
        expired.emplace_back(t, "Connection timed out after 30000 milliseconds");
      else if (t->tcpConnected && now - *t->tcpConnected > kHandshakeLimit)
        expired.emplace_back(t, "TLS handshake timeout");
    }
    for (auto& [t, cause] : expired) end(t, failedExchange(std::move(cause)));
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
      r.failure = t.tooLarge ? "reply body larger than " + std::to_string(kMaxReplyBody) + " bytes"
                             : failureText(code, t.error, curl_.easy_strerror(code));
      return r;
    }
    r.body = std::move(t.received);
    return r;
  }

  const CurlLibrary curl_;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string userAgent_;
  std::optional<ClientEnvironment> environment_;  // read at the first exchange, on the curl thread
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> queue_;
  std::unordered_set<Transfer*> active_;  // curl thread only
  std::vector<CURL*> spare_;              // curl thread only
  Clock::time_point lastLimitCheck_;
  bool connecting_ = false;  // some transfer is still connecting: check its limits often
  std::thread thread_;
};

// Opens libcurl at its first exchange and hands every exchange to the client
// over it, or fails each one with the cause when it could not be opened. The
// first exchange waits for the loading; a concurrent one waits for the first.
class LoadingClient final : public Upstream {
 public:
  explicit LoadingClient(std::string soname) : soname_(std::move(soname)) {}

  boost::asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
    std::call_once(loaded_, [this] { load(); });
    if (client_ == nullptr) co_return failedExchange(loadFailure_);
    co_return co_await client_->postForm(std::move(url), std::move(body));
  }

 private:
  void load() {
    CurlLoadResult loaded = loadCurlLibrary(soname_.c_str());
    if (!loaded.library) {
      loadFailure_ = std::move(loaded.error);
      return;
    }
    // Never destroyed: exchanges may still be in flight when the process exits,
    // and their completions refer to event loops that are gone by then.
    client_ = new CurlClient(*loaded.library);
  }

  const std::string soname_;
  std::once_flag loaded_;
  CurlClient* client_ = nullptr;  // set once, under loaded_
  std::string loadFailure_;       // set once, under loaded_, when client_ is not
};

}  // namespace

UpstreamGauges upstreamGauges() { return {}; }

Upstream& upstreamClient() {
  static LoadingClient* client = new LoadingClient("libcurl.so.4");
  return *client;
}

std::unique_ptr<Upstream> upstreamClientLoading(std::string soname) {
  return std::make_unique<LoadingClient>(std::move(soname));
}

}  // namespace relay

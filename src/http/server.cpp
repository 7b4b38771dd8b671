#include "http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/accept_retry.hpp"
#include "http/asio_adapter.hpp"
#include "http/concat.hpp"
#include "http/connection.hpp"
#include "http/listen_queue.hpp"
#include "metrics/counters.hpp"
#include "http/drain_state.hpp"
#include "logging/logger.hpp"
#include "text/ascii.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 15;
// Loops that accept connections, handing them to every loop in turn. Every
// loop that waits on the listening socket is woken for each new connection:
// with one loop per core on many cores that costs more than it gains, while too
// few become the bottleneck (bench/README.md, "Measured in comments before").
constexpr unsigned kAcceptingLoops = 4;
// Connections an accept loop takes in a row before it lets its loop run the
// rest of its work.
constexpr int kAcceptBatch = 16;
// How long a drain waits for a connection in its listening socket's queue once
// new handshakes are stopped: those under way end within a round trip.
constexpr milliseconds kHandshakesEnd{20};

// System error texts begin in lower case here, as in
// "bind: address already in use".
std::string errorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = ::text::asciiLower(text[0]);
  return text;
}

std::string hostPort(std::string_view host, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return concat({"[", host, "]:", p});
  return concat({host, ":", p});
}

// No delay and keep-alive probes every 15 s, for every connection. Set on the
// listening socket: Linux gives each accepted socket the listener's options,
// so they cost no system calls per connection. An option the kernel refuses
// keeps its default, and serving goes on.
void configureForAccepted(tcp::acceptor& acceptor) {
  error_code ec;
  acceptor.set_option(tcp::no_delay(true), ec);
  acceptor.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = acceptor.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
}

// An event loop whose pending operations can be ended before any loop is
// destroyed: an accept waiting on one loop holds a socket of another, which
// must not outlive that other loop's services.
class Loop : public asio::io_context {
 public:
  // A socket object, even unopened, makes the loop open its reactor's own
  // descriptors now, while they are plentiful. Left to the first connection
  // handed to the loop, running out of descriptors there throws from the
  // accept loop and ends the process instead of being retried.
  explicit Loop(const ServerOptions& options)
      : asio::io_context(1),
        connections(*this, LoopSweeps{.waiting = {options.idleSweepPeriod, 2},
                                      .sending = sweepsWithin(options.sendTimeout),
                                      .lingering = sweepsWithin(options.lingerTimeout)}),
        accessLog(options.accessLog) {
    tcp::socket reactorNow(*this);
  }
  void endPendingOperations() { shutdown(); }

  // What the loop's connections of one listener share, made on the loop's own
  // thread at its first connection; each connection refers to it.
  const ConnectionContext& contextFor(const Router& routes, const DiagnosticSink& diagnostic, bool counted) {
    for (const ConnectionContext& c : contexts)
      if (&c.router == &routes) return c;
    return contexts.emplace_back(ConnectionContext{routes, diagnostic, counted, &connections, reactorOf(*this),
                                                   counted && accessLog});
  }

  LoopConnections connections;
  bool accessLog;  // of the main port's requests
  std::deque<ConnectionContext> contexts;  // one per listener; never moves what it holds
};

// A descriptor on its way to its loop, closed if it never gets there.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Ends the process as the signal's default action does, as if the relay had
// never caught it: the exit status says it was killed by that signal.
[[noreturn]] void endBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);
}

struct OpenResult {
  const char* step = "";
  error_code ec;
};

OpenResult openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return {"socket", ec};
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) return {"setsockopt", ec};
  // Address reuse only: a port shared with SO_REUSEPORT would let a second
  // relay start on it instead of failing with "address already in use".
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return {"setsockopt", ec};
  configureForAccepted(acceptor);
  acceptor.bind(endpoint, ec);
  if (ec) return {"bind", ec};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  // The accept loops take connections with accept4 until it would block.
  acceptor.non_blocking(true, ec);
  if (ec) return {"ioctl", ec};
  return {};
}

// Serves on the service manager's socket, which listens already.
std::string adoptListener(tcp::acceptor& acceptor, int fd, bool ipv6, tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (!ec) endpoint = acceptor.local_endpoint(ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return concat({"listen tcp: inherited socket: ", errorText(ec)});
  configureForAccepted(acceptor);
  return {};
}

bool ipv6Unavailable(const error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available;
}

// Opens `acceptor` at `host` and `port`, setting `endpoint`; an empty host is
// every local address, IPv6 and IPv4, or IPv4 alone where IPv6 is unavailable.
// The error text, else empty.
std::string openAt(tcp::acceptor& acceptor, const std::string& host, std::int64_t port, tcp::endpoint& endpoint) {
  if (port < 0 || port > 65535) return concat({"listen tcp: address ", std::to_string(port), ": invalid port"});
  const auto p = static_cast<std::uint16_t>(port);
  OpenResult opened;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), p);
    opened = openListener(acceptor, endpoint, true);
    if (opened.ec && ipv6Unavailable(opened.ec)) {
      error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), p);
      opened = openListener(acceptor, endpoint, false);
    }
  } else {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return concat({"listen tcp: lookup ", host, ": invalid address"});
    endpoint = tcp::endpoint(address, p);
    opened = openListener(acceptor, endpoint, false);
  }
  if (opened.ec) return concat({"listen tcp ", hostPort(host, p), ": ", opened.step, ": ", errorText(opened.ec)});
  return {};
}

}  // namespace

unsigned defaultLoopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Server::State {
  State(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {
    diagnostic = options.diagnostic ? options.diagnostic : DiagnosticSink([](std::string_view t) { http::diagnostic(t); });
  }

  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(text);
    failed.notify_all();
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::size_t first, const Router& routes, bool counted,
                                   const std::string& address);
  void handOver(int accepted, const tcp& protocol, std::size_t to, const Router& routes, bool counted);
  void catchSignals();
  void watchForQuiet();
  void stopAccepting();
  template <class F>
  void onEveryLoop(F f);

  const Router& router;
  ServerOptions options;
  DiagnosticSink diagnostic;
  std::string acceptAddress;  // as accept errors name it, e.g. "[::]:8080"
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable failed;
  std::optional<std::string> failure;
  int signal = 0;  // the first termination signal caught
  std::atomic<bool> accepting{true};
  // Last, so that they go first: pending operations and coroutine frames end
  // with their event loop, before anything they might refer to.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unique_ptr<tcp::acceptor> sideAcceptor;
  const Router* sideRouter = nullptr;
  std::string sideAddress;

  std::optional<asio::signal_set> signals;  // on the first loop
  // Looks for quiet on a thread of its own, so that what afterBurst does (it
  // may take milliseconds) never holds up an event loop.
  std::thread quietWatch;
  bool stopping = false;
  std::condition_variable stopRequested;
};

void Server::State::watchForQuiet() {
  std::size_t servedAtQuiet = 0;
  std::unique_lock lock(mutex);
  while (!stopRequested.wait_for(lock, options.quietCheckPeriod, [&] { return stopping; })) {
    lock.unlock();
    std::size_t served = 0;
    std::size_t inProgress = 0;
    for (const auto& loop : loops) {
      served += loop->connections.requestsServed();
      inProgress += loop->connections.requestsInProgress();
    }
    if (inProgress == 0 && served != servedAtQuiet) {
      servedAtQuiet = served;
      options.afterBurst();
    }
    lock.lock();
  }
}

void Server::State::catchSignals() {
  signals->async_wait([this](const error_code& ec, int number) {
    if (ec) return;
    {
      std::lock_guard lock(mutex);
      if (signal != 0) endBySignal(number);  // a second signal cuts the drain short
      signal = number;
    }
    failed.notify_all();
    catchSignals();
  });
}

// Takes the connections the listening socket has queued already, then stops it
// listening: a connection that arrives afterwards is refused, so its client can
// try another instance knowing that this one never saw its request.
// New handshakes are stopped first, and the queue is emptied until those under
// way have had the time to end (listen_queue.hpp).
void Server::State::stopAccepting() {
  accepting.store(false);
  // The service manager's socket keeps its queue, and takes new connections,
  // for the instance that follows: closing the accepting loops' descriptors
  // is all the drain does to it.
  if (options.inheritedListener >= 0) return;
  const int fd = acceptors[0]->native_handle();
  const auto protocol = acceptors[0]->local_endpoint().protocol();
  // Without the filter the queue is still emptied; a handshake that ends
  // after the shut is reset.
  if (const error_code ec = dropNewConnections(fd))
    diagnostic(concat({"http: drain: new connections not stopped before the shut: ", errorText(ec)}));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t next = 0;
  for (;;) {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
      handOver(accepted, protocol, next, router, true);
      next = (next + 1) % loops.size();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd queued{fd, POLLIN, 0};
    if (::poll(&queued, 1, static_cast<int>(kHandshakesEnd.count())) <= 0) break;
  }
  ::shutdown(fd, SHUT_RD);
}

// Runs `f(loop, index)` on every loop's own thread and waits for all of them.
template <class F>
void Server::State::onEveryLoop(F f) {
  std::latch done(static_cast<std::ptrdiff_t>(loops.size()));
  for (std::size_t i = 0; i < loops.size(); ++i) {
    asio::post(*loops[i], [&, i] {
      f(*loops[i], i);
      done.count_down();
    });
  }
  done.wait();
}

// Takes the connections queued on the listening socket, each with accept4 as
// a non-blocking, close-on-exec socket, until none is left; then waits for the
// next. An accept failure that says nothing about the listener is retried
// after a growing pause.
asio::awaitable<void> Server::State::acceptLoop(tcp::acceptor& acceptor, std::size_t first, const Router& routes,
                                                bool counted, const std::string& address) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  error_code ignored;
  const auto protocol = acceptor.local_endpoint(ignored).protocol();
  milliseconds delay{0};
  std::size_t next = first;
  int batch = 0;
  for (;;) {
    if (!acceptor.is_open()) co_return;
    const int accepted = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
      delay = milliseconds{0};
      handOver(accepted, protocol, next, routes, counted);
      next = (next + 1) % loops.size();
      // Connections that keep arriving must not keep the loop from serving
      // those it was handed.
      if (++batch == kAcceptBatch) {
        batch = 0;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    const error_code ec(errno, boost::system::system_category());
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      batch = 0;
      auto [waitEc] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      if (waitEc) co_return;
      continue;
    }
    // A connection accepted while the drain begins is still served; once the
    // listening socket is shut, accepting fails and ends here. The side
    // listener accepts on through the drain.
    if (!accepting.load(std::memory_order_relaxed) && &acceptor != sideAcceptor.get()) co_return;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;  // as Asio does
    const std::string text = concat({"accept tcp ", address, ": accept4: ", errorText(ec)});
    if (!temporaryAcceptError(ec)) {
      fail(text);
      co_return;
    }
    delay = nextAcceptDelay(delay);
    metrics::countAcceptRetry();
    diagnostic(concat({"http: Accept error: ", text, "; retrying in ", delayText(delay)}));
    timer.expires_after(delay);
    auto [timerEc] = co_await timer.async_wait(kTuple);
    if (timerEc) co_return;
  }
}

// The accepted descriptor goes to its loop as a number: only that loop's own
// thread registers it with its reactor and touches the socket. A descriptor
// whose loop ends before taking it is closed with the posted handler.
// It counts among its loop's open connections from here on, so that a drain
// that begins on its way waits for it: its client may have sent its request.
void Server::State::handOver(int accepted, const tcp& protocol, std::size_t to, const Router& routes,
                             bool counted) {
  Loop& loop = *loops[to];
  loop.connections.opened();
  asio::post(loop, [this, &loop, &routes, counted, protocol, descriptor = OwnedDescriptor(accepted)]() mutable {
    error_code ec;
    tcp::socket socket = adoptAccepted(loop, protocol, descriptor.release(), ec);
    if (ec) return loop.connections.closed();
    serveAcceptedConnection(std::move(socket), loop.contextFor(routes, diagnostic, counted));
  });
}

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_unique<State>(router, std::move(options))) {}

Server::~Server() {
  stop();
  state_->signals.reset();
  state_->acceptors.clear();
  state_->sideAcceptor.reset();
  for (auto& loop : state_->loops) loop->endPendingOperations();
  state_->loops.clear();
}

std::string Server::listen(std::int64_t port) {
  State& s = *state_;
  const bool inherited = s.options.inheritedListener >= 0;
  if (!inherited && (port < 0 || port > 65535))
    return concat({"listen tcp: address ", std::to_string(port), ": invalid port"});
  const unsigned count = s.options.loops ? s.options.loops : defaultLoopCount();
  for (unsigned i = 0; i < count; ++i) s.loops.push_back(std::make_unique<Loop>(s.options));

  auto first = std::make_unique<tcp::acceptor>(*s.loops[0]);
  tcp::endpoint endpoint;
  std::string error = inherited ? adoptListener(*first, s.options.inheritedListener, s.options.inheritedIpv6, endpoint)
                          : openAt(*first, s.options.host, port, endpoint);
  if (!error.empty()) return error;

  s.port = first->local_endpoint().port();
  const std::string shownHost = endpoint.address().to_string();
  s.acceptAddress = hostPort(shownHost, s.port);
  const int fd = first->native_handle();
  s.acceptors.push_back(std::move(first));
  // The accepting loops share the listening socket, each through its own descriptor.
  const unsigned accepting = std::min(count, kAcceptingLoops);
  for (unsigned i = 1; i < accepting; ++i) {
    auto acceptor = std::make_unique<tcp::acceptor>(*s.loops[i]);
    error_code ec;
    const int copy = ::dup(fd);
    if (copy < 0) ec = error_code(errno, boost::system::system_category());
    else acceptor->assign(endpoint.protocol(), copy, ec);
    if (ec) return concat({"listen tcp ", hostPort(s.options.host, s.port), ": dup: ", errorText(ec)});
    s.acceptors.push_back(std::move(acceptor));
  }
  return {};
}

std::uint16_t Server::port() const { return state_->port; }

std::string Server::listenSide(const SideListener& side) {
  State& s = *state_;
  auto acceptor = std::make_unique<tcp::acceptor>(*s.loops.back());
  tcp::endpoint endpoint;
  if (std::string error = openAt(*acceptor, side.host, side.port, endpoint); !error.empty()) return error;
  s.sideAddress = hostPort(endpoint.address().to_string(), acceptor->local_endpoint().port());
  s.sideAcceptor = std::move(acceptor);
  s.sideRouter = side.router;
  return {};
}

std::uint16_t Server::sidePort() const {
  error_code ec;
  return state_->sideAcceptor ? state_->sideAcceptor->local_endpoint(ec).port() : 0;
}

void Server::start() {
  State& s = *state_;
  if (s.options.shutdownGrace > std::chrono::nanoseconds::zero()) {
    s.signals.emplace(*s.loops[0], SIGTERM, SIGINT);
    s.catchSignals();
  }
  for (std::size_t i = 0; i < s.loops.size(); ++i) {
    if (i < s.acceptors.size())
      asio::co_spawn(*s.loops[i], s.acceptLoop(*s.acceptors[i], i, s.router, true, s.acceptAddress), asio::detached);
    if (s.sideAcceptor && i + 1 == s.loops.size())
      asio::co_spawn(*s.loops[i], s.acceptLoop(*s.sideAcceptor, i, *s.sideRouter, false, s.sideAddress), asio::detached);
    s.threads.emplace_back([loop = s.loops[i].get()] {
      auto work = asio::make_work_guard(*loop);  // a loop without an acceptor waits for handed-over sockets
      loop->run();
    });
  }
  // After the loops, which the first connection waits for; this one has
  // nothing to do before requests have been served.
  if (s.options.afterBurst) s.quietWatch = std::thread([&s] { s.watchForQuiet(); });
}

std::string Server::wait() {
  std::string failure;
  int signal = 0;
  {
    std::unique_lock lock(state_->mutex);
    state_->failed.wait(lock, [&] { return state_->failure.has_value() || state_->signal != 0; });
    if (state_->failure) failure = *state_->failure;
    signal = state_->signal;
  }
  if (failure.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + state_->options.shutdownGrace;
    const std::size_t inProgress = beginDrain();
    logging::logger().logf(logging::Level::info, "Shutting down: draining %d requests in progress", inProgress);
    finishDrain(deadline);
    endBySignal(signal);
  }
  stop();
  return failure;
}

std::size_t Server::beginDrain() {
  State& s = *state_;
  detail::drainingFlag.store(true, std::memory_order_relaxed);
  s.stopAccepting();
  std::atomic<std::size_t> inProgress{0};
  s.onEveryLoop([&](Loop& loop, std::size_t i) {
    error_code ec;
    if (i < s.acceptors.size()) s.acceptors[i]->close(ec);
    loop.connections.waiting.expireAll();
    loop.connections.drainBegins(s.options.firstRequestWindow);
    inProgress += loop.connections.requestsInProgress();
  });
  return inProgress;
}

bool Server::finishDrain(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (openConnections() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Once every request has been answered, what a closing connection has
    // left unread was never going to be served: it need not linger.
    std::size_t inProgress = 0;
    std::size_t lingering = 0;
    for (const auto& loop : state_->loops) {
      inProgress += loop->connections.requestsInProgress();
      lingering += loop->connections.lingeringCount();
    }
    if (inProgress == 0 && lingering > 0)
      state_->onEveryLoop([](Loop& loop, std::size_t) { loop.connections.lingering.expireAll(); });
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::size_t Server::openConnections() const {
  std::size_t open = 0;
  for (const auto& loop : state_->loops) open += loop->connections.open();
  return open;
}

void Server::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopRequested.notify_all();
  if (state_->quietWatch.joinable()) state_->quietWatch.join();
  for (auto& loop : state_->loops) loop->stop();
  for (auto& t : state_->threads)
    if (t.joinable()) t.join();
  state_->threads.clear();
}

std::string listenAndServe(std::int64_t port, const Router& router, ServerOptions options,
                          const SideListener* side) {
  Server server(router, std::move(options));
  std::string error = server.listen(port);
  if (error.empty() && side) error = server.listenSide(*side);
  if (!error.empty()) return error;
  server.start();
  return server.wait();
}

}  // namespace http

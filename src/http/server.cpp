#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/accept_retry.hpp"
#include "http/concat.hpp"
#include "http/connection.hpp"
#include "metrics/counters.hpp"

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
// with one loop per core on many cores that costs more than it gains
// (connection-per-request load with wrk on 15 cores: 2 or 3 accepting loops
// ~2-3x the rate of 1 or of all 15), while too few become the bottleneck (on 4
// cores, 4 accepting loops served 0.9x nginx's rate where 2 served 0.65x).
constexpr unsigned kAcceptingLoops = 4;

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// System error texts begin in lower case here, as in
// "bind: address already in use".
std::string errorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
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
  Loop() : asio::io_context(1) { tcp::socket reactorNow(*this); }
  void endPendingOperations() { shutdown(); }

  IdleParking parking{*this};
};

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

struct Server::State {
  State(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {
    diagnostic = options.diagnostic ? options.diagnostic : DiagnosticSink([](std::string_view t) { Diagnostic(t); });
  }

  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(text);
    failed.notify_all();
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::size_t first, const Router& routes, bool counted,
                                   const std::string& address);

  const Router& router;
  ServerOptions options;
  DiagnosticSink diagnostic;
  std::string acceptAddress;  // as accept errors name it, e.g. "[::]:8080"
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable failed;
  std::optional<std::string> failure;
  // Last, so that they go first: pending operations and coroutine frames end
  // with their event loop, before anything they might refer to.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unique_ptr<tcp::acceptor> sideAcceptor;
  const Router* sideRouter = nullptr;
  std::string sideAddress;
};

asio::awaitable<void> Server::State::acceptLoop(tcp::acceptor& acceptor, std::size_t first, const Router& routes,
                                                bool counted, const std::string& address) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  milliseconds delay{0};
  std::size_t next = first;
  for (;;) {
    Loop& loop = *loops[next];
    auto [ec, accepted] = co_await acceptor.async_accept(loop, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      const std::string text = concat({"accept tcp ", address, ": accept4: ", errorText(ec)});
      if (!temporaryAcceptError(ec)) {
        fail(text);
        co_return;
      }
      delay = nextAcceptDelay(delay);
      metrics::countAcceptRetry();
      diagnostic(concat({"http: Accept error: ", text, "; retrying in ", delayText(delay)}));
      timer.expires_after(delay);
      co_await timer.async_wait(kTuple);
      continue;
    }
    delay = milliseconds{0};
    tcp::socket socket(std::move(accepted));
    next = (next + 1) % loops.size();
    serveConnection(std::move(socket), ConnectionContext{routes, diagnostic, &loop.parking, counted});
  }
}

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_unique<State>(router, std::move(options))) {}

Server::~Server() {
  stop();
  state_->acceptors.clear();
  state_->sideAcceptor.reset();
  for (auto& loop : state_->loops) loop->endPendingOperations();
  state_->loops.clear();
}

std::string Server::listen(std::int64_t port) {
  if (port < 0 || port > 65535) return concat({"listen tcp: address ", std::to_string(port), ": invalid port"});
  State& s = *state_;
  const auto p = static_cast<std::uint16_t>(port);
  const unsigned count = s.options.loops ? s.options.loops : usableCores();
  for (unsigned i = 0; i < count; ++i) s.loops.push_back(std::make_unique<Loop>());

  auto first = std::make_unique<tcp::acceptor>(*s.loops[0]);
  tcp::endpoint endpoint;
  if (std::string error = openAt(*first, s.options.host, port, endpoint); !error.empty()) return error;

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
    if (ec) return concat({"listen tcp ", hostPort(s.options.host, p), ": dup: ", errorText(ec)});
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
}

std::string Server::wait() {
  std::string failure;
  {
    std::unique_lock lock(state_->mutex);
    state_->failed.wait(lock, [&] { return state_->failure.has_value(); });
    failure = *state_->failure;
  }
  stop();
  return failure;
}

void Server::stop() {
  for (auto& loop : state_->loops) loop->stop();
  for (auto& t : state_->threads)
    if (t.joinable()) t.join();
  state_->threads.clear();
}

std::string ListenAndServe(std::int64_t port, const Router& router, ServerOptions options,
                          const SideListener* side) {
  Server server(router, std::move(options));
  std::string error = server.listen(port);
  if (error.empty() && side) error = server.listenSide(*side);
  if (!error.empty()) return error;
  server.start();
  return server.wait();
}

}  // namespace http

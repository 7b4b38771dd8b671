// The HTTP/1.x server: one event loop per core the process may use, a coroutine
// per connection, the wire rules every reply shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "http/diagnostic.hpp"
#include "http/router.hpp"

namespace http {

// A further listening socket served by the same event loops, with a route
// table of its own; its requests are left out of the request metrics.
struct SideListener {
  std::string host;  // empty: every local address (IPv6 and IPv4)
  std::int64_t port = 0;
  const Router* router = nullptr;
};

// One event loop per core the process may use.
unsigned defaultLoopCount();

struct ServerOptions {
  std::string host;           // an IP address; empty: every local address (IPv6 and IPv4)
  unsigned loops = 0;         // event loops; 0: defaultLoopCount()
  DiagnosticSink diagnostic;  // empty: Diagnostic on standard error
  // A connection whose reply the reader has taken nothing of for this long (or
  // up to an eighth of it less) is closed; zero: a reply waits for its reader
  // for ever.
  std::chrono::nanoseconds sendTimeout = std::chrono::seconds(60);
  // A reply that closes its connection while the peer is still sending (a
  // body left unread, requests pipelined behind it) is followed by reading and
  // dropping what arrives, so that the peer sees the reply instead of a reset:
  // for this long at most. Zero: until the peer closes its side.
  std::chrono::nanoseconds lingerTimeout = std::chrono::seconds(5);
  // A connection that has carried more than one request waits for the next in
  // place, and is parked (holding no buffer or coroutine) once it has been idle
  // for between one and two of these periods.
  std::chrono::nanoseconds idleSweepPeriod = std::chrono::milliseconds(250);
  // With a grace, the first SIGTERM or SIGINT during wait() drains the server
  // (at most for the grace), then ends the process by that signal's default
  // action; a second one ends it at once. Zero: the signals keep their default
  // action and end the process at once.
  std::chrono::nanoseconds shutdownGrace{0};
  // Called once the server is quiet (no request in progress) after it has
  // served requests, looked at every quietCheckPeriod, on a thread of the
  // server's own: where memory that a burst left behind can be given back.
  std::function<void()> afterBurst;
  // An entry in the log after each reply of the main port (access_log.hpp).
  bool accessLog = false;
  // A listening socket handed over by the service manager (inherited_sockets.hpp),
  // served in place of one the server opens; -1: none. A drain leaves it open
  // and as it was, so what arrives meanwhile waits for the next instance.
  int inheritedListener = -1;
  bool inheritedIpv6 = false;  // its address family
  // How often the server looks for quiet, for afterBurst.
  std::chrono::nanoseconds quietCheckPeriod = std::chrono::seconds(1);
  // How long a drain waits for the first request of a connection that has
  // sent none yet: a client that has just connected sends its request at once.
  std::chrono::nanoseconds firstRequestWindow = std::chrono::seconds(1);
};

// Listens at `port` (on every local address unless `options` names one) and
// serves `router` until the listener fails for good. Returns only with that
// error's text.
std::string listenAndServe(std::int64_t port, const Router& router, ServerOptions options = {},
                          const SideListener* side = nullptr);

// The server behind ListenAndServe, in steps, so that tests can run it on a
// port of their own in-process.
class Server {
 public:
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();  // stops serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; the error text when that fails, else empty.
  std::string listen(std::int64_t port);
  std::uint16_t port() const;  // the bound port, after listen
  // After listen: opens the side listener; the error text, else empty.
  std::string listenSide(const SideListener& side);
  std::uint16_t sidePort() const;

  void start();        // serves on background threads
  std::string wait();  // blocks until serving fails; that error's text
  void stop();         // stops serving and joins the threads

  // Stops accepting and closes the idle connections; the others answer the
  // request they carry with "Connection: close", and close. A connection that
  // has not carried a request yet is given firstRequestWindow to send one.
  // Returns at once, with the number of requests in progress.
  std::size_t beginDrain();
  // After beginDrain: waits until every connection has closed, or until
  // `deadline`; whether they all did.
  bool finishDrain(std::chrono::steady_clock::time_point deadline);
  std::size_t openConnections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http

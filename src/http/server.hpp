// The HTTP/1.x server: one event loop per core the process may use, a coroutine
// per connection, the wire rules every reply shares.
#pragma once

#include <cstdint>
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

// A diagnostic line of the server on standard error: local date and time, then the text.
void Diagnostic(std::string_view text);

struct ServerOptions {
  std::string host;           // an IP address; empty: every local address (IPv6 and IPv4)
  unsigned loops = 0;         // event loops; 0: one per core the process may use
  DiagnosticSink diagnostic;  // empty: Diagnostic on standard error
};

// Listens at `port` (on every local address unless `options` names one) and
// serves `router` until the listener fails for good. Returns only with that
// error's text.
std::string ListenAndServe(std::int64_t port, const Router& router, ServerOptions options = {},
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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http

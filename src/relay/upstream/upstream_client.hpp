// The process-wide client for the upstream token endpoint.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace relay {

// Why an exchange failed, as counted and answered: the upstream could not be
// reached, its TLS failed, the exchange ran past its limit, its reply was too
// large, it was refused before going upstream (too many in flight), it ran past
// its limit still waiting for a connection (nothing of it went upstream), or
// another cause.
enum class FailureKind { none, connect, tls, timeout, tooLarge, rejected, queued, other };

struct ExchangeResult {
  bool hasResponse = false;  // a reply head arrived (also for the last reply at the redirect limit)
  bool failed = false;       // the call failed; `failure` holds the cause
  int status = 0;            // the last reply's status code
  std::string statusText;    // "200 OK": the status line without its protocol version
  std::string body;          // the decoded body (gzip undone); empty when failed
  std::string failure;       // the cause, e.g. "stopped after 10 redirects"
  FailureKind kind = FailureKind::none;
};

// What the upstream client holds now, read at any time from any thread.
struct UpstreamGauges {
  long inFlight = 0;  // exchanges submitted and not yet completed
  long http1 = 0;     // upstream connections open, by protocol
  long http2 = 0;
};
UpstreamGauges upstreamGauges();

// The bounds every exchange of a client keeps.
struct UpstreamLimits {
  // The whole exchange, from its submission (waiting for a connection
  // included) to its reply's end; zero: none. Past it the exchange fails with
  // FailureKind::timeout.
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // Exchanges in flight at once; zero: no bound. One past it fails at once
  // with FailureKind::rejected, and nothing goes upstream.
  long maxInflight = 0;
  // Connections to the upstream host at most, in all event loops together
  // (UPSTREAM_MAX_CONNECTIONS); over HTTP/2 only what the server's stream
  // limit needs are opened.
  long maxConnections = 100;
  // How long a connection may stay idle in the pool, and how long a resolved
  // name serves new connections before it is resolved again.
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(90);
  std::chrono::nanoseconds resolvedFor = std::chrono::seconds(60);
};

// Sets the limits of upstreamClient() and makes it; called once before
// serving. The client reads its trust store from then on, off the event loops.
void setUpstreamLimits(UpstreamLimits limits);

// The event loops the server runs, over which the connection bound is shared
// (each loop has its own pool); by default the CPUs the process may use.
// Called before the first exchange.
void setUpstreamLoops(long loops);

// The default bound on exchanges in flight, from this process's descriptor
// limit: each exchange in flight holds its caller's connection, and as many
// descriptors again stay for the other routes and for the callers refused,
// besides the upstream connections.
long defaultMaxInflight(long maxConnections);

// The failure text of an exchange that ran past `limit`.
std::string timeoutFailure(std::chrono::nanoseconds limit);
// The failure text of an exchange still waiting for a connection at `limit`.
std::string queuedFailure(std::chrono::nanoseconds limit);

// The upstream as the token handler uses it: one form POST, awaited without
// blocking a thread.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual boost::asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) = 0;
};

// The client shared by every request (loop_client.hpp): a pool per event loop
// (per io_context, made at its first exchange and gone with it) on that
// loop's own sockets, HTTP/2 multiplexing where the upstream offers it,
// HTTP/1.1 otherwise. An exchange runs on the loop of the coroutine that
// awaits it; that loop's io_context is run by one thread.
Upstream& upstreamClient();

}  // namespace relay

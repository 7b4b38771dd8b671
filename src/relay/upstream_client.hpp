// The process-wide client for the upstream token endpoint.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace relay {

// Why an exchange failed, as counted and answered: the upstream could not be
// reached, its TLS failed, the exchange ran past its limit, its reply was too
// large, it was refused before going upstream (too many in flight), or another
// cause.
enum class FailureKind { none, connect, tls, timeout, tooLarge, rejected, other };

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

// The upstream as the token handler uses it: one form POST, awaited without
// blocking a thread.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual boost::asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) = 0;
};

// The libcurl client shared by every request: one multi handle, its connection
// cache as the pool, HTTP/2 multiplexing where the upstream offers it. libcurl
// ("libcurl.so.4") and its TLS libraries are loaded at the first exchange; when
// that fails, every exchange fails with the loader's text as its cause.
Upstream& upstreamClient();

// A client like upstreamClient() that loads libcurl under `soname`: for tests of
// a libcurl that cannot be loaded. One process holds one working libcurl client.
std::unique_ptr<Upstream> upstreamClientLoading(std::string soname);

}  // namespace relay

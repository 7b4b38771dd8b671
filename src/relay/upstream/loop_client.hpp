// The upstream client on the event loops' own sockets: one pool per event
// loop (per io_context), each exchange on the loop of the coroutine that
// awaits it, no thread of its own.
#pragma once

#include <memory>

#include "relay/upstream/client_environment.hpp"
#include "relay/upstream/upstream_client.hpp"

namespace relay {

class LoopUpstreamClient : public Upstream {
 public:
  virtual UpstreamGauges gauges() const = 0;
  // The event loops sharing the connection bound; pools made from now on
  // take their share of it.
  virtual void setLoops(long loops) = 0;
};

// A client with these limits, spread over `loops` event loops (their share of
// the connection bound each), reading its proxy and trust settings from
// `environment`. The trust store is read at once, in the background. The
// client must outlive every io_context it served.
std::unique_ptr<LoopUpstreamClient> makeLoopUpstreamClient(UpstreamLimits limits, long loops,
                                                           ClientEnvironment environment);

}  // namespace relay

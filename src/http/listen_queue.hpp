// What a drain does to the listening socket before it shuts it: shutting it
// resets the connections still queued, and those whose handshake is under
// way, though their clients may have sent their requests by then.
#pragma once

#include <boost/system/error_code.hpp>

namespace http {

// Makes the listening socket drop the SYN of every new connection, so that no
// new handshake begins; those under way end and join its queue. A client whose
// SYN was dropped sends it again after a second and then finds the port
// closed. The connections made from the socket keep the filter, which an
// established connection never meets. The error when the kernel refuses the
// filter (new handshakes then go on), else none.
boost::system::error_code dropNewConnections(int listener);

}  // namespace http

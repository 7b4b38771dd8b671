// A connection's socket typed on its event loop's own executor. The socket and
// every wait on it then carry a pointer to the loop, not a type-erased executor
// (48 bytes less in each): a parked connection is mostly those two.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace http {

using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The same open socket, moved without a system call: its descriptor stays
// registered with the loop's reactor. `socket` must run on an
// io_context's own executor (any other is refused with an exception).
LoopSocket toLoopSocket(boost::asio::ip::tcp::socket&& socket);

}  // namespace http

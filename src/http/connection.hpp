// One accepted connection: reads requests one after another, hands each to the
// route table and writes its reply, while keep-alive allows.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/diagnostic.hpp"
#include "http/asio_adapter.hpp"
#include "http/loop_connections.hpp"
#include "http/router.hpp"

namespace http {

struct ConnectionContext {
  const Router& router;
  const DiagnosticSink& diagnostic;
  bool counted = true;             // its requests go into the request metrics
  // The registry of the socket's event loop; absent: not counted, parked at
  // once, and replies wait for their reader and a closing connection for its
  // peer without a time limit.
  LoopConnections* connections = nullptr;
  // The event loop's reactor, for the reads and waits that a connection starts
  // on it itself (asio_adapter.hpp); absent: looked up, or Asio's own.
  LoopReactor* reactor = nullptr;
  bool accessLog = false;  // an entry after each reply (access_log.hpp)
};

// Serves `socket` until the peer or a reply closes it, on the socket's own
// executor; returns at once. A fault (an exception from a handler) ends this
// connection only, with a diagnostic line. The connection keeps a reference to
// `context`, which outlives it: the server keeps one per loop and listener.
void serveConnection(boost::asio::ip::tcp::socket socket, const ConnectionContext& context);
void serveConnection(boost::asio::ip::tcp::socket socket, ConnectionContext&& context) = delete;
// The same for a socket just taken over by its loop's reactor, with no
// operation started on it yet: its first wait for input can skip re-arming it.
// It counts among the open connections of `context` already, from its accept.
void serveAcceptedConnection(boost::asio::ip::tcp::socket socket, const ConnectionContext& context);
void serveAcceptedConnection(boost::asio::ip::tcp::socket socket, ConnectionContext&& context) = delete;

}  // namespace http

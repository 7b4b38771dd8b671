// One accepted connection: reads requests one after another, hands each to the
// route table and writes its reply, while keep-alive allows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/diagnostic.hpp"
#include "http/router.hpp"

namespace http {

struct ConnectionContext {
  const Router& router;
  const DiagnosticSink& diagnostic;
};

// Serves `socket` until the peer or a reply closes it. A fault (an exception
// from a handler) ends this connection only, with a diagnostic line.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, ConnectionContext context);

}  // namespace http

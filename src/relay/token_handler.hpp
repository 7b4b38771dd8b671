// /token over a given upstream, so tests can put a fake in place of the
// process-wide client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "relay/upstream/upstream_client.hpp"

namespace relay {

// Gathers the token parameters, posts the token form to the token endpoint and
// answers with the filtered TokenResponse or an error reply.
boost::asio::awaitable<void> tokenHandlerWith(http::Request& r, http::ResponseWriter& w,
                                              Upstream& upstream);

}  // namespace relay

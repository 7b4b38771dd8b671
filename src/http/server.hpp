// The HTTP/1.x server: one event loop per core the process may use, a coroutine
// per connection, the wire rules every reply shares.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "http/router.hpp"

namespace http {

// Listens on every local address at `port` and serves `router` until the
// listener fails for good. Returns only with that error's text.
std::string ListenAndServe(std::int64_t port, const Router& router);

// A diagnostic line of the server on standard error: local date and time, then the text.
void Diagnostic(std::string_view text);

}  // namespace http

// The two replies the handlers and the route table share.
#pragma once

#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace http {

// Plain-text failure: Content-Type text/plain; charset=utf-8, X-Content-Type-Options
// nosniff, the status, and the message followed by a line feed.
void errorReply(ResponseWriter& w, std::string_view message, int status);

// Redirect to `target` with status 301 or 302: relative targets made absolute-path
// against the request path, bytes >= 0x80 escaped in Location, an HTML body for GET.
void redirectReply(const Request& r, ResponseWriter& w, std::string_view target, int status);

}  // namespace http

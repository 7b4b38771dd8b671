// Content detection for replies whose handler set no Content-Type.
#pragma once

#include <string_view>

namespace http {

// Looks at the first 512 bytes: an HTML signature gives text/html, text without
// binary control bytes gives text/plain, anything else application/octet-stream.
std::string_view detectContentType(std::string_view body);

}  // namespace http

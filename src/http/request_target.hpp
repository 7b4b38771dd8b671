// The parts of a request target that routing uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct RequestTarget {
  std::string path;                           // percent-decoded
  std::size_t queryAt = std::string::npos;    // offset of the text after the first "?"
};

// Origin form ("/p?q"), absolute form ("http://host/p?q"), "*", and for CONNECT
// the authority form (an empty path). Nothing when the target is none of these
// or its path holds a "%" not followed by two hexadecimal digits.
std::optional<RequestTarget> parseRequestTarget(std::string_view target, bool connect);

}  // namespace http

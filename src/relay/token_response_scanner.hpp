// The first pass over the upstream token reply: the syntax of its first JSON
// value, checked whole, and where it ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "relay/token_response.hpp"

namespace relay {

struct ScanResult {
  TokenDecodeResult::Failure failure = TokenDecodeResult::Failure::none;
  std::string error;
  std::size_t end = 0;  // one past the value, when there is no failure
};

// Finds the end of the first JSON value of `body`, checking its whole syntax on
// the way; whatever follows the value is not looked at.
ScanResult scanJsonValue(std::string_view body);

// JSON's white space between tokens.
constexpr bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace relay

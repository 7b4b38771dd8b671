// The keys whose values never reach the log.
#pragma once

#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging::detail {

inline bool isMaskedKey(std::string_view key) { return key == "client_secret" || key == "refresh_token"; }

// A field's value as every layout shows it.
inline std::string_view shownFieldValue(std::string_view name, std::string_view value) {
  return isMaskedKey(name) ? kMaskText : value;
}

}  // namespace logging::detail

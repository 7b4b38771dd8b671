// The keys whose values never reach the log.
#pragma once

#include <string_view>

namespace logging::detail {

inline bool isMaskedKey(std::string_view key) { return key == "client_secret" || key == "refresh_token"; }

}  // namespace logging::detail

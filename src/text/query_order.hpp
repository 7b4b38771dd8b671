// The order in which query values are grouped: by key, as the log shows them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "text/query_values.hpp"

namespace text {

// Entry indices by ascending byte order of key, the entries of one key in
// arrival order. Written into `scratch`, which a caller may reuse.
std::span<const std::uint32_t> orderByKey(const QueryValues& values, std::vector<std::uint32_t>& scratch);

}  // namespace text

// The entry time as the layouts write it, in the host's local time zone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/logger.hpp"

namespace logging::detail {

struct Timestamp {
  char text[48];
  std::size_t size = 0;
  // Tells apart the texts one thread's renderTimestamp has returned, so that
  // what is built from one can be kept for as long as it is returned again.
  std::uint64_t serial = 0;
  std::string_view view() const { return {text, size}; }
};

// "2006-01-02 15:04:05" in the configured layout; "2006-01-02T15:04:05Z", or
// with a "+01:00" offset outside UTC, in the default layout. Digits, hyphens,
// colons, a space or "T", "Z" or "+"/"-": never a character that quoting escapes.
// The text is the calling thread's and holds until its next call.
const Timestamp& renderTimestamp(Layout layout, std::chrono::system_clock::time_point time);

// The default layout's form with microseconds: "2006-01-02T15:04:05.000123+01:00".
Timestamp renderPreciseTimestamp(std::chrono::system_clock::time_point time);

}  // namespace logging::detail

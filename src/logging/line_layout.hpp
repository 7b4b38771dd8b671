// Rendering of one entry as a line: the plain key=value line and the coloured
// terminal line, in the default or the configured layout.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging::detail {

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::chrono::nanoseconds sinceStart;  // since the logger was created, for the seconds counter
  std::string_view message;
  const Fields* fields;  // null when the entry carries none
};

struct LineStyle {
  Layout layout;
  bool coloured;
};

// Appends the entry's whole line, line feed included.
void appendLine(std::string& out, const LineStyle& style, const Entry& entry);

}  // namespace logging::detail

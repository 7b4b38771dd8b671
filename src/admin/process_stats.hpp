// The process's own figures, as the standard process_* metrics report them.
#pragma once

#include <optional>
#include <string_view>

namespace admin {

struct ProcessStats {
  double cpuSeconds = 0;        // user and system time
  double residentBytes = 0;
  double virtualBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  double openFds = 0;
  double maxFds = 0;            // the soft limit
};

// Read from /proc/self and the descriptor limit; a figure that cannot be read stays 0.
ProcessStats readProcessStats();

// The figures of a /proc/<pid>/stat line, given the clock ticks per second, the
// page size and the wall-clock time of boot; empty when the line is malformed.
std::optional<ProcessStats> parseProcStat(std::string_view statLine, long ticksPerSecond, long pageSize,
                                          double bootTimeSeconds);

}  // namespace admin

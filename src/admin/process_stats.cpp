#include "admin/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace admin {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The wall-clock time of boot, from the clocks: /proc/stat, which has it too, is
// hidden from a service sandboxed with ProcSubset=pid.
double bootTimeSeconds() {
  timespec now{}, sinceBoot{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return 0;
  const auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  return seconds(now) - seconds(sinceBoot);
}

// Linux 6.2 and later give the count as the size of /proc/self/fd; older ones
// list its entries, less the one the listing itself holds open.
double openDescriptors() {
  struct stat fds {};
  if (::stat("/proc/self/fd", &fds) == 0 && fds.st_size > 0) return static_cast<double>(fds.st_size);
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  double count = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcessStats> parseProcStat(std::string_view line, long ticksPerSecond, long pageSize,
                                          double bootTime) {
  // The command name in parentheses may hold spaces and ")": the fields start after the last ")".
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is the state, field 3 of the line
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const auto field = [&](std::size_t number, double& out) {
    unsigned long long value = 0;
    const std::string_view f = fields[number - 3];
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    out = static_cast<double>(value);
    return ec == std::errc() && end == f.data() + f.size();
  };
  if (fields.size() < 22) return std::nullopt;
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start) || !field(23, vsize) || !field(24, rss))
    return std::nullopt;
  ProcessStats s;
  const auto ticks = static_cast<double>(ticksPerSecond);
  s.cpuSeconds = (utime + stime) / ticks;
  s.startTimeSeconds = bootTime + start / ticks;
  s.virtualBytes = vsize;
  s.residentBytes = rss * static_cast<double>(pageSize);
  return s;
}

ProcessStats readProcessStats() {
  ProcessStats s = parseProcStat(readFile("/proc/self/stat"), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE),
                                 bootTimeSeconds())
                       .value_or(ProcessStats{});
  s.openFds = openDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.maxFds = static_cast<double>(limit.rlim_cur);
  return s;
}

}  // namespace admin

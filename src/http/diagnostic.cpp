/*
 * Builds a time-stamped line in memory, then writes it to standard error; the formatting takes its
 * time as an argument and reads no clock.
 */
#include "http/diagnostic.hpp"

#include <unistd.h>

#include <cstdio>

#include "text/write_all.hpp"

namespace http {

std::string diagnosticLine(const std::tm& local, std::string_view text) {
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 give "2024/03".
  const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + text.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(text);
  line.push_back('\n');
  return line;
}

void diagnostic(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills this call's own struct, so concurrent threads share no result buffer.
  localtime_r(&now, &local);
  const std::string line = diagnosticLine(local, text);
  // One write per line keeps lines of concurrent connections whole.
  (void)::text::writeAll(STDERR_FILENO, line);
}

}  // namespace http

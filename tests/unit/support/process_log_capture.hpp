// Points the process logger at an anonymous in-memory file, with the configured
// layout and a fixed clock (2026-01-02 03:04:05 UTC), for the life of the object.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"

namespace test {

class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::debug) : fd_(::memfd_create("log", 0)) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto& log = logging::logger();
    log.setOutput(fd_);
    log.setLayout(logging::Layout::configured);
    log.setClock([] {
      using namespace std::chrono;
      return sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
    });
    log.setLevel(level);
  }
  ~LogCapture() {
    auto& log = logging::logger();
    log.setOutput(STDERR_FILENO);
    log.setLayout(logging::Layout::defaults);
    log.setClock([] { return std::chrono::system_clock::now(); });
    log.setLevel(logging::Level::info);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far, without its line feed.
  std::vector<std::string> lines() const {
    std::string all;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd_, buffer, sizeof buffer, at)) > 0; at += n)
      all.append(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(all.substr(start, end - start));
    return out;
  }

  // The same lines from their level pair on, so expectations start at "level=".
  std::vector<std::string> entries() const {
    std::vector<std::string> out = lines();
    for (std::string& line : out) {
      const auto level = line.find("level=");
      if (level != std::string::npos) line.erase(0, level);
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace test

// Shared fixtures of the logger tests: a logger of their own writing to a pipe
// or a pseudo-terminal, with a clock the test sets and a time zone it chooses.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "logging/logger.hpp"

namespace logging::test {

using TimePoint = std::chrono::system_clock::time_point;

inline TimePoint At(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
         minutes{minute} + seconds{second};
}

inline void SetTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Reads what the logger wrote, waiting at most two seconds for `lines` line feeds.
inline std::string ReadLines(int fd, int lines) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int seen = 0;
  while (seen < lines && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) seen += buffer[i] == '\n';
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The reading and writing ends of a pipe (not a terminal) or of a pseudo-terminal
// in raw mode, so the bytes the logger writes arrive unchanged.
class Sink {
 public:
  enum class Kind { pipe, terminal };

  explicit Sink(Kind kind) {
    int fds[2];
    if (kind == Kind::pipe) {
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      reader_ = fds[0];
      writer_ = fds[1];
    } else {
      if (::openpty(&reader_, &writer_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
      termios raw{};
      ::tcgetattr(writer_, &raw);
      ::cfmakeraw(&raw);
      ::tcsetattr(writer_, TCSANOW, &raw);
    }
  }
  ~Sink() {
    ::close(reader_);
    ::close(writer_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int fd() const { return writer_; }
  std::string take(int lines = 1) const { return ReadLines(reader_, lines); }

 private:
  int reader_ = -1;
  int writer_ = -1;
};

// Thrown by the test exit action, so a fatal entry returns control to the test.
struct Exited {
  int status;
};

// A fresh logger at threshold debug on a pipe, stamping entries with `now` in UTC.
class LoggerTest : public ::testing::Test {
 protected:
  explicit LoggerTest(Sink::Kind kind = Sink::Kind::pipe) : sink(kind) {
    SetTimeZone("UTC0");
    log.setOutput(sink.fd());
    log.setClock([this] { return now; });
    log.setLevel(Level::debug);
    log.setExitAction([](int status) { throw Exited{status}; });
  }

  void use(Layout layout) { log.setLayout(layout); }
  std::string take(int lines = 1) { return sink.take(lines); }

  Sink sink;
  TimePoint now = At(2021, 3, 4, 5, 6, 7);
  Logger log;
};

class TerminalLoggerTest : public LoggerTest {
 protected:
  TerminalLoggerTest() : LoggerTest(Sink::Kind::terminal) {}
};

}  // namespace logging::test

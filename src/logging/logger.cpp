// The process-wide logger: its state, the lock that keeps lines whole, the
// terminal decision and the write of each line.
#include "logging/logger.hpp"

#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "logging/line_layout.hpp"
#include "metrics/counters.hpp"
#include "text/write_all.hpp"

namespace logging {

namespace {

// The lock of the log: held for a line's formatting and its one write, a few
// microseconds. A waiter spins for about that long before it sleeps, so threads
// that log at once hand the lock over without a system call each time.
class LineLock {
 public:
  LineLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~LineLock() { pthread_mutex_destroy(&mutex_); }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace

struct Logger::State {
  LineLock lock;
  int output = STDERR_FILENO;
  int notice = STDERR_FILENO;
  Layout layout = Layout::defaults;
  std::optional<bool> terminal;  // decided at the first entry the current layout writes
  // Without an injected clock, entries take the system time and the seconds
  // counter runs on the monotonic clock, so setting the host's clock cannot
  // make it jump.
  Clock clock;
  std::chrono::system_clock::time_point clockStart;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ExitAction exit = [](int status) { std::_Exit(status); };
};

namespace {

bool isTerminal(int fd) {
  struct termios attributes {};
  return ioctl(fd, TCGETS, &attributes) == 0;
}

// The relay ignores SIGPIPE so that a client hanging up is an error on that one
// socket. A log stream on standard output or error whose reader went away still
// ends the process by that signal, as it does any Unix filter.
[[noreturn]] void endByBrokenPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);  // only if the signal was blocked
}

// Writes the whole buffer; a short write is continued so the line still
// arrives whole. Returns 0 or the errno of the failed write.
int writeWhole(int fd, std::string_view bytes) {
  const int error = text::writeAll(fd, bytes);
  if (error == EPIPE && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) endByBrokenPipe();
  return error;
}

void writeNotice(int fd, int error) {
  std::string notice = "Failed to write to log, ";
  notice += std::generic_category().message(error);
  notice += '\n';
  (void)writeWhole(fd, notice);  // nothing is left to report a failure to
}

std::string& lineBuffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

Logger::Logger() : threshold_(static_cast<std::uint32_t>(Level::info)), state_(new State) {}

Logger::~Logger() { delete state_; }

void Logger::setOutput(int fd) {
  std::lock_guard guard(state_->lock);
  state_->output = fd;
}

void Logger::setLayout(Layout layout) {
  std::lock_guard guard(state_->lock);
  state_->layout = layout;
  state_->terminal.reset();
}

void Logger::setLevel(Level level) { threshold_.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed); }

void Logger::setClock(Clock clock) {
  std::lock_guard guard(state_->lock);
  state_->clock = std::move(clock);
  if (state_->clock) state_->clockStart = state_->clock();
}

void Logger::setExitAction(ExitAction exit) {
  std::lock_guard guard(state_->lock);
  state_->exit = std::move(exit);
}

void Logger::setNoticeOutput(int fd) {
  std::lock_guard guard(state_->lock);
  state_->notice = fd;
}

void Logger::write(Level level, const Fields* fields, const detail::Message& message) {
  std::string& line = lineBuffer();
  line.clear();
  State& s = *state_;
  std::lock_guard guard(s.lock);
  // JSON lines are for machines and never coloured: no terminal test for them.
  if (!s.terminal) s.terminal = s.layout != Layout::json && isTerminal(s.output);
  detail::Entry entry{level, {}, {}, message.text, message.own, fields};
  if (s.clock) {
    entry.time = s.clock();
    entry.sinceStart = entry.time - s.clockStart;
  } else {
    entry.time = std::chrono::system_clock::now();
    entry.sinceStart = std::chrono::steady_clock::now() - s.start;
  }
  detail::appendLine(line, {s.layout, *s.terminal}, entry);
  if (const int error = writeWhole(s.output, line)) {
    metrics::countLogWriteFailure();
    writeNotice(s.notice, error);
  }
}

void Logger::exitProcess() {
  ExitAction exit;
  {
    std::lock_guard guard(state_->lock);
    exit = state_->exit;
  }
  exit(1);
  std::_Exit(1);  // an exit action that returns still ends the process
}

Logger& logger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const instance = new Logger;
  return *instance;
}

namespace {
// Creates the logger during static initialisation, before main and before the
// first entry, so its seconds counter starts with the process.
[[maybe_unused]] Logger& kCreatedEarly = logger();
}  // namespace

}  // namespace logging

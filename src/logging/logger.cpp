// The process-wide logger: its state, the lock that keeps lines whole, the
// terminal decision and the write of each line. A line is composed outside the
// lock, in the look (layout and terminal decision) in force when the call began;
// the lock is held for the one write, and a line whose look was replaced in the
// meantime is composed again under it, so every line is written in the look in
// force at its write, as if it had been composed there.
#include "logging/logger.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "logging/line_layout.hpp"
#include "metrics/counters.hpp"
#include "text/write_all.hpp"

namespace logging {

namespace {

// The lock of the log: held for a line's one write, a microsecond or two. A
// waiter spins until the lock is free, for up to some tens of microseconds,
// and sleeps only if it is still held then (a write that blocks, on a full
// pipe or a slow disk). With a thread per core logging at once, sleeping at
// each meeting costs far more than the wait, and glibc's adaptive mutex often
// stops spinning before a write ends (bench/README.md, "The log at debug").
class LineLock {
 public:
  LineLock() = default;
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  void lock() {
    if (tryTake()) [[likely]] return;
    for (int i = 0; i < kSpins; ++i) {
      relax();
      if (state_.load(std::memory_order_relaxed) == kFree && tryTake()) return;
    }
    // Marked as waited for, so that the unlock wakes a sleeper. All in
    // sequential consistency, like the wait's own count of sleepers: an unlock
    // that counts none skips the wake-up, and a sleeper counted just after it
    // must then find the word free rather than sleep. (On x86 a weaker order
    // would give the same instructions.)
    while (state_.exchange(kWaitedFor) != kFree) state_.wait(kWaitedFor);
  }
  void unlock() {
    if (state_.exchange(kFree) == kWaitedFor) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kWaitedFor = 2;  // held, and a thread may sleep on it
  // Pauses enough to outlast a write that does not block (some tens of
  // microseconds on x86; figures in bench/README.md).
  static constexpr int kSpins = 1000;

  bool tryTake() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<int> state_{kFree};
};

// The layout and its terminal decision in one word, so that a line can read
// them without the lock. Written only under the lock.
class Look {
 public:
  static constexpr std::uint32_t undecided(Layout layout) { return static_cast<std::uint32_t>(layout); }
  static constexpr std::uint32_t decided(Layout layout, bool terminal) {
    return undecided(layout) | kDecided | (terminal ? kTerminal : 0);
  }
  static constexpr bool isDecided(std::uint32_t look) { return (look & kDecided) != 0; }
  static constexpr Layout layout(std::uint32_t look) { return static_cast<Layout>(look & kLayoutBits); }
  static constexpr bool terminal(std::uint32_t look) { return (look & kTerminal) != 0; }

 private:
  static constexpr std::uint32_t kLayoutBits = 0x3;
  static constexpr std::uint32_t kDecided = 0x4;
  static constexpr std::uint32_t kTerminal = 0x8;
};

}  // namespace

struct Logger::State {
  LineLock lock;
  int output = STDERR_FILENO;
  int notice = STDERR_FILENO;
  // The terminal decision is taken at the first entry the current layout writes.
  std::atomic<std::uint32_t> look = Look::undecided(Layout::defaults);
  // Without an injected clock, entries take the system time and the seconds
  // counter runs on the monotonic clock, so setting the host's clock cannot
  // make it jump. An injected clock is called under the lock.
  std::atomic<bool> injectedClock = false;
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
  state_->look.store(Look::undecided(layout), std::memory_order_relaxed);
}

void Logger::setLevel(Level level) { threshold_.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed); }

void Logger::setClock(Clock clock) {
  std::lock_guard guard(state_->lock);
  state_->clock = std::move(clock);
  if (state_->clock) state_->clockStart = state_->clock();
  state_->injectedClock.store(static_cast<bool>(state_->clock), std::memory_order_relaxed);
}

void Logger::setExitAction(ExitAction exit) {
  std::lock_guard guard(state_->lock);
  state_->exit = std::move(exit);
}

void Logger::setNoticeOutput(int fd) {
  std::lock_guard guard(state_->lock);
  state_->notice = fd;
}

namespace {

// The look with its terminal decision, taken now if the layout has none yet.
// Called with the lock held.
std::uint32_t decidedLook(std::atomic<std::uint32_t>& current, int output) {
  const std::uint32_t look = current.load(std::memory_order_relaxed);
  if (Look::isDecided(look)) return look;
  // JSON lines are for machines and never coloured: no terminal test for them.
  const Layout layout = Look::layout(look);
  const std::uint32_t decided = Look::decided(layout, layout != Layout::json && isTerminal(output));
  current.store(decided, std::memory_order_relaxed);
  return decided;
}

void appendLineIn(std::string& line, std::uint32_t look, const detail::Entry& entry) {
  detail::appendLine(line, {Look::layout(look), Look::terminal(look)}, entry);
}

}  // namespace

void Logger::write(Level level, const Fields* fields, std::span<const FieldView> fieldViews,
                   const detail::Message& message) {
  State& s = *state_;
  detail::Entry entry{level, {}, {}, message.text, message.own, fields, fieldViews};
  std::uint32_t look = s.look.load(std::memory_order_relaxed);
  const bool injected = s.injectedClock.load(std::memory_order_relaxed);
  if (injected || !Look::isDecided(look)) [[unlikely]] {
    std::lock_guard guard(s.lock);
    look = decidedLook(s.look, s.output);
    if (injected) {
      entry.time = s.clock();
      entry.sinceStart = entry.time - s.clockStart;
    }
  }
  // Only the default layout's coloured line counts seconds; the other layouts
  // spare the second clock read.
  const auto countSeconds = [&] {
    if (!injected && Look::layout(look) == Layout::defaults) entry.sinceStart = std::chrono::steady_clock::now() - s.start;
  };
  if (!injected) entry.time = std::chrono::system_clock::now();
  countSeconds();
  std::string& line = lineBuffer();
  line.clear();
  appendLineIn(line, look, entry);

  std::lock_guard guard(s.lock);
  if (s.look.load(std::memory_order_relaxed) != look) [[unlikely]] {
    // The layout was replaced after this line was composed.
    const Layout before = Look::layout(look);
    look = decidedLook(s.look, s.output);
    if (Look::layout(look) != before) countSeconds();
    line.clear();
    appendLineIn(line, look, entry);
  }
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

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger_fixtures.hpp"

namespace logging::test {
namespace {

// Long messages make a torn or interleaved write visible in the file.
TEST(Concurrency, LinesFromManyThreadsArriveWhole) {
  SetTimeZone("UTC0");
  constexpr int kThreads = 8;
  constexpr int kEntries = 400;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Logger log;
  log.setOutput(fileno(file));
  log.setClock([] { return At(2021, 3, 4, 5, 6, 7); });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      const std::string body(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) log.logWithFields(Level::info, {{"n", std::to_string(i)}}, body);
    });
  }
  for (auto& thread : threads) thread.join();

  std::rewind(file);
  std::map<char, int> next;  // each thread's lines keep their order
  char buffer[4096];
  int lines = 0;
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    const std::string line = buffer;
    const auto msg = line.find("msg=");
    ASSERT_NE(msg, std::string::npos) << line;
    const char c = line[msg + 4];
    const std::string expected = "time=\"2021-03-04T05:06:07Z\" level=info msg=" + std::string(2000, c) +
                                 " n=" + std::to_string(next[c]++) + "\n";
    ASSERT_EQ(line, expected) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEntries);
  std::fclose(file);
}

// A line written while another thread's write is blocked, here on a full pipe,
// outwaits the spin and sleeps; the end of the blocked write must wake it, and
// both lines arrive whole, in turn.
TEST(Concurrency, ALineWaitsOutAWriteThatBlocks) {
  SetTimeZone("UTC0");
  Sink pipe(Sink::Kind::pipe);
  auto* log = new Logger;  // left to a thread that never wakes, if the test fails
  log->setOutput(pipe.fd());
  log->setClock([] { return At(2021, 3, 4, 5, 6, 7); });
  const int capacity = ::fcntl(pipe.fd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string body(static_cast<std::size_t>(capacity) * 3, 'a');

  std::thread blocked([&] { log->log(Level::info, body); });
  std::thread waiting;
  int queued = 0;
  const int writer = pipe.fd();
  for (int i = 0; i < 2000 && queued < capacity; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::ioctl(writer, FIONREAD, &queued);
  }
  ASSERT_EQ(queued, capacity) << "the first write never filled the pipe";
  waiting = std::thread([&] { log->log(Level::info, "second"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long past the spin

  const std::string got = pipe.take(2);
  const std::string first = "time=\"2021-03-04T05:06:07Z\" level=info msg=" + body + "\n";
  const std::string second = "time=\"2021-03-04T05:06:07Z\" level=info msg=second\n";
  blocked.join();
  if (got != first + second) {
    waiting.detach();
    FAIL() << "read " << got.size() << " bytes; the second line "
           << (got.find("msg=second") == std::string::npos ? "never came" : "came torn or out of turn");
  }
  waiting.join();
  delete log;
}

// A line's layout, told by its time, and what follows the time.
struct StampedLine {
  Layout layout;
  std::string rest;
};

std::optional<StampedLine> splitStamp(const std::string& line) {
  static const std::pair<Layout, std::regex> kStamps[] = {
      {Layout::configured, std::regex(R"(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")")},
      {Layout::defaults, std::regex(R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")")},
      {Layout::json, std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")")},
  };
  for (const auto& [layout, stamp] : kStamps) {
    std::smatch match;
    if (std::regex_search(line, match, stamp, std::regex_constants::match_continuous)) {
      return StampedLine{layout, line.substr(static_cast<std::size_t>(match.length()))};
    }
  }
  return std::nullopt;
}

// Lines composed while the layout is replaced, on the system clock as the relay
// runs: each is written whole in the layout in force at its write. The layout
// is replaced only after at least a few lines were written in the one before,
// so the file shows every layout in the order they were set, each in one run,
// and each thread's lines in the order it wrote them.
TEST(Concurrency, LayoutReplacedWhileLogging) {
  SetTimeZone("UTC0");
  constexpr int kThreads = 4;
  constexpr int kEntries = 2000;
  constexpr int kSwitches = 30;
  constexpr int kLinesBetween = 100;  // more than one pending count per thread
  constexpr Layout kCycle[] = {Layout::configured, Layout::json, Layout::defaults};
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Logger log;
  log.setOutput(fileno(file));

  std::atomic<int> written = 0;
  std::atomic<int> running = kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "w" + std::to_string(t);
      for (int i = 0; i < kEntries; ++i) {
        log.logWithFields(Level::info, {{"n", std::to_string(i)}}, name);
        ++written;
      }
      --running;
    });
  }
  std::vector<Layout> set = {Layout::defaults};
  for (int k = 0; k < kSwitches; ++k) {
    const int before = written.load();
    while (running > 0 && written.load() < before + kLinesBetween) std::this_thread::yield();
    if (running == 0) break;
    log.setLayout(kCycle[k % 3]);
    set.push_back(kCycle[k % 3]);
  }
  for (auto& thread : threads) thread.join();

  std::rewind(file);
  std::vector<Layout> runs;
  std::map<std::string, int> next;  // by thread name
  char buffer[256];
  int lines = 0;
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    const std::string line = buffer;
    const std::optional<StampedLine> stamped = splitStamp(line);
    ASSERT_TRUE(stamped) << line;
    if (runs.empty() || runs.back() != stamped->layout) runs.push_back(stamped->layout);
    const std::string name = stamped->rest.substr(stamped->rest.find("w"), 2);
    const std::string n = std::to_string(next[name]++);
    const std::string expected =
        stamped->layout == Layout::json         ? R"(,"level":"info","msg":")" + name + R"(","n":")" + n + "\"}\n"
        : stamped->layout == Layout::configured ? R"( level="info" msg=")" + name + R"(" n=")" + n + "\"\n"
                                                : " level=info msg=" + name + " n=" + n + "\n";
    ASSERT_EQ(stamped->rest, expected) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEntries);
  // The last layout may have come after the last line.
  if (runs.size() + 1 == set.size()) set.pop_back();
  EXPECT_EQ(runs, set);
  std::fclose(file);
}

}  // namespace
}  // namespace logging::test

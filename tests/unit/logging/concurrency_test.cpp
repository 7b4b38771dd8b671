#include <cstdio>
#include <map>
#include <sstream>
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

}  // namespace
}  // namespace logging::test

// Composing and writing one log entry, in each layout: the plain key=value line
// and the JSON line (output /dev/null), and the coloured line (output a
// pseudo-terminal drained by a thread). The debug entries are the ones /auth and
// /token write per request.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "http/query.hpp"
#include "logging/logger.hpp"

namespace {

using logging::Layout;
using logging::Level;

enum class Output { devnull, file, terminal };

// A pseudo-terminal whose lines are read and dropped, so writes never block.
class Terminal {
 public:
  Terminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    drain_ = std::thread([fd = master_] {
      char buf[65536];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Terminal() {
    if (slave_ >= 0) close(slave_);  // the reader then sees EIO and ends
    if (drain_.joinable()) drain_.join();
    if (master_ >= 0) close(master_);
  }
  int fd() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread drain_;
};

int outputFd(Output output) {
  static const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // An unnamed regular file, as when standard output is redirected to a log file.
  static const int file = open(P_tmpdir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  static Terminal* terminal = new Terminal;  // lives to the end of the process
  switch (output) {
    case Output::devnull: return devnull;
    case Output::file: return file;
    case Output::terminal: return terminal->fd();
  }
  return devnull;
}

logging::Logger& prepared(Output output, Layout layout, Level threshold) {
  auto& log = logging::logger();
  log.setOutput(outputFd(output));
  log.setLayout(layout);  // a new layout makes its own terminal decision
  log.setLevel(threshold);
  return log;
}

const http::QueryValues& authQuery() {
  static const http::QueryValues q = http::parseQuery(
      "client_id=3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c&state=Xk29fQ7pL3"
      "&redirect_uri=https%3A%2F%2Fcaller.example%2Foauth%2Fcallback");
  return q;
}

const http::QueryValues& tokenQuery() {
  static const http::QueryValues q = http::parseQuery(
      "client_id=3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c&client_secret=4e5d6c7b-8a9f-0e1d-2c3b-4a5f6e7d8c9b"
      "&code=Zx81QpL0mN3vB6cD9eF2gH4j&grant_type=authorization_code");
  return q;
}

void BM_LogText(benchmark::State& state, Output output, Layout layout) {
  auto& log = prepared(output, layout, Level::debug);
  for (auto _ : state) log.log(Level::debug, "New auth request");
}

void BM_LogQueryValues(benchmark::State& state, Output output, Layout layout) {
  auto& log = prepared(output, layout, Level::debug);
  const auto& q = authQuery();
  for (auto _ : state) log.log(Level::debug, "Query received - ", q);
}

// The three entries of one /auth request at level debug, to a regular file: what the
// relay writes per request with its standard output redirected.
void BM_LogAuthRequestToFile(benchmark::State& state) {
  auto& log = prepared(Output::file, Layout::configured, Level::debug);
  const auto& q = authQuery();
  const std::string target =
      "https://mon-compte-particulier.enedis.fr/dataconnect/v1/oauth2/authorize?client_id="
      "3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c&duration=P6M&redirect_uri=https%3A%2F%2Foauth-relay.example"
      "%2Fredirect&response_type=code&state=Xk29fQ7pL3-https%3A%2F%2Fcaller.example%2Foauth%2Fcallback";
  for (auto _ : state) {
    log.log(Level::debug, "New auth request");
    log.log(Level::debug, "Query received - ", q);
    log.log(Level::debug, "Redirect to - ", target);
  }
  if (outputFd(Output::file) < 0) state.SkipWithError("no temporary file");
}
BENCHMARK(BM_LogAuthRequestToFile);
BENCHMARK(BM_LogAuthRequestToFile)->Threads(2);

void BM_LogMaskedQueryValues(benchmark::State& state, Output output, Layout layout) {
  auto& log = prepared(output, layout, Level::debug);
  const auto& q = tokenQuery();
  for (auto _ : state) log.log(Level::debug, q);
}

void BM_LogWithFields(benchmark::State& state, Output output, Layout layout) {
  auto& log = prepared(output, layout, Level::debug);
  const logging::Fields fields = {
      {"client_id", "3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c"},
      {"client_secret", "4e5d6c7b-8a9f-0e1d-2c3b-4a5f6e7d8c9b"},
      {"code", "Zx81QpL0mN3vB6cD9eF2gH4j"},
      {"grant_type", "authorization_code"},
      {"refresh_token", ""},
  };
  for (auto _ : state) log.logWithFields(Level::debug, fields, "result");
}

void BM_LogFormat(benchmark::State& state, Output output, Layout layout) {
  auto& log = prepared(output, layout, Level::debug);
  for (auto _ : state) log.logf(Level::info, "Starting Server on port %d\n", 8080);
}

// Below the threshold: the one atomic read every debug entry costs at level info.
void BM_LogBelowThreshold(benchmark::State& state) {
  auto& log = prepared(Output::devnull, Layout::configured, Level::info);
  const auto& q = authQuery();
  for (auto _ : state) log.log(Level::debug, "Query received - ", q);
}
BENCHMARK(BM_LogBelowThreshold);

#define LAYOUT_CASES(fn)                                                                   \
  BENCHMARK_CAPTURE(fn, plain_configured, Output::devnull, Layout::configured);           \
  BENCHMARK_CAPTURE(fn, plain_defaults, Output::devnull, Layout::defaults);               \
  BENCHMARK_CAPTURE(fn, coloured_configured, Output::terminal, Layout::configured);       \
  BENCHMARK_CAPTURE(fn, coloured_defaults, Output::terminal, Layout::defaults);           \
  BENCHMARK_CAPTURE(fn, json, Output::devnull, Layout::json)

LAYOUT_CASES(BM_LogText);
LAYOUT_CASES(BM_LogQueryValues);
LAYOUT_CASES(BM_LogMaskedQueryValues);
LAYOUT_CASES(BM_LogWithFields);
LAYOUT_CASES(BM_LogFormat);

}  // namespace

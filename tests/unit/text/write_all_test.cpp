// Writing a whole text: through interrupted and short writes, and the errno of a
// write that fails.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "text/write_all.hpp"

namespace {

void onSignal(int) {}

// Signals without SA_RESTART land while the writer is blocked on a full pipe: its
// write returns short, or fails with EINTR when nothing went out yet.
TEST(WriteAll, WritesEveryByteThroughInterruptedAndShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  struct sigaction action {}, previous{};
  action.sa_handler = onSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  std::string sent(512 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 251);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::atomic<bool> writing{true};
  const pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (writing) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_EQ(text::writeAll(fds[1], sent), 0);
  writing = false;
  interrupter.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST(WriteAll, ReturnsTheErrnoOfTheFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(text::writeAll(fds[1], "lost"), EPIPE);
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
  EXPECT_EQ(text::writeAll(fds[1], "closed"), EBADF);
  EXPECT_EQ(text::writeAll(fds[1], ""), 0);  // nothing to write: no call at all
}

}  // namespace

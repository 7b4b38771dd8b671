// A listening socket that drops new connections' SYNs: those already queued
// stay, with what they received, and a new one never joins the queue, so that
// shutting the socket resets no connection whose client has sent its request.
#include "http/listen_queue.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

namespace http {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listenOnLoopback() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s, 16), 0);
  return s;
}

std::uint16_t portOf(int s) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// How a non-blocking connect has ended within `waitMs`: kPending if its
// handshake is still under way, else the error it ended with (0 if connected).
constexpr int kPending = -1;
int handshakeOutcome(int fd, int waitMs) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, waitMs) != 1) return kPending;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

// Starts a connection, non-blocking.
int connectTo(std::uint16_t port) {
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return c;
}

TEST(ListenQueue, QueuedConnectionsStayAndNewOnesNeverJoin) {
  const Fd listener(listenOnLoopback());
  const std::uint16_t port = portOf(listener.get());
  const Fd queued(connectTo(port));
  ASSERT_EQ(handshakeOutcome(queued.get(), 1000), 0);

  ASSERT_FALSE(dropNewConnections(listener.get()));
  constexpr std::string_view request = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(dropNewConnections(-1), boost::system::errc::bad_file_descriptor);
  ASSERT_EQ(::write(queued.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Its SYN is dropped, not refused: the handshake neither ends nor fails.
  const Fd late(connectTo(port));
  EXPECT_EQ(handshakeOutcome(late.get(), 200), kPending);

  ::fcntl(listener.get(), F_SETFL, O_NONBLOCK);
  const Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  char buffer[64];
  EXPECT_EQ(::read(accepted.get(), buffer, sizeof buffer), static_cast<ssize_t>(request.size()));
  EXPECT_LT(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), 0) << "the late one joined the queue";
  EXPECT_EQ(errno, EAGAIN);

  // Once the socket is shut, the late client's next SYN (a second after its
  // first) is refused: it can go elsewhere, knowing nothing was received.
  ::shutdown(listener.get(), SHUT_RD);
  EXPECT_EQ(handshakeOutcome(late.get(), 5000), ECONNREFUSED);
}

}  // namespace
}  // namespace http

/*
 * Supplies the non-template half of the reactor operations: one receive attempt that also learns
 * how much input remains, and the setup around it. The unread count arrives as a control message
 * only once TCP_INQ is enabled on the socket. The receive turns that count into the status that
 * tells the reactor whether the socket is drained, and leaves error and byte count in the
 * operation for its completion to deliver.
 */
#include "http/reactor_ops.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace http {

static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>,
              "connections name their loop's reactor as the epoll reactor");

bool reportInputLeft(boost::asio::ip::tcp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

namespace reactorops {

namespace {

// The bytes the kernel still holds after a read (an end of stream counts as
// one), or -1 when the read did not say.
int inputLeft(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left;
    }
  }
  return -1;
}

}  // namespace

ad::reactor_op::status ReceiveBase::perform(reactor_op* base) {
  auto* o = static_cast<ReceiveBase*>(base);
  iovec piece{o->buffer_.data(), o->buffer_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    // Rebuilt on each try because recvmsg overwrites the header, including msg_controllen.
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(o->fd_, &message, 0);
    if (n > 0) {
      o->ec_ = error_code();
      o->bytes_transferred_ = static_cast<std::size_t>(n);
      // Only a reported zero means drained. With 5000 bytes queued and a 4096-byte buffer, 904
      // remain and the result is done; an unknown count (-1) also gives done, so the next read
      // tries the socket first.
      return inputLeft(message) == 0 ? done_and_exhausted : done;
    }
    if (n == 0) {
      o->ec_ = asio::error::eof;
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    if (errno == EINTR) continue;
    // Leaves the operation queued until the reactor runs it again on readiness.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    o->ec_ = error_code(errno, asio::error::get_system_category());
    o->bytes_transferred_ = 0;
    return done;
  }
}

bool prepare(int fd, ad::socket_ops::state_type& state, error_code& ec) {
  // The mask matches non-blocking mode set by either the user or Asio, so the system call is made
  // at most once per socket state.
  if (state & ad::socket_ops::non_blocking) return true;
  return ad::socket_ops::set_internal_non_blocking(fd, state, true, ec);
}

}  // namespace reactorops

boost::asio::detail::reactor& reactorOf(boost::asio::ip::tcp::socket& socket) {
  return boost::asio::use_service<boost::asio::detail::reactor>(
      boost::asio::query(socket.get_executor(), boost::asio::execution::context));
}

}  // namespace http

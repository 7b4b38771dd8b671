/*
 * Holds the non-template half of the socket shortcuts, in two builds chosen by
 * OAUTH_RELAY_ASIO_INTERNALS. With the internals, accepted sockets get their state bits set
 * directly, and ReceiveBase::perform turns the kernel's count of remaining input into the
 * reactor's drained status. That count arrives only after reportInputLeft has succeeded on the
 * socket. Without them, the same functions use the public interface or report that nothing is
 * available.
 */
#include "http/asio_adapter.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#if OAUTH_RELAY_ASIO_INTERNALS
#include <boost/asio/detail/socket_ops.hpp>
#endif

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

#if OAUTH_RELAY_ASIO_INTERNALS

LoopReactor* reactorOf(asio::execution_context& loop) { return &asio::use_service<LoopReactor>(loop); }

namespace {

class AcceptedSocket : public tcp::socket {
 public:
  AcceptedSocket(asio::io_context& loop, const tcp& protocol, int fd, error_code& ec) : tcp::socket(loop) {
    assign(protocol, fd, ec);
    if (ec) return;
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    // Both non-blocking bits are set, so prepare returns at once for these sockets.
    state = static_cast<ops::state_type>((state | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                         ~ops::possible_dup);
  }
};

}  // namespace

tcp::socket adoptAccepted(asio::io_context& loop, const tcp& protocol, int fd, error_code& ec) {
  AcceptedSocket socket(loop, protocol, fd, ec);
  // A failed assign leaves the descriptor unowned, so it is closed here and the caller must not
  // close it again.
  if (ec) ::close(fd);
  return socket;
}

bool reportInputLeft(tcp::socket& socket) {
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
    // Built afresh on each try because recvmsg overwrites the header's control length.
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(o->fd_, &message, 0);
    if (n > 0) {
      o->ec_ = error_code();
      o->bytes_transferred_ = static_cast<std::size_t>(n);
      // Only a reported zero marks the socket drained. An unknown count, -1, gives plain done, so
      // the next read tries the socket first.
      return inputLeft(message) == 0 ? done_and_exhausted : done;
    }
    // Zero can only mean end of stream here, as readSome completes an empty buffer without
    // queueing a receive.
    if (n == 0) {
      o->ec_ = asio::error::eof;
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    o->ec_ = error_code(errno, asio::error::get_system_category());
    o->bytes_transferred_ = 0;
    return done;
  }
}

bool prepare(int fd, ad::socket_ops::state_type& state, error_code& ec) {
  // Either non-blocking bit, the user's or the internal one, is enough to skip the system call.
  if (state & ad::socket_ops::non_blocking) return true;
  return ad::socket_ops::set_internal_non_blocking(fd, state, true, ec);
}

}  // namespace reactorops

#else

LoopReactor* reactorOf(asio::execution_context&) { return nullptr; }

tcp::socket adoptAccepted(asio::io_context& loop, const tcp& protocol, int fd, error_code& ec) {
  tcp::socket socket(loop);
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return socket;
}

bool reportInputLeft(tcp::socket&) { return false; }

#endif

}  // namespace http

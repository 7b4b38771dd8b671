// A read of a connection's socket that tells the event loop when it has left
// the socket empty.
//
// A socket's read normally starts by trying the socket at once, so a
// keep-alive connection that has just answered a request meets EAGAIN on
// every request before it waits. The kernel can say, with each read, how many
// bytes it still holds for the socket, and counts an end of stream as one
// (TCP_INQ). When a read leaves nothing, the next one waits for the socket's
// next readiness edge without trying it first: any byte, end of stream or
// error that arrives later raises that edge, and one that arrived while no
// read was waiting has made Asio's reactor try the socket again at the next
// read. Without TCP_INQ on the socket, the read is Asio's own.
//
// Built on Asio's reactor operation types (Boost 1.81): the operation is
// Asio's socket receive with recvmsg in place of recv.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace http {

// Asks the kernel to tell each read of `socket` how much is left after it.
// Returns false where it cannot; reads then go on as before.
bool reportInputLeft(boost::asio::ip::tcp::socket& socket);

namespace draining {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using boost::system::error_code;

class ReceiveBase : public ad::reactor_op {
 protected:
  ReceiveBase(int fd, asio::mutable_buffer buffer, func_type complete)
      : reactor_op(error_code(), &ReceiveBase::perform, complete), fd_(fd), buffer_(buffer) {}

 private:
  // One recvmsg: done, and exhausted when it says nothing is left; not done
  // on EAGAIN. Errors and the end of stream are as Asio's receive gives them.
  static status perform(reactor_op* base);

  int fd_;
  asio::mutable_buffer buffer_;
};

template <class Handler, class IoExecutor>
class Receive : public ReceiveBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Receive);

  Receive(int fd, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io)
      : ReceiveBase(fd, buffer, &Receive::complete), handler_(std::move(handler)), work_(handler_, io) {}

  static void complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<Receive*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out so that the memory is freed before the upcall.
    ad::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = ad::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Cancels the one receive it was made for, as Asio's per-operation
// cancellation does for its own reads.
class Cancellation {
 public:
  Cancellation(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, int fd)
      : reactor_(reactor), data_(data), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, ad::reactor::read_op, this);
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  int fd_;
};

// The socket's descriptor state, which only the socket's own class names.
struct SocketInternals : asio::ip::tcp::socket {
  static auto& of(asio::ip::tcp::socket& socket) {
    return (socket.*&SocketInternals::impl_).get_implementation();
  }
};

// Makes `socket` non-blocking for the reactor as Asio's operations do; false
// with `ec` set when it cannot.
bool prepare(asio::ip::tcp::socket& socket, error_code& ec);

template <class Handler>
void start(asio::ip::tcp::socket& socket, ad::reactor& reactor, asio::mutable_buffer buffer, Handler& handler) {
  using Op = Receive<Handler, asio::ip::tcp::socket::executor_type>;
  auto& impl = SocketInternals::of(socket);
  const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), 0};
  p.p = new (p.v) Op(impl.socket_, buffer, handler, socket.get_executor());
  if (slot.is_connected())
    p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
  if (buffer.size() == 0 || !prepare(socket, p.p->ec_)) {
    reactor.post_immediate_completion(p.p, continuation);
  } else {
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
  }
  p.v = p.p = 0;
}

}  // namespace draining

// Reads one socket, as its async_read_some does. The reactor of the socket's
// event loop is looked up once, when the reader is made.
class DrainingReader {
 public:
  explicit DrainingReader(boost::asio::ip::tcp::socket& socket);

  template <class Token>
  auto readSome(boost::asio::mutable_buffer buffer, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffer](auto&& handler) { draining::start(socket_, reactor_, buffer, handler); }, token);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::detail::reactor& reactor_;
};

}  // namespace http

// What the connections and the listener ask of Asio beyond its interface, in
// one place: with OAUTH_RELAY_ASIO_INTERNALS (the default) they reach into the
// reactor and the socket's state to spare system calls; without it every call
// below is Asio's public form, which Boost keeps across releases. Each use is
// kept because it measured cheaper (bench/README.md, "Asio's internals").
//
// An accepted socket. Asio assumes that a descriptor it did not open itself
// may have been duplicated, so it would remove it from epoll with a system call
// of its own before closing it, and it knows nothing of SOCK_NONBLOCK, so it
// would set non-blocking mode again with an ioctl. One from accept4 was opened
// non-blocking and is never duplicated: its state says so.
//
// The draining read. A socket's read normally starts by trying the socket at
// once, so a keep-alive connection that has just answered a request meets
// EAGAIN on every request before it waits. The kernel can say, with each read,
// how many bytes it still holds for the socket, and counts an end of stream as
// one (TCP_INQ). When a read leaves nothing, the reactor is told that the
// socket is drained, as Asio's own read tells it at an end of stream, and the
// next read waits for the socket's next readiness edge without trying it
// first: any byte, end of stream or error that arrives later raises that edge,
// and one that arrived while no read was waiting has made the reactor try the
// socket again at the next read. Without TCP_INQ on the socket, the read is
// Asio's own.
//
// The wait for the next edge. Asio's wait for readability re-arms the
// descriptor in epoll (EPOLL_CTL_MOD), in case an edge went by while nobody
// waited. Where the caller knows none can have gone by, the wait is queued as
// it is: for a socket just registered with the reactor, since registering it
// already reported it ready if a request is there.
//
// Both are Asio's reactor operations (Boost 1.81), started as Asio's socket
// service starts its own.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#ifndef OAUTH_RELAY_ASIO_INTERNALS
#define OAUTH_RELAY_ASIO_INTERNALS 1
#endif

#if OAUTH_RELAY_ASIO_INTERNALS
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace http {

#if OAUTH_RELAY_ASIO_INTERNALS
using LoopReactor = boost::asio::detail::reactor;
#else
struct LoopReactor {};  // nothing of the loop is reached
#endif

// The reactor of an event loop, looked up once per loop: the connections'
// reads and first waits start on it. Null without the internals.
LoopReactor* reactorOf(boost::asio::execution_context& loop);

// Takes over `fd`, a socket from accept4 with SOCK_NONBLOCK, as a socket of
// `loop`; closes it when Asio cannot take it.
boost::asio::ip::tcp::socket adoptAccepted(boost::asio::io_context& loop, const boost::asio::ip::tcp& protocol, int fd,
                                           boost::system::error_code& ec);

// Asks the kernel to tell each read of `socket` how much is left after it, for
// the draining read. Returns false where it cannot or need not (without the
// internals); reads then go on as before.
bool reportInputLeft(boost::asio::ip::tcp::socket& socket);

#if OAUTH_RELAY_ASIO_INTERNALS

namespace reactorops {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// One recvmsg: done, and exhausted when it says nothing is left; not done on
// EAGAIN. Errors and the end of stream are as Asio's receive gives them.
class ReceiveBase : public ad::reactor_op {
 protected:
  ReceiveBase(int fd, asio::mutable_buffer buffer, func_type complete)
      : reactor_op(error_code(), &ReceiveBase::perform, complete), fd_(fd), buffer_(buffer) {}

 private:
  static status perform(reactor_op* base);

  int fd_;
  asio::mutable_buffer buffer_;
};

// Not done when tried as it is queued, done when the reactor runs it on an
// edge. A wait transfers no bytes, so the byte count says whether it has been
// queued: the operation is then the size of Asio's own wait, and a connection
// parked after its first request takes the memory its first wait gave back.
class EdgeWaitBase : public ad::reactor_op {
 public:
  void arm() { bytes_transferred_ = 1; }

 protected:
  EdgeWaitBase(int, func_type complete) : reactor_op(error_code(), &EdgeWaitBase::perform, complete) {}

 private:
  static status perform(reactor_op* base) { return base->bytes_transferred_ != 0 ? done : not_done; }
};

// An operation of `Base` completing `Handler` with the error code, and with
// the bytes read when `Bytes`.
template <class Base, bool Bytes, class Handler, class IoExecutor>
class Op : public Base {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  template <class... Args>
  Op(Handler& handler, const IoExecutor& io, Args... args)
      : Base(args..., &Op::complete), handler_(std::move(handler)), work_(handler_, io) {}

  static void complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<Op*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out so that the memory is freed before the upcall.
    auto upcall = [&](auto handler) {
      p.h = ad::addressof(handler.handler_);
      p.reset();
      if (owner) {
        ad::fenced_block b(ad::fenced_block::half);
        w.complete(handler, handler.handler_);
      }
    };
    if constexpr (Bytes) {
      upcall(ad::binder2<Handler, error_code, std::size_t>(o->handler_, o->ec_, o->bytes_transferred_));
    } else {
      upcall(ad::binder1<Handler, error_code>(o->handler_, o->ec_));
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Cancels the one operation it was made for, as Asio's per-operation
// cancellation does for its own.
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

// The descriptor state of a socket, which only its own class names.
struct SocketInternals : tcp::socket {
  static auto& of(tcp::socket& socket) { return (socket.*&SocketInternals::impl_).get_implementation(); }
};

// Makes the descriptor non-blocking for the reactor as Asio's operations do;
// false with `ec` set when it cannot.
bool prepare(int fd, ad::socket_ops::state_type& state, error_code& ec);

// Starts a read operation of type `O` on `socket`, as Asio's socket service
// starts its own: tried at once unless the reactor knows the socket drained.
// `ready` completes it at once (with the error code it holds) instead.
template <class O, class Handler, class... Args>
O* start(tcp::socket& socket, ad::reactor& reactor, bool ready, Handler& handler, Args... args) {
  auto& impl = SocketInternals::of(socket);
  const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  typename O::ptr p = {ad::addressof(handler), O::ptr::allocate(handler), 0};
  p.p = new (p.v) O(handler, socket.get_executor(), impl.socket_, args...);
  if (slot.is_connected())
    p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
  O* op = p.p;
  if (ready || !prepare(impl.socket_, impl.state_, op->ec_)) {
    reactor.post_immediate_completion(op, continuation);
    op = nullptr;
  } else {
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, op, continuation, true);
  }
  p.v = p.p = 0;
  return op;
}

}  // namespace reactorops

// Reads one socket, as its async_read_some does, draining it as above.
class DrainingReader {
 public:
  // `reactor`: the socket's loop's, when the caller has it at hand.
  DrainingReader(boost::asio::ip::tcp::socket& socket, LoopReactor* reactor)
      : socket_(socket), reactor_(reactor ? *reactor : *reactorOf(socket.get_executor().context())) {}

  template <class Token>
  auto readSome(boost::asio::mutable_buffer buffer, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffer](auto&& handler) {
          using Handler = std::decay_t<decltype(handler)>;
          using O = reactorops::Op<reactorops::ReceiveBase, true, Handler, boost::asio::ip::tcp::socket::executor_type>;
          reactorops::start<O>(socket_, reactor_, buffer.size() == 0, handler, buffer);
        },
        token);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  LoopReactor& reactor_;
};

// Waits for the next readiness edge of a socket, as its async_wait(wait_read)
// does, where no edge can have gone by unseen: the socket has just been
// registered with its reactor, with no operation started on it since.
template <class Token>
auto awaitNextEdge(boost::asio::ip::tcp::socket& socket, LoopReactor& reactor, Token&& token) {
  using Executor = boost::asio::ip::tcp::socket::executor_type;
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket, &reactor](auto&& handler) {
        using Handler = std::decay_t<decltype(handler)>;
        using O = reactorops::Op<reactorops::EdgeWaitBase, false, Handler, Executor>;
        static_assert(sizeof(O) == sizeof(boost::asio::detail::reactive_wait_op<Handler, Executor>),
                      "the wait that a parked connection makes next can take this one's memory");
        // The reactor runs the operation on this thread only, after this returns.
        if (O* op = reactorops::start<O>(socket, reactor, false, handler)) op->arm();
      },
      token);
}

#else

// Reads one socket with its own async_read_some.
class DrainingReader {
 public:
  DrainingReader(boost::asio::ip::tcp::socket& socket, LoopReactor*) : socket_(socket) {}
  template <class Token>
  auto readSome(boost::asio::mutable_buffer buffer, Token&& token) {
    return socket_.async_read_some(buffer, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
};

// Waits for the socket to be readable, with its own async_wait.
template <class Token>
auto awaitNextEdge(boost::asio::ip::tcp::socket& socket, LoopReactor&, Token&& token) {
  return socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
}

#endif

}  // namespace http

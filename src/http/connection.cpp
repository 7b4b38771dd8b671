// A connection's life: taken over after its accept, parked while idle, woken
// by input into one coroutine that reads, routes and answers its requests
// (connection_read.cpp, connection_reply.cpp), watched for a hang-up while a
// handler waits elsewhere, closed.
#include "http/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/concat.hpp"
#include "http/connection_types.hpp"
#include "http/drain_state.hpp"

namespace http::connection {
namespace {

// Memory for exactly what is asked, from operator new. (Asio takes
// std::allocator to mean its own recycling of handler memory.)
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) = default;
};

}  // namespace

void ReleaseConnection::operator()(Connection* connection) const noexcept {
  if (connection->watchWaits_ == 0) {
    delete connection;
    return;
  }
  connection->released_ = true;
  error_code ec;
  connection->socket.close(ec);  // the pending waits end at once
}

void Connection::awaitInput(OwnedConnection self, bool justRegistered) {
  // While the relay drains, an idle connection is closed; one that has not yet
  // carried a request is given the time to send it.
  if (self->carriedOne_ && http::draining()) return;
  tcp::socket& socket = self->socket;
  LoopConnections* connections = self->context_.connections;
  // The wait is allocated for its own size: Asio's recycled handler memory
  // would hand it the larger block of whatever operation ended last on the
  // thread (an accept, a read), and a parked connection would keep that.
  // A socket just registered has had no readiness edge to miss: its wait
  // need not re-arm it.
  LoopReactor* const reactor = justRegistered ? self->context_.reactor : nullptr;
  auto wait = [&socket, &self, reactor] {
    auto woken = asio::bind_allocator(ExactAllocator<void>(), [self = std::move(self)](error_code ec) mutable {
      if (self->context_.connections) self->context_.connections->unpark(*self);
      if (ec) return;
      const auto executor = self->socket.get_executor();
      asio::co_spawn(executor, serve(std::move(self)), asio::detached);
    });
    if (reactor) return awaitNextEdge(socket, *reactor, std::move(woken));
    socket.async_wait(tcp::socket::wait_read, std::move(woken));
  };
  if (!connections) return wait();
  self->waits = self->carriedOne_ ? ParkedEntry::Waits::nextRequest : ParkedEntry::Waits::firstRequest;
  connections->park(*self, wait);
}

// One wake-up: the requests that arrive while the connection is busy; parked
// again once its loop's sweep of waiting connections finds it idle.
asio::awaitable<void> Connection::serve(OwnedConnection self) {
  const metrics::BusyConnection busy;
  std::string fault;
  try {
    Session session(*self);
    for (;;) {
      session.beginHead();
      Session::Head head = session.parseHead();
      if (head == Session::Head::more) head = co_await session.readHead();
      if (head == Session::Head::closed) co_return;
      if (head == Session::Head::refused) {
        co_await session.refuse();
        co_return;
      }
      const Session::Started started = session.startRequest();
      if (started.refused) {
        co_await session.refuse();
        co_return;
      }
      if (started.handler) co_await (*started.handler)(session.request(), session.writer());
      const Session::AfterHandler after = session.afterHandler();
      if (after == Session::AfterHandler::peerGone) co_return;
      const bool bodyLeft = after == Session::AfterHandler::bodyUnread && !co_await session.finishBody();
      const Session::Sent result = session.replyNow(bodyLeft);
      const bool sent = result == Session::Sent::waiting ? co_await session.sendPending() : result == Session::Sent::whole;
      const Session::Next next = session.endRequest(sent);
      if (next == Session::Next::linger) co_await session.lingerAndClose();
      if (next != Session::Next::another) co_return;
      if (session.hasInput()) continue;
      // A connection is parked at once after its first request, since most
      // carry no other (a browser's redirect, a probe); one that has carried
      // more waits in place until the sweep finds it idle.
      DeadlineList* parking = self->context_.connections ? &self->context_.connections->waiting : nullptr;
      const bool first = !std::exchange(self->carriedOne_, true);
      if (!parking || first || http::draining()) break;
      // It waits by reading, into the buffer it keeps while busy: once its
      // reads say when they leave the socket empty, the read after one that
      // did is armed without a system call, where a wait for readability
      // re-arms the descriptor in epoll every time. Asked for only here, so
      // that a connection carrying one request spends no call on it.
      if (!std::exchange(self->reportsInputLeft_, true)) (void)reportInputLeft(self->socket);
      parking->enter(session.deadline());
      const error_code ec = session.commitRead(co_await session.readSome(kHeadReadSize));
      session.deadline().leave();
      const bool parked = session.deadline().expired();
      if (!ec) continue;  // also when the sweep came too late to stop the read
      if (parked && ec == asio::error::operation_aborted) break;
      co_return;
    }
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (fault.empty()) {
    awaitInput(std::move(self));
    co_return;
  }
  self->context_.diagnostic(concat({"http: fault serving ", self->peer(), ": ", fault}));
}

// The peer has gone when its side ends (EOF) or fails while the handler waits.
// Bytes the peer sent after the request (pipelining) mean it is still there,
// and they are left for the next request: the watch only peeks, and stops.
// A peer whose request closes the connection after the reply (HTTP/1.0, or
// "Connection: close") may have shut down only its sending side and still
// read the reply, as HTTP/1.0 clients do: its EOF is taken as that half-close.
void Session::watchForHangUp() {
  if (!parser_ || buffer_.size() > 0) return;
  connection_.watchForHangUp(!parser_->keep_alive());
}

void Connection::watchForHangUp(bool eofIsHalfClose) {
  if (watch_ != Watch::off) return;
  watch_ = eofIsHalfClose ? Watch::onHalfClose : Watch::on;
  ++watchSerial_;
  awaitHangUp();
}

void Connection::awaitHangUp() { socket.async_wait(tcp::socket::wait_read, WatchWait(*this)); }

void Connection::onPeerActivity() {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return awaitHangUp();
  const bool halfClose = n == 0 && watch_ == Watch::onHalfClose;
  watch_ = Watch::off;
  if (n > 0 || halfClose) return;
  peerGone_ = true;
  error_code ec;
  socket.close(ec);
}

void Connection::stopWatching() {
  if (watch_ == Watch::off) return;
  watch_ = Watch::off;
  error_code ec;
  socket.cancel(ec);
}

std::string Connection::peer() {
  std::string text = peerText(socket.native_handle());
  return text.empty() ? "unknown peer" : text;
}

}  // namespace http::connection

namespace http {

using connection::Connection;
using connection::OwnedConnection;
using connection::tcp;

void serveConnection(tcp::socket socket, const ConnectionContext& context) {
  Connection::awaitInput(OwnedConnection(new Connection(std::move(socket), context, false)));
}

void serveAcceptedConnection(tcp::socket socket, const ConnectionContext& context) {
  Connection::awaitInput(OwnedConnection(new Connection(std::move(socket), context, true)), true);
}

}  // namespace http

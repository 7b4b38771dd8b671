#include "http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/access_log.hpp"
#include "http/asio_adapter.hpp"
#include "http/concat.hpp"
#include "http/drain_state.hpp"
#include "http/reply_buffer.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "http/wire.hpp"
#include "logging/logger.hpp"
#include "metrics/counters.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request head is read in pieces of this size at least; most heads fit in one.
constexpr std::size_t kHeadReadSize = 2048;
constexpr std::size_t kBodyReadSize = 16384;
// An unread body up to this size is read and dropped so the connection can
// carry the next request; a longer one closes the connection instead.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Before closing with input still arriving, this much is read and dropped so
// the peer sees the reply instead of a reset.
constexpr std::size_t kLingerLimit = 1024 * 1024;

std::string_view currentDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = httpDate(now);
  }
  return text;
}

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

class Session;

// A connection's deadline listed for a while, when there is a list.
class Listed {
 public:
  Listed(Deadline& deadline, DeadlineList* list) : deadline_(deadline), list_(list) { renew(); }
  ~Listed() { deadline_.leave(); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  // Listed anew, from now.
  void renew() const {
    if (list_) list_->enter(deadline_);
  }

 private:
  Deadline& deadline_;
  DeadlineList* list_;
};

// Counted among its loop's lingering connections while it lives.
class LingerCount {
 public:
  explicit LingerCount(LoopConnections* connections) : connections_(connections) {
    if (connections_) connections_->lingerBegins();
  }
  ~LingerCount() {
    if (connections_) connections_->lingerEnds();
  }
  LingerCount(const LingerCount&) = delete;
  LingerCount& operator=(const LingerCount&) = delete;

 private:
  LoopConnections* connections_;
};

class Connection;

// Frees a connection, or, while a wait of its hang-up watch is still to
// complete, closes its socket and leaves the freeing to that wait.
struct ReleaseConnection {
  void operator()(Connection* connection) const noexcept;
};
using OwnedConnection = std::unique_ptr<Connection, ReleaseConnection>;

// A parked connection is this object and one pending wait for input, which
// owns it: no coroutine frame, buffer, parser or writer.
class Connection : private ParkedEntry {
 public:
  // `counted`: the socket counts among the open connections already.
  Connection(tcp::socket s, const ConnectionContext& context, bool counted)
      : ParkedEntry(std::move(s)), context_(context) {
    error_code ec;
    // Lets a reply go out with one write_some, without suspending; an accepted
    // socket comes non-blocking already.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (context_.connections && !counted) context_.connections->opened();
  }
  ~Connection() {
    if (!context_.connections) return;
    context_.connections->unpark(*this);
    context_.connections->closed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Parks: waits for input without a coroutine; `self` is owned by the wait.
  // `justRegistered`: no operation has been started on the socket since its
  // loop's reactor took it over.
  static void awaitInput(OwnedConnection self, bool justRegistered = false);

  std::string peer() const;

  // The watch for the peer's hang-up while a handler waits elsewhere: a state
  // of the connection, whose waits each carry the watch's serial number, so
  // that one completing after the watch stopped, or after another began,
  // reports to nobody. The last of them frees a connection released meanwhile.
  void watchForHangUp(bool eofIsHalfClose);
  void stopWatching();

 private:
  friend class Session;
  friend struct ReleaseConnection;
  enum class Watch : std::uint8_t { off, on, onHalfClose };  // onHalfClose: an EOF may be a half-close
  class WatchWait;

  static asio::awaitable<void> serve(OwnedConnection self);
  void awaitHangUp();
  void onPeerActivity();

  // What a parked connection holds besides its entry (the socket and its
  // place in the loop's list), the flags first: they fit in the entry's padding.
  [[no_unique_address]] metrics::OpenConnection open_;  // counted among the open connections while it lives
  bool carriedOne_ = false;  // a request has been answered
  bool peerGone_ = false;  // the hang-up watch saw the peer go and closed the socket
  bool reportsInputLeft_ = false;  // its reads say what they leave (see asio_adapter.hpp)
  Watch watch_ = Watch::off;
  std::uint8_t watchSerial_ = 0;
  std::uint8_t watchWaits_ = 0;  // waits of the watch still to complete
  bool released_ = false;        // its owner let go while such a wait was pending
  const ConnectionContext& context_;
};

// One wait of the hang-up watch; counted among its connection's while its
// handler lives, whether it runs or is destroyed with its loop.
class Connection::WatchWait {
 public:
  explicit WatchWait(Connection& c) : c_(&c), serial_(c.watchSerial_) { ++c.watchWaits_; }
  WatchWait(WatchWait&& other) noexcept : c_(std::exchange(other.c_, nullptr)), serial_(other.serial_) {}
  WatchWait& operator=(WatchWait&&) = delete;
  ~WatchWait() {
    if (c_ && --c_->watchWaits_ == 0 && c_->released_) delete c_;
  }
  void operator()(error_code ec) const {
    if (!ec && c_->watch_ != Watch::off && c_->watchSerial_ == serial_ && !c_->released_) c_->onPeerActivity();
  }

 private:
  Connection* c_;
  std::uint8_t serial_;
};

void ReleaseConnection::operator()(Connection* connection) const noexcept {
  if (connection->watchWaits_ == 0) {
    delete connection;
    return;
  }
  connection->released_ = true;
  error_code ec;
  connection->socket.close(ec);  // the pending waits end at once
}

class ConnectionRequest final : public Request {
 public:
  ConnectionRequest(Session& session, const RequestParser& parser, RequestTarget target)
      : session_(session), parser_(parser), target_(std::move(target)) {}

  std::string_view method() const override { return parser_.method(); }
  std::string_view target() const override { return parser_.target(); }
  std::string_view path() const override { return target_.path; }
  std::optional<std::string_view> rawQuery() const override {
    if (target_.queryAt == std::string::npos) return std::nullopt;
    return target().substr(target_.queryAt);
  }
  unsigned versionMinor() const override { return parser_.versionMinor(); }
  asio::awaitable<BodyResult> readBody(std::size_t limit) override;
  void watchForHangUp() override;
  bool recordsUpstream() const override;
  void noteUpstream(const UpstreamNote& note) override;

 private:
  Session& session_;
  const RequestParser& parser_;
  RequestTarget target_;
};

// A busy connection: what it needs while it reads and answers requests, and a
// parked one does without. It lives in the frame of one wake-up
// (Connection::serve), and the requests it hands out refer to it.
class Session {
 public:
  enum class Head { ready, closed, refused, more };

  explicit Session(Connection& connection) : connection_(connection) {
    if (context_.accessLog) access_ = std::make_unique<AccessState>();
  }
  ~Session() {
    connection_.stopWatching();
    endInProgress();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new request head: parsed from what is buffered already when it is all
  // there (no coroutine), else read.
  void beginHead();
  Head parseHead();
  asio::awaitable<Head> readHead();
  asio::awaitable<void> refuse();
  // One request in steps, so that one whose handler does not suspend needs no
  // coroutine besides the connection's: startRequest, up to the handler, which
  // the caller awaits; afterHandler; finishBody when the body is unread;
  // replyNow, then sendPending when the socket did not take the reply whole;
  // endRequest, which says what comes next.
  struct Started {
    bool refused = false;          // the target: answer with refuse()
    const Handler* handler = nullptr;  // to await, with request() and writer()
  };
  Started startRequest();
  Request& request() { return *request_; }
  ResponseWriter& writer() { return *writer_; }
  enum class AfterHandler { bodyRead, bodyUnread, peerGone };
  AfterHandler afterHandler();
  enum class Sent { whole, failed, waiting };
  Sent replyNow(bool bodyLeft);
  asio::awaitable<bool> sendPending();
  enum class Next { another, end, linger };  // linger: lingerAndClose, then end
  Next endRequest(bool sent);
  asio::awaitable<bool> finishBody();
  asio::awaitable<void> lingerAndClose();
  asio::awaitable<error_code> readMore(std::size_t size);
  // The read of readMore as the socket's own operation, awaited by the caller
  // without a coroutine frame in between; its result goes to commitRead.
  auto readSome(std::size_t size) {
    expectNoReplyLoan();
    return reader_.readSome(buffer_.prepare(size), kTuple);
  }
  error_code commitRead(std::tuple<error_code, std::size_t> read) {
    const auto [ec, n] = read;
    if (!ec) buffer_.commit(n);
    return ec;
  }
  bool hasInput() const { return buffer_.size() > 0; }
  // The connection's place in one of its loop's deadline lists: waiting in
  // place (until parked), sending a reply its reader does not take, lingering;
  // it is in one of those states at most. Kept here since only a busy
  // connection is in any of them.
  Deadline& deadline() { return deadline_; }

  asio::awaitable<BodyResult> readBody(std::size_t limit);
  void watchForHangUp();
  bool recordsUpstream() const { return access_ != nullptr; }
  void noteUpstream(const UpstreamNote& note) { access_->upstream = note; }

 private:
  void keepForEntry(std::uint64_t bodyBytes);
  void requestDone(int status, bool sent) {
    if (access_) [[unlikely]] writeEntry(status, sent);
  }
  [[gnu::noinline]] void writeEntry(int status, bool sent);
  asio::awaitable<error_code> pumpBody();
  asio::awaitable<bool> sendContinue();
  asio::awaitable<bool> send(std::string_view bytes);
  asio::awaitable<bool> sendReply(ReplyLoan& reply);
  Sent sendNow(ReplyLoan& reply);
  DeadlineList* deadlines(DeadlineList LoopConnections::*list) const {
    return context_.connections ? &(context_.connections->*list) : nullptr;
  }
  void endInProgress() {
    if (inProgress_ && context_.connections) context_.connections->requestEnds();
    inProgress_ = false;
  }
  asio::awaitable<bool> sendRest(std::string_view rest);
  void shed();
  void releaseBuffer();

  Connection& connection_;
  tcp::socket& socket_ = connection_.socket;
  DrainingReader reader_{socket_, connection_.context_.reactor};
  const ConnectionContext& context_ = connection_.context_;
  Deadline deadline_{socket_};
  std::optional<RequestParser> parser_;
  std::optional<ResponseWriter> writer_;
  boost::beast::flat_buffer buffer_;
  error_code headError_;
  std::size_t headConsumed_ = 0;
  std::size_t pendingFrom_ = 0;  // of pending_, what the socket took at once
  bool continueSent_ = false;
  bool bodyBroken_ = false;  // reading the body failed, or it was refused as too large
  std::string pending_;      // a reply the socket did not take at once
  std::optional<ConnectionRequest> request_;
  bool inProgress_ = false;  // counted among the loop's requests in progress
  // Of the request being answered, for endRequest.
  metrics::Clock::time_point started_{};
  bool counted_ = false;
  metrics::Route route_ = metrics::Route::other;
  int status_ = 0;
  bool close_ = false;
  bool bodyLeft_ = false;
  std::unique_ptr<AccessState> access_;  // while the access log is on
};

asio::awaitable<BodyResult> ConnectionRequest::readBody(std::size_t limit) { return session_.readBody(limit); }
void ConnectionRequest::watchForHangUp() { session_.watchForHangUp(); }
bool ConnectionRequest::recordsUpstream() const { return session_.recordsUpstream(); }
void ConnectionRequest::noteUpstream(const UpstreamNote& note) { session_.noteUpstream(note); }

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
  self->carried = self->carriedOne_;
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

void Session::beginHead() {
  // A parser reads one request; the next one's takes over its target's memory.
  std::string target = parser_ ? parser_->releaseTarget() : std::string();
  parser_.emplace(std::move(target));
  headConsumed_ = 0;
  if (access_) parser_->keepRequestId(access_->beginRequest());
}

Session::Head Session::parseHead() {
  if (access_ && buffer_.size() > 0) [[unlikely]] access_->sawBytes(socket_.native_handle());
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t n = parser_->putHead(buffer_.data(), ec);
      buffer_.consume(n);
      headConsumed_ += n;
      if (!ec && parser_->is_header_done()) {
        if (headConsumed_ <= kHeadLimit) return Head::ready;
        ec = beasthttp::error::header_limit;
      }
      if (ec && ec != beasthttp::error::need_more) {
        headError_ = ec;
        return Head::refused;
      }
      if (!ec && n > 0) continue;
    }
    if (headConsumed_ + buffer_.size() >= kHeadLimit) {
      headError_ = beasthttp::error::header_limit;
      return Head::refused;
    }
    return Head::more;
  }
}

asio::awaitable<Session::Head> Session::readHead() {
  for (;;) {
    if (commitRead(co_await readSome(std::max(kHeadReadSize, buffer_.size())))) co_return Head::closed;
    if (const Head head = parseHead(); head != Head::more) co_return head;
  }
}

asio::awaitable<void> Session::refuse() {
  const auto started = metrics::started();
  int status = 400;
  ReplyLoan reply;
  std::string& out = reply.bytes();
  std::size_t bodyBytes = 0;
  if (headError_ == beasthttp::error::header_limit) {
    status = 431;
    constexpr std::string_view text = "431 Request Header Fields Too Large";
    appendRefusal(out, text, text);
    bodyBytes = text.size();
  } else if (parser_->unsupportedTransferEncoding(headError_)) {
    status = 501;
    constexpr std::string_view text = "Unsupported transfer encoding";
    appendRefusal(out, "501 Not Implemented", text);
    bodyBytes = text.size();
  } else {
    std::string text = "400 Bad Request";
    if (!parser_->reason().empty()) text.append(": ").append(parser_->reason());
    appendRefusal(out, text, text);
    bodyBytes = text.size();
  }
  if (access_) keepForEntry(bodyBytes);
  const bool sent = co_await sendReply(reply);
  if (context_.counted) metrics::countRequest(metrics::Route::other, status, started);
  requestDone(status, sent);
  if (sent) co_await lingerAndClose();
}

Session::Started Session::startRequest() {
  started_ = metrics::started();
  const RequestParser& p = *parser_;
  auto target = parseRequestTarget(p.target(), p.method() == "CONNECT");
  if (!target) {
    headError_ = {};
    return {.refused = true};
  }
  continueSent_ = false;
  bodyBroken_ = false;
  // One writer serves the requests of a wake-up, reusing its memory.
  if (writer_) {
    writer_->clear();
  } else {
    writer_.emplace([this](std::string_view text) { context_.diagnostic(text); });
  }
  if (context_.connections) context_.connections->requestBegins();
  inProgress_ = true;
  request_.emplace(*this, p, std::move(*target));
  expectNoReplyLoan();
  return {.handler = context_.router.route(*request_, *writer_)};
}

Session::AfterHandler Session::afterHandler() {
  connection_.stopWatching();
  if (connection_.peerGone_) return AfterHandler::peerGone;
  return parser_->is_done() ? AfterHandler::bodyRead : AfterHandler::bodyUnread;
}

Session::Sent Session::replyNow(bool bodyLeft) {
  const RequestParser& p = *parser_;
  ReplyContext c;
  c.versionMinor = p.versionMinor();
  c.headRequest = p.method() == "HEAD";
  // An HTTP/1.0 message with Transfer-Encoding has faulty framing (RFC 9112,
  // 6.1): whoever reads it as HTTP/1.0 sees no body, so the connection must not
  // carry another request that the two readings would split differently.
  const bool faultyFraming = p.versionMinor() == 0 && p.chunked();
  // A draining relay answers what it was asked and closes, so the caller sends
  // its next request elsewhere.
  c.closeAfter = bodyLeft || faultyFraming || !p.keep_alive() || http::draining();
  c.keepAlive10 = p.versionMinor() == 0 && p.keep_alive();
  c.date = currentDate();
  ReplyLoan reply;
  close_ = appendReply(reply.bytes(), *writer_, c);
  bodyLeft_ = bodyLeft;
  // Taken before sending: a reply that waits for its reader lets go of the
  // writer and the request target.
  status_ = writer_->status();
  if (access_) [[unlikely]] keepForEntry(bodyBytesSent(*writer_, c));
  counted_ = context_.counted && metrics::enabled();
  route_ = counted_ ? metrics::routeOf(request_->path()) : metrics::Route::other;
  return sendNow(reply);
}

Session::Next Session::endRequest(bool sent) {
  if (counted_) metrics::countRequest(route_, status_, started_);
  requestDone(status_, sent);
  endInProgress();
  // A reply that closes the connection with input still arriving lingers.
  if (sent && close_ && (bodyLeft_ || buffer_.size() > 0)) return Next::linger;
  return sent && !close_ ? Next::another : Next::end;
}

// Whether the request body has been read to its end, draining what the handler
// left when that is cheap and safe.
asio::awaitable<bool> Session::finishBody() {
  RequestParser& p = *parser_;
  if (p.is_done()) co_return true;
  if (bodyBroken_) co_return false;
  // A client waiting for "100 Continue" may never send the body, or send it late.
  if (p.expectContinue() && p.versionMinor() >= 1 && !continueSent_) co_return false;
  if (const auto left = p.content_length_remaining(); left && *left > kDrainLimit) co_return false;
  p.setSink(nullptr, kDrainLimit);
  co_return !co_await pumpBody();
}

asio::awaitable<BodyResult> Session::readBody(std::size_t limit) {
  BodyResult result;
  RequestParser& p = *parser_;
  if (p.is_done() || bodyBroken_) co_return result;
  if (const auto length = p.content_length(); length && *length > limit) {
    result.tooLarge = true;
    bodyBroken_ = true;
    co_return result;
  }
  if (!co_await sendContinue()) {
    result.error = boost::asio::error::broken_pipe;
    bodyBroken_ = true;
    co_return result;
  }
  p.setSink(&result.bytes, limit);
  const error_code ec = co_await pumpBody();
  if (p.overLimit()) {
    result.tooLarge = true;
    result.bytes.clear();
  } else if (ec) {
    result.error = ec;
  }
  co_return result;
}

// Runs the parser over the body until its end, reading as needed.
asio::awaitable<error_code> Session::pumpBody() {
  RequestParser& p = *parser_;
  p.eager(true);
  while (!p.is_done()) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t n = p.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec && ec != beasthttp::error::need_more) {
        bodyBroken_ = true;
        co_return ec;
      }
      if (!ec && n > 0) continue;
    }
    // The parser takes a chunk's size line, and the trailer section, only once
    // it is whole in the buffer: without this bound a line that never ends
    // would grow the buffer without limit.
    if (buffer_.size() >= kHeadLimit) {
      bodyBroken_ = true;
      co_return beasthttp::error::header_limit;
    }
    if (const error_code ec = co_await readMore(kBodyReadSize)) {
      bodyBroken_ = true;
      co_return ec;
    }
  }
  co_return error_code{};
}

asio::awaitable<bool> Session::sendContinue() {
  const RequestParser& p = *parser_;
  if (!p.expectContinue() || p.versionMinor() < 1 || continueSent_) co_return true;
  continueSent_ = true;
  co_return co_await send("HTTP/1.1 100 Continue\r\n\r\n");
}

asio::awaitable<error_code> Session::readMore(std::size_t size) {
  co_return commitRead(co_await readSome(size));
}

// `bytes` outlives the wait for the socket (a literal).
asio::awaitable<bool> Session::send(std::string_view bytes) {
  error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && n == bytes.size()) co_return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  co_return co_await sendRest(bytes.substr(ec ? 0 : n));
}

// Sends the reply composed in the thread's reply buffer, ending the loan before
// any wait. When the socket does not take it at once, the session takes that
// buffer's memory over (others use the buffer while we wait) and lets go of
// everything else the request grew, so a reader that is slow holds one copy of
// its reply, no more; sendPending then writes the rest.
Session::Sent Session::sendNow(ReplyLoan& reply) {
  const std::string& out = reply.bytes();
  error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(out), ec);
  const bool blocked = ec == asio::error::would_block || ec == asio::error::try_again;
  if ((!ec && n == out.size()) || (ec && !blocked)) {
    reply.end();
    return ec ? Sent::failed : Sent::whole;
  }
  reply.handOver(pending_);
  pendingFrom_ = ec ? 0 : n;
  shed();
  return Sent::waiting;
}

asio::awaitable<bool> Session::sendPending() {
  const bool sent = co_await sendRest(std::string_view(pending_).substr(pendingFrom_));
  std::string().swap(pending_);
  co_return sent;
}

asio::awaitable<bool> Session::sendReply(ReplyLoan& reply) {
  const Sent result = sendNow(reply);
  if (result != Sent::waiting) co_return result == Sent::whole;
  co_return co_await sendPending();
}

// Writes `rest` as the reader takes it, closing the connection when it has
// taken nothing for the send timeout.
asio::awaitable<bool> Session::sendRest(std::string_view rest) {
  expectNoReplyLoan();
  const Listed listed(deadline_, deadlines(&LoopConnections::sending));
  while (!rest.empty()) {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(rest.data(), rest.size()), kTuple);
    if (ec) {
      // A reader that stopped reading gets a reset: what the socket still
      // holds for it is dropped at once, not sent on for minutes. The socket
      // is closed here: Asio turns a linger off again when its destructor
      // closes one, which would send the rest and a FIN after it.
      if (deadline_.expired()) {
        error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
      }
      co_return false;
    }
    rest.remove_prefix(n);
    listed.renew();
  }
  co_return true;
}

// The writer and the request head are done with once their reply is composed.
void Session::shed() {
  writer_.reset();
  request_.reset();
  if (parser_) (void)parser_->releaseTarget();
  if (buffer_.size() == 0) releaseBuffer();
}

// Reads and drops what the peer still sends after the reply, so that it sees
// the reply instead of a reset, until it closes its side too, for the loop's
// lingering time at most; a drain ends it once no request is in progress.
asio::awaitable<void> Session::lingerAndClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  std::size_t discarded = buffer_.size();
  releaseBuffer();
  const Listed listed(deadline_, deadlines(&LoopConnections::lingering));
  const LingerCount counted(context_.connections);
  // Waiting holds no buffer, like an idle connection.
  while (!ec && discarded < kLingerLimit) {
    expectNoReplyLoan();
    std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (!ec) ec = co_await readMore(kBodyReadSize);
    discarded += buffer_.size();
    releaseBuffer();
  }
  socket_.close(ec);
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

// What the entry of the request needs and the reply's sending may free.
[[gnu::noinline]] void Session::keepForEntry(std::uint64_t bodyBytes) {
  access_->path.assign(accessPath(parser_->target()));
  access_->bytes = bodyBytes;
}

// The request's reply has been written, whole (`sent`) or not: its entry, when
// the access log is on. A reply that failed midway shows no body bytes.
void Session::writeEntry(int status, bool sent) {
  AccessState& a = *access_;
  logRequest({.method = parser_->method(),
              .path = a.path,
              .status = status,
              .bytes = sent ? a.bytes : 0,
              .start = a.start,
              .end = AccessClock::now(),
              .remote = a.remote,
              .requestId = a.requestId,
              .upstream = a.upstream ? &*a.upstream : nullptr},
             logging::logger());
}

void Session::releaseBuffer() {
  buffer_.clear();
  buffer_.shrink_to_fit();
}

std::string Connection::peer() const {
  error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  asio::ip::address address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  const std::string host = address.to_string();
  const std::string port = std::to_string(ep.port());
  return address.is_v6() ? concat({"[", host, "]:", port}) : concat({host, ":", port});
}

}  // namespace

void serveConnection(tcp::socket socket, const ConnectionContext& context) {
  Connection::awaitInput(OwnedConnection(new Connection(std::move(socket), context, false)));
}

void serveAcceptedConnection(tcp::socket socket, const ConnectionContext& context) {
  Connection::awaitInput(OwnedConnection(new Connection(std::move(socket), context, true)), true);
}

}  // namespace http

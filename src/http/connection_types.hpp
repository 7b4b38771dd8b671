// What serving one connection is made of, shared by the files of its steps:
// the connection itself (connection.cpp: accept, park, wake, the hang-up
// watch, close), the session of a busy one and the request it hands out
// (connection_read.cpp: the head, the route, the body; connection_reply.cpp:
// the reply, its sending, the lingering close). Used by those files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/access_log.hpp"
#include "http/asio_adapter.hpp"
#include "http/connection.hpp"
#include "http/deadline_list.hpp"
#include "http/loop_connections.hpp"
#include "http/reply_buffer.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "metrics/counters.hpp"

namespace http::connection {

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

class Session;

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

  std::string peer();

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

// A busy connection: what it needs while it reads and answers requests, and a
// parked one does without. It lives in the frame of one wake-up
// (Connection::serve), and is what a handler sees of the request it answers.
class Session final : public Request {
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
  Request& request() { return *this; }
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
  // Whether the buffer holds more than empty lines, which it drops: the next
  // request has begun.
  bool hasInput() {
    (void)skipEmptyLines();
    return buffer_.size() > 0;
  }
  // Whether the socket holds input not read yet.
  bool inputUnread() const {
    error_code ec;
    return socket_.available(ec) > 0;
  }
  // The connection's place in one of its loop's deadline lists: waiting in
  // place (until parked), sending a reply its reader does not take, lingering;
  // it is in one of those states at most. Kept here since only a busy
  // connection is in any of them.
  Deadline& deadline() { return deadline_; }

  // The request being answered, between startRequest and the composing of its reply.
  std::string_view method() const override { return parser_->method(); }
  std::string_view target() const override { return parser_->target(); }
  std::string_view path() const override { return target_->path; }
  std::optional<std::string_view> rawQuery() const override {
    if (target_->queryAt == std::string::npos) return std::nullopt;
    return target().substr(target_->queryAt);
  }
  unsigned versionMinor() const override { return parser_->versionMinor(); }
  asio::awaitable<BodyResult> readBody(std::size_t limit) override;
  void watchForHangUp() override;
  bool recordsUpstream() const override { return access_ != nullptr; }
  void noteUpstream(const UpstreamNote& note) override { access_->upstream = note; }

 private:
  bool skipEmptyLines();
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
  bool lineBegun_ = false;  // of the request head being read: past any empty lines before it
  std::size_t pendingFrom_ = 0;  // of pending_, what the socket took at once
  bool continueSent_ = false;
  bool bodyBroken_ = false;  // reading the body failed, or it was refused as too large
  std::string pending_;      // a reply the socket did not take at once
  std::optional<RequestTarget> target_;  // of the request being answered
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

}  // namespace http::connection

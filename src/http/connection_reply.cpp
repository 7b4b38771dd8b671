// A busy connection's replies: the refusal of a request it cannot read, the
// reply of a handler, their sending, and the lingering close after a reply
// that ends the connection.
#include <ctime>
#include <string>
#include <tuple>

#include <boost/asio/buffer.hpp>

#include "http/connection_types.hpp"
#include "http/drain_state.hpp"
#include "http/wire.hpp"
#include "logging/logger.hpp"

namespace http::connection {
namespace {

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

}  // namespace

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
  route_ = counted_ ? metrics::routeOf(path()) : metrics::Route::other;
  return sendNow(reply);
}

Session::Next Session::endRequest(bool sent) {
  if (counted_) metrics::countRequest(route_, status_, started_);
  requestDone(status_, sent);
  endInProgress();
  // A reply that closes the connection with input still arriving lingers: in
  // the buffer, or still in the socket (it came while the reply was sent),
  // where a close would reset the connection and drop what the socket still
  // held of the reply.
  if (sent && close_ && (bodyLeft_ || buffer_.size() > 0 || inputUnread())) return Next::linger;
  return sent && !close_ ? Next::another : Next::end;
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
  target_.reset();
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

}  // namespace http::connection

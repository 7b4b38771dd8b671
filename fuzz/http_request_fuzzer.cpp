// The request head and body as the server reads them: the input is what a
// client sends on one connection. It goes through http::serveConnection, the
// server's own connection code, over one end of a local socket pair, in pieces
// as a network would deliver them, with a route table whose handlers read
// bodies (the token intake among them) and write short and long replies.
// Whatever comes back must read as a sequence of well-framed HTTP/1.x
// responses, and a first request to /echo that Beast's own message parser reads
// whole must come back as its body.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "check.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"
#include "logging/logger.hpp"
#include "relay/token_intake.hpp"

namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> echoHandler(http::Request& r, http::ResponseWriter& w) {
  const http::BodyResult body = co_await r.readBody(64 * 1024);
  w.header().set("X-Path", r.path());  // decoded, so CR, LF and NUL can reach a header
  if (body.tooLarge) {
    w.writeHeader(413);
    co_return;
  }
  w.write(body.bytes);
}

asio::awaitable<void> longReplyHandler(http::Request& r, http::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain");
  w.write(std::string(3000, 'a'));
  w.write(r.target());
  co_return;
}

asio::awaitable<void> tokenIntakeHandler(http::Request& r, http::ResponseWriter& w) {
  const auto params = co_await relay::gatherTokenParams(r, w);
  if (params) w.write(params->clientId + params->grantType);
}

const http::Router& router() {
  static const http::Router table = [] {
    http::Router t;
    t.handle("/healthcheck", http::healthcheckHandler);
    t.handle("/echo", echoHandler);
    t.handle("/long", longReplyHandler);
    t.handle("/token", tokenIntakeHandler);
    return t;
  }();
  return table;
}

// Where the input is cut into separate writes, so that heads, chunk lines and
// bodies also arrive in pieces: a quarter of the inputs go in one write, the rest
// in pieces of 1 to 512 bytes. The cuts follow from the input's bytes alone, so a
// finding replays the same way.
std::vector<std::string_view> pieces(std::string_view bytes) {
  std::uint64_t state = 14695981039346656037ull;  // FNV-1a of the input seeds the cuts
  for (const char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  if (next() % 4 == 0) return {bytes};
  std::vector<std::string_view> out;
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1 + next() % 512);
    out.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

// Writes each piece, then lets the server run until it has read what is there
// (or a few rounds have passed: it may not be reading at that moment).
asio::awaitable<void> send(tcp::socket& s, int serverFd, std::string_view bytes) {
  for (const std::string_view piece : pieces(bytes)) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece.data(), piece.size()), kTuple);
    if (ec) break;
    for (int round = 0; round < 32; ++round) {
      int unread = 0;
      if (ioctl(serverFd, FIONREAD, &unread) != 0 || unread == 0) break;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> receive(tcp::socket& s, std::string& out) {
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
    out.append(chunk, n);
    if (ec) co_return;
  }
}

// Header values may carry other control bytes a handler put there; only CR, LF
// and NUL must never reach the wire raw, so the rest are masked before parsing.
std::string maskControlBytes(std::string_view wire) {
  std::string out(wire);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\r' && b != '\n' && b != '\t' && b != 0) || b == 0x7F) c = '?';
  }
  return out;
}

struct Reply {
  std::size_t taken = 0;  // bytes of the wire it took
  unsigned status = 0;
  std::string body;
};

// Reads one response from the start of `wire`; nothing when it is malformed.
std::optional<Reply> readResponse(std::string_view wire, bool headRequest) {
  beasthttp::response_parser<beasthttp::string_body> p;
  p.header_limit(8 * 1024 * 1024);
  p.body_limit(64 * 1024 * 1024);
  p.eager(true);
  if (headRequest) p.skip(true);
  std::size_t taken = 0;
  boost::system::error_code ec;
  while (!p.is_done()) {
    const std::size_t n = p.put(asio::buffer(wire.data() + taken, wire.size() - taken), ec);
    taken += n;
    if (ec && ec != beasthttp::error::need_more) return std::nullopt;
    if (n > 0) continue;
    // Nothing more to read: only a body delimited by the close may end here.
    if (taken != wire.size() || !p.is_header_done() || p.content_length() || p.chunked()) return std::nullopt;
    p.put_eof(ec);
    if (ec) return std::nullopt;
    break;
  }
  return Reply{taken, p.get().result_int(), std::move(p.get().body())};
}

// The body the echo route must send back for the first request: when Beast's
// own message parser reads that request whole, it goes to /echo with a method
// whose reply has a body, and the server has no reason to refuse it.
std::optional<std::string> expectedEcho(std::string_view request) {
  beasthttp::request_parser<beasthttp::string_body> p;
  p.header_limit(8 * 1024 * 1024);
  p.body_limit(8 * 1024 * 1024);
  p.eager(true);
  boost::system::error_code ec;
  std::size_t taken = 0;
  while (!p.is_done()) {
    const std::size_t n = p.put(asio::buffer(request.data() + taken, request.size() - taken), ec);
    taken += n;
    if ((ec && ec != beasthttp::error::need_more) || n == 0) return std::nullopt;
  }
  const auto& m = p.get();
  const std::string_view target(m.target().data(), m.target().size());
  if (target != "/echo" && !target.starts_with("/echo?")) return std::nullopt;
  if (m.method() == beasthttp::verb::head || m.method() == beasthttp::verb::connect) return std::nullopt;
  const std::size_t hosts = m.count(beasthttp::field::host);
  if (hosts > 1 || (m.version() >= 11 && hosts == 0)) return std::nullopt;
  if (const auto coding = m.find(beasthttp::field::transfer_encoding); coding != m.end()) {
    std::string_view v(coding->value().data(), coding->value().size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!boost::beast::iequals(v, "chunked")) return std::nullopt;
  }
  return m.body();
}

void checkReplies(std::string_view request, std::string_view wire) {
  const std::string masked = maskControlBytes(wire);
  std::string_view rest = masked;
  // A HEAD request's reply has no body, so which replies answer which requests
  // must be known: only the first is read when any request might be one.
  const bool anyHead = request.find("HEAD") != std::string_view::npos;
  const bool firstIsHead = request.starts_with("HEAD ");
  std::optional<Reply> firstFinal;
  while (!rest.empty()) {
    auto reply = readResponse(rest, firstIsHead);
    FUZZ_CHECK(reply.has_value());
    rest.remove_prefix(reply->taken);
    if (reply->status < 200) continue;  // 100 Continue
    if (!firstFinal) firstFinal = std::move(reply);
    if (anyHead) break;
  }
  if (const auto echo = expectedEcho(request)) {
    FUZZ_CHECK(firstFinal.has_value());
    FUZZ_CHECK(firstFinal->status == 200);
    FUZZ_CHECK(firstFinal->body == maskControlBytes(*echo));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Logger& log = logging::logger();
  log.setOutput(open("/dev/null", O_WRONLY | O_CLOEXEC));
  log.setLayout(logging::Layout::configured);
  log.setLevel(logging::Level::debug);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  io.restart();
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  tcp::socket serverSide(io), clientSide(io);
  serverSide.assign(tcp::v6(), fds[0]);
  clientSide.assign(tcp::v6(), fds[1]);

  const http::DiagnosticSink diagnostic = [](std::string_view) {};
  const std::string_view request = fuzz::text(data, size);
  std::string replies;
  // With the access log on, so that each request's entry (its X-Request-Id
  // and path taken from the head) is composed too. Outlives the connection.
  const http::ConnectionContext context{.router = router(), .diagnostic = diagnostic, .accessLog = true};
  http::serveConnection(std::move(serverSide), context);
  asio::co_spawn(io, send(clientSide, fds[0], request), asio::detached);
  asio::co_spawn(io, receive(clientSide, replies), asio::detached);
  io.run();

  checkReplies(request, replies);
  return 0;
}

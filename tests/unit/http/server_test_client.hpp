// A blocking loopback client for the in-process server tests: raw bytes out,
// replies parsed by their framing, every read bounded by a timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testclient {

struct Reply {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the bytes as received

  // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 204 No Content" gives 204. Without
  // digits there std::stoi throws.
  int status() const { return std::stoi(statusLine.substr(9, 3)); }
  // Ignores case and returns a copy of the first match; later duplicates are seen only in headers
  // or raw.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return std::nullopt;
  }
  // The raw reply with the Date value replaced by "<date>", for exact comparisons.
  std::string rawWithoutDate() const {
    std::string out = raw;
    const std::size_t at = out.find("\r\nDate: ");
    if (at == std::string::npos) return out;
    // The match itself begins with a line end, so the search starts two characters on; from `at`
    // it would find that same one again. The value begins at at + 8, the length of "\r\nDate: ".
    const std::size_t end = out.find("\r\n", at + 2);
    return out.replace(at + 8, end - at - 8, "<date>");
  }
};

class Client {
 public:
  // With `connectNow` false the socket exists but connects only in connect().
  explicit Client(std::uint16_t port, const std::string& host = "127.0.0.1", bool connectNow = true,
                  int timeoutSeconds = 10) {
    // Both pointers view the same zeroed storage. The host must be a numeric address, tried as
    // IPv4 and then as IPv6; no name is looked up.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    }
    fd_ = ::socket(a.ss_family, SOCK_STREAM, 0);
    // Set before connecting, since Linux applies the send timeout to connect() too.
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connectNow) connect();
  }

  bool connect() {
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
    return connected_;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Before connect(): a small one keeps the reply a test does not read in the server.
  void setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  // Takes up to `n` bytes of what arrives, kept for read(); false when the connection ended.
  bool take(std::size_t n) {
    const std::size_t had = buffer_.size();
    buffer_.resize(had + n);
    // Receives straight into the grown tail. With 10 bytes held, n = 100 and 30 received, the size
    // goes 10, 110, 40. An error or timeout gives -1, which max turns into 0, so the buffer is as
    // before.
    const ssize_t got = ::recv(fd_, buffer_.data() + had, n, 0);
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return got > 0;
  }
  void finishSending() { ::shutdown(fd_, SHUT_WR); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may accept just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a
      // write to a closed connection into an error instead of a SIGPIPE that would end the test
      // process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One reply; nothing when the connection ended or timed out before it was whole.
  std::optional<Reply> read(bool headRequest = false) {
    Reply r;
    const std::size_t start = consumed_;
    auto line = readLine();
    if (!line) return std::nullopt;
    r.statusLine = *line;
    for (;;) {
      line = readLine();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      const std::size_t colon = line->find(':');
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line->substr(0, colon), value);
    }
    const int status = r.status();
    const auto te = r.header("Transfer-Encoding");
    const auto cl = r.header("Content-Length");
    // These replies have no body whatever their headers announce, and waiting for one would last
    // until the timeout. The reply does not show that the request was HEAD, so the caller must say
    // so.
    if (headRequest || status == 204 || status == 304 || status / 100 == 1) {
    } else if (te && *te == "chunked") {
      for (;;) {
        line = readLine();
        if (!line) return std::nullopt;
        // Chunk sizes are hexadecimal: "1a" means 26 bytes. std::stoul stops at the first other
        // character, so an extension after ";" is passed over.
        const std::size_t size = std::stoul(*line, nullptr, 16);
        if (size == 0) {
          if (!readLine()) return std::nullopt;
          break;
        }
        auto data = readExactly(size);
        if (!data || !readLine()) return std::nullopt;
        r.body += *data;
      }
    } else if (cl) {
      auto data = readExactly(std::stoul(*cl));
      if (!data) return std::nullopt;
      r.body = *data;
    } else {
      r.body = readToEnd();
    }
    // raw keeps the chunk sizes and line ends, while body holds the joined data.
    r.raw = buffer_.substr(start, consumed_ - start);
    return r;
  }

  // Whether the server closed the connection: EOF (or a reset) before any byte.
  bool closedByServer() {
    if (consumed_ < buffer_.size()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) {
      buffer_.push_back(c);
      return false;
    }
    // A timeout is negative too, but with another errno, so a silent connection counts as open.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  std::string readToEnd() {
    while (fill()) {
    }
    std::string rest = buffer_.substr(consumed_);
    consumed_ = buffer_.size();
    return rest;
  }

  // Waits, reading nothing, until the server has ended the connection (a reset,
  // or its close reached this end), for at most `limit`; whether it had.
  bool endedWithoutReading(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      tcp_info info{};
      socklen_t size = sizeof info;
      if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state != TCP_ESTABLISHED)
        return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Whether a read ended at a reset of the connection rather than at its end.
  bool wasReset() const { return reset_; }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> readLine() {
    for (;;) {
      // Searching again from consumed_ finds a line end whose two characters came in separate
      // reads.
      const std::size_t end = buffer_.find("\r\n", consumed_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(consumed_, end - consumed_);
        consumed_ = end + 2;
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> readExactly(std::size_t n) {
    while (buffer_.size() - consumed_ < n)
      if (!fill()) return std::nullopt;
    std::string data = buffer_.substr(consumed_, n);
    consumed_ += n;
    return data;
  }

  sockaddr_storage a{};
  socklen_t length = 0;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool reset_ = false;
};

}  // namespace testclient

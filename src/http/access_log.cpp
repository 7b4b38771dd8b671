/*
 * Turns one answered request into a log entry whose fields are views over text formatted on the
 * stack, so composing them here needs no heap allocation. logRequest gathers the numbers,
 * durations and request id in small buffer-holding objects that must outlive the logging call.
 * AccessState::sawBytes supplies the start time and peer text that such a record can carry. The
 * state shared between threads is one atomic counter, which gives each thread its own range of
 * request ids.
 */
#include "http/access_log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>

#include "logging/logger.hpp"
#include "text/hex.hpp"

namespace http {
namespace {

using logging::FieldView;

constexpr std::size_t kRequestIdLimit = 64;

bool isRequestIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A decimal number's text, in place.
class Number {
 public:
  // Twenty digits hold the largest 64-bit value, so the conversion cannot run out of room. The
  // view points into this object and is valid only while it lives.
  explicit Number(std::uint64_t value) : size_(std::to_chars(text_, text_ + sizeof text_, value).ptr - text_) {}
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[24];
  std::size_t size_;
};

// Seconds with six decimals: "0.000123".
class Seconds {
 public:
  // Cuts to whole microseconds, and a negative duration becomes zero. For example, 1,500,042,900
  // ns gives 1500042 microseconds, written as "1.500042".
  explicit Seconds(std::chrono::nanoseconds duration) {
    const auto micros = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count()));
    char* p = std::to_chars(text_, text_ + 24, micros / 1'000'000).ptr;
    *p++ = '.';
    std::uint64_t fraction = micros % 1'000'000;
    // Filling from the right keeps leading zeros: a fraction of 123 becomes "000123".
    for (int i = 5; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    size_ = static_cast<std::size_t>(p + 6 - text_);
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[32];
  std::size_t size_;
};

// An identifier no other request of the process has: 16 hexadecimal digits,
// the calling thread's number among those that made one (the first 4) and its
// count of them (the other 12). The 65,536th thread and the 2^48th request of a
// thread would repeat one; neither happens.
class MadeRequestId {
 public:
  MadeRequestId() {
    static std::atomic<std::uint64_t> threads{0};
    // Relaxed order is enough, since only the uniqueness of the number matters. The first thread's
    // first id is 0000000000000001, the second thread's is 0001000000000001.
    thread_local const std::uint64_t thread = threads.fetch_add(1, std::memory_order_relaxed) << 48;
    thread_local std::uint64_t count = 0;
    std::uint64_t value = thread | (++count & 0xFFFF'FFFF'FFFF);
    for (int i = 15; i >= 0; --i, value >>= 4) text_[i] = text::lowerHexDigit(static_cast<unsigned>(value & 0xF));
  }
  std::string_view view() const { return {text_, sizeof text_}; }

 private:
  char text_[16];
};

}  // namespace

std::string_view accessPath(std::string_view target) { return target.substr(0, target.find('?')); }

bool keptRequestId(std::string_view value) {
  if (value.empty() || value.size() > kRequestIdLimit) return false;
  for (const char c : value)
    if (!isRequestIdChar(c)) return false;
  return true;
}

std::string peerText(int socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  char host[INET6_ADDRSTRLEN];
  std::uint16_t port = 0;
  bool bracketed = false;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = ntohs(v6.sin6_port);
    // The last four of the sixteen bytes hold the IPv4 address, which is written without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
      bracketed = true;
    }
  } else {
    return {};
  }
  std::string text;
  if (bracketed) text += '[';
  text += host;
  if (bracketed) text += ']';
  text += ':';
  text += Number(port).view();
  return text;
}

// A zero start marks a request with no bytes seen yet, so later reads leave the time alone.
// beginRequest resets it but not `remote`, so a peer once found is not looked up again.
void AccessState::sawBytes(int socket) {
  if (start != AccessClock::time_point{}) return;
  start = AccessClock::now();
  if (remote.empty()) remote = peerText(socket);
}

void logRequest(const RequestRecord& r, logging::Logger& log) {
  // Returning first spares the formatting and leaves the thread's id count untouched.
  if (!log.enabled(logging::Level::info)) return;
  const Number status(static_cast<std::uint64_t>(r.status < 0 ? 0 : r.status));
  const Number bytes(r.bytes);
  const Seconds duration(r.end - r.start);
  const MadeRequestId made;
  const std::string_view requestId = r.requestId.empty() ? made.view() : r.requestId;
  // In ascending order of name, as every layout writes them.
  FieldView fields[9] = {
      {"bytes", bytes.view()}, {"duration", duration.view()}, {"method", r.method},          {"path", r.path},
      {"remote", r.remote},    {"request_id", requestId},     {"status", status.view()},
  };
  std::size_t count = 7;
  // Declared outside the block below because the fields view their buffers until the entry is
  // logged.
  std::optional<Number> upstreamStatus;
  std::optional<Seconds> upstreamDuration;
  if (r.upstream) {
    const std::string_view name = metrics::outcomeName(r.upstream->outcome);
    // An outcome without a name is shown by its numeric upstream status instead.
    if (name.empty()) upstreamStatus.emplace(static_cast<std::uint64_t>(r.upstream->status));
    upstreamDuration.emplace(r.upstream->duration);
    // Both names sort after "status", so appending keeps the order; the count ends at 7 or 9.
    fields[count++] = {"upstream", name.empty() ? upstreamStatus->view() : name};
    fields[count++] = {"upstream_duration", upstreamDuration->view()};
  }
  log.logWithFieldViews(logging::Level::info, std::span<const FieldView>(fields, count), "request");
}

}  // namespace http

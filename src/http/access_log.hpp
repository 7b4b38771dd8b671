// The access log: with it on, one info entry, "request", after each reply of
// the main port, telling what was asked and how it was answered. The path is
// cut at its "?" and nothing of a body is kept, so no query value, and no
// secret, reaches the entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace logging {
class Logger;
}

namespace http {

using AccessClock = std::chrono::steady_clock;

// One answered request, as its entry shows it.
struct RequestRecord {
  std::string_view method{};
  std::string_view path{};  // the request target as received, up to its first "?"
  int status = 0;
  std::uint64_t bytes = 0;        // body bytes sent
  AccessClock::time_point start{};  // the request's first byte read
  AccessClock::time_point end{};    // its reply's last byte written
  std::string_view remote{};        // the peer's address and port
  std::string_view requestId{};     // the caller's X-Request-Id; empty: one is made
  const UpstreamNote* upstream = nullptr;  // the exchange made for it, if any
};

// Writes the entry of `record`, at level info, through `log`.
void logRequest(const RequestRecord& record, logging::Logger& log);

// The part of a request target the entry shows: all before its first "?".
std::string_view accessPath(std::string_view target);

// Whether an X-Request-Id value is taken as it is: 1 to 64 characters, each an
// ASCII letter, a digit, ".", "_" or "-". Any other is replaced by one the
// relay makes.
bool keptRequestId(std::string_view value);

// The peer of a connected socket as "192.0.2.1:port" or "[2001:db8::1]:port"
// (an IPv4-mapped address as IPv4); empty when the socket has none.
std::string peerText(int socket);

// What a busy connection keeps for the entry of the request it reads and
// answers; made only while the access log is on.
struct AccessState {
  // A new request: forgets the last one's, and gives where its parser puts
  // the X-Request-Id it finds.
  std::string* beginRequest() {
    start = {};
    upstream.reset();
    requestId.clear();
    return &requestId;
  }
  // Some of the request has been read from `socket`: its first byte, the first time.
  void sawBytes(int socket);

  AccessClock::time_point start{};
  std::string requestId;
  std::string path;  // kept when the reply is composed, which may free the target
  std::uint64_t bytes = 0;
  std::optional<UpstreamNote> upstream;
  std::string remote;  // of the connection, looked up at the request's first bytes
};

}  // namespace http

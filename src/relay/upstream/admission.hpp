// Which exchange goes on which connection to one origin, and when a connection
// opens: the pool's decisions, apart from any socket.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace relay {

enum class Protocol : std::uint8_t { unknown, http1, http2 };

struct AdmissionAction {
  enum Kind : std::uint8_t {
    send,  // put `exchange` on `connection`
    open,  // open `connection`
    fail,  // `exchange` fails with the cause `connection` failed with
  };
  Kind kind;
  std::uint64_t exchange = 0;
  std::uint64_t connection = 0;
  friend bool operator==(const AdmissionAction&, const AdmissionAction&) = default;
};

// Exchanges wait in order. While the origin's protocol is not known, one
// connection opens and the others wait for it to tell. Over HTTP/1.1 a
// connection carries one exchange at a time and one opens per exchange
// waiting beyond those opening; over HTTP/2 it carries up to its stream limit
// and only what the waiting exchanges need beyond the streams opening is
// opened. Connections never pass `maxConnections`. A connection that failed
// to open takes with it the exchanges it was opened for; one that is draining
// (GOAWAY, a refused stream, an end of reuse) takes nothing new. One that
// could not open for a shortage of the process's own (no descriptor free)
// takes nothing with it: its exchanges keep waiting, and nothing opens until
// the caller says to try again.
class Admission {
 public:
  explicit Admission(long maxConnections) : max_(maxConnections < 1 ? 1 : maxConnections) {}

  void enqueue(std::uint64_t exchange) { queue_.push_back(exchange); }
  // An exchange refused unprocessed goes again before the others.
  void putBack(std::uint64_t exchange) { queue_.push_front(exchange); }
  // An exchange's limit passed: true when it was still waiting, and is gone now.
  bool withdraw(std::uint64_t exchange);

  void ready(std::uint64_t connection, Protocol protocol, long streams);
  void streamLimit(std::uint64_t connection, long streams);
  void finished(std::uint64_t connection);  // one exchange on it ended
  void draining(std::uint64_t connection);
  // Gone: closed, or failed to open (`failed`).
  void closed(std::uint64_t connection, bool failed = false);
  // Could not open for want of a descriptor: gone, and opening is held.
  void shortage(std::uint64_t connection);
  // Opening may be tried again.
  void retry() { held_ = false; }

  // What to do now; applied by the caller before the next event (the list is
  // the admission's own, reused).
  const std::vector<AdmissionAction>& next();

  // Whether the connection carries nothing and takes new exchanges: idle.
  bool idle(std::uint64_t connection) const;

 private:
  enum class State : std::uint8_t { opening, ready, draining };
  struct Connection {
    State state = State::opening;
    long active = 0;
    long limit = 1;
  };
  long capacityOfOne() const;

  const long max_;
  Protocol protocol_ = Protocol::unknown;
  bool held_ = false;  // opening waits for `retry`
  long streams_ = 100;  // the origin's stream limit as last told over HTTP/2
  std::deque<std::uint64_t> queue_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t nextConnection_ = 1;
  // Connections that failed to open, and how many exchanges each takes with it.
  std::vector<std::pair<std::uint64_t, long>> failed_;
  std::vector<AdmissionAction> actions_;
};

}  // namespace relay

// The registry of one event loop's connections: how many are open, how many
// requests are being answered and how many connections linger, as a drain
// sees them; which are parked (a bare wait for input, owned by that wait), so
// that a drain can close them, those that have sent nothing yet once its
// window for a first request is over; and the deadline lists their sweeps go
// over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "http/deadline_list.hpp"

namespace http {

// One parked connection's place in its loop's list, with its socket: a
// connection is built on this, so that a parked one holds no reference to
// either.
struct ParkedEntry : boost::intrusive::list_base_hook<> {
  explicit ParkedEntry(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  // What it waits for, as a drain sees it: a first request, or one once the
  // drain's window for it has begun; or a next one (it is idle).
  enum class Waits : std::uint8_t { firstRequest, firstRequestInWindow, nextRequest };
  Waits waits = Waits::firstRequest;
};

// How each deadline list of a loop is swept.
struct LoopSweeps {
  Sweeps waiting;    // idle in place: parked once due
  Sweeps sending;    // a reply whose reader takes nothing: closed once due
  Sweeps lingering;  // a close that waits for the peer to stop sending
};

class LoopConnections {
 public:
  LoopConnections(boost::asio::io_context& loop, const LoopSweeps& sweeps)
      : waiting(loop, sweeps.waiting),
        sending(loop, sweeps.sending),
        lingering(loop, sweeps.lingering),
        firstRequests_(loop) {}

  // The deadlines of the loop's connections; on the loop's thread only.
  DeadlineList waiting;
  DeadlineList sending;
  DeadlineList lingering;

  // A connection is opened on whichever thread accepts it and closed on its loop's.
  void opened() noexcept { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }

  // Requests between a complete head and their sent reply, and those served
  // so far. Counted on the loop's thread only (a plain store, no atomic
  // read-modify-write per request) and read on any.
  void requestBegins() noexcept { bump(inProgress_, 1); }
  void requestEnds() noexcept {
    bump(inProgress_, -1);
    bump(served_, 1);
  }
  std::size_t requestsInProgress() const noexcept { return inProgress_.load(std::memory_order_relaxed); }
  std::size_t requestsServed() const noexcept { return served_.load(std::memory_order_relaxed); }
  // Connections whose reply has closed them, waiting for the peer to stop
  // sending; on the loop's thread too.
  void lingerBegins() noexcept { bump(lingering_, 1); }
  void lingerEnds() noexcept { bump(lingering_, -1); }
  std::size_t lingeringCount() const noexcept { return lingering_.load(std::memory_order_relaxed); }

  // Lists `entry` and starts its wait under the lock, so that a drain on the
  // loop's thread sees the wait it must end even when another thread parks.
  template <class StartWait>
  void park(ParkedEntry& entry, StartWait&& startWait) {
    std::lock_guard lock(mutex_);
    parked_.push_back(entry);
    startWait();
  }
  void unpark(ParkedEntry& entry);

  // Ends the waits of all parked connections, or of those that have answered
  // a request and of those whose window for a first request began at the
  // last call, beginning it for the others; their connections close. On the
  // loop's thread.
  void closeParked(bool all);
  // A drain's part on this loop: closes the parked connections that have
  // answered a request now, and the others once `firstRequestWindow` is over,
  // by one timer for the loop (a parked connection holds no deadline of its
  // own). The timer goes on while the drain lasts, so that a connection still
  // accepted after that (on a side listener) is closed too, one to two windows
  // after it came, when it has sent nothing. On the loop's thread.
  void drainBegins(std::chrono::nanoseconds firstRequestWindow);

 private:
  using List = boost::intrusive::list<ParkedEntry, boost::intrusive::constant_time_size<false>>;
  void awaitFirstRequests(std::chrono::nanoseconds window, bool first);

  std::atomic<std::size_t> open_{0};
  static void bump(std::atomic<std::size_t>& n, int by) noexcept {
    n.store(n.load(std::memory_order_relaxed) + static_cast<std::size_t>(by), std::memory_order_relaxed);
  }

  std::atomic<std::size_t> inProgress_{0};
  std::atomic<std::size_t> served_{0};
  std::atomic<std::size_t> lingering_{0};
  std::mutex mutex_;
  List parked_;
  boost::asio::steady_timer firstRequests_;
};

}  // namespace http

// Connections of one event loop that wait for their next request inside their
// coroutine. Keeping the coroutine between requests costs less than starting a
// new one for each; a connection that stays idle for a whole sweep period is
// parked instead: its coroutine ends and only a bare wait for input remains.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace http {

// One connection's place in the list while its coroutine waits for input.
// Leaves the list by itself when destroyed.
class IdleWaiter
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit IdleWaiter(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  // Whether the sweep ended the wait (then the connection is to be parked);
  // reading it clears it.
  bool takeParked() { return std::exchange(parked_, false); }

 private:
  friend class IdleParking;
  boost::asio::ip::tcp::socket& socket_;
  bool seen_ = false;    // was in the list at the last sweep
  bool parked_ = false;  // its wait was cancelled by a sweep
};

// Used only on the thread that runs `loop`.
class IdleParking {
 public:
  // A wait lasts between one and two periods before a sweep ends it.
  IdleParking(boost::asio::io_context& loop, std::chrono::nanoseconds sweepPeriod)
      : timer_(loop), period_(sweepPeriod) {}

  // Before the waiter's coroutine awaits input; the waiter leaves the list when
  // that wait ends (leave) or it is destroyed.
  void enter(IdleWaiter& waiter);
  static void leave(IdleWaiter& waiter) { waiter.unlink(); }

  // Ends every wait now, as a sweep would once they had waited long enough.
  void parkAll();

 private:
  void arm();
  void sweep();
  void park(IdleWaiter& waiter);

  using List = boost::intrusive::list<IdleWaiter, boost::intrusive::constant_time_size<false>>;
  List waiting_;
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  bool sweeping_ = false;
};

}  // namespace http

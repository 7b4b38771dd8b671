// Connections of one event loop that must make progress by a time limit: one
// that waits idle in place (then it is parked), a reply whose reader takes
// nothing, a close that waits for the peer to stop sending. A list is swept
// by one timer, and only while it holds an entry: each entry is due at a
// count of sweeps after it entered, the same for all, so the list stays in
// the order of its deadlines, the first due at its front, and entering reads
// no clock. An entry whose time is up has its socket's operations cancelled.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace http {

// One connection's place in a list. Leaves it by itself when destroyed.
class Deadline : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit Deadline(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  // Whether the list cancelled the socket's operations, since the entry last entered.
  bool expired() const { return expired_; }
  void leave() { unlink(); }

 private:
  friend class DeadlineList;
  boost::asio::ip::tcp::socket& socket_;
  std::uint32_t due_ = 0;  // the sweep that expires it
  bool expired_ = false;
};

// How a list is swept: every `period`, an entry expiring at the `count`-th
// sweep after it entered, so after more than count - 1 periods and at most
// count. A period of zero or less: never.
struct Sweeps {
  std::chrono::nanoseconds period{0};
  std::uint32_t count = 1;
};

// Sweeps for a time limit: eight or so per limit, 5 ms apart at least and 1 s
// at most, so that an entry expires within the last eighth of the limit or
// second, at most at the limit (at 5 ms for a limit under that).
Sweeps sweepsWithin(std::chrono::nanoseconds limit);

// Used only on the thread that runs `loop`.
class DeadlineList {
 public:
  DeadlineList(boost::asio::io_context& loop, Sweeps sweeps) : timer_(loop), sweeps_(sweeps) {}

  // Lists `entry` anew, at the back; a list that is never swept lists nothing.
  void enter(Deadline& entry);
  // Expires every entry now.
  void expireAll();

 private:
  void arm();
  void sweep();
  static void expire(Deadline& entry);

  using List = boost::intrusive::list<Deadline, boost::intrusive::constant_time_size<false>>;
  List entries_;
  boost::asio::steady_timer timer_;
  Sweeps sweeps_;
  std::uint32_t sweep_ = 0;  // sweeps so far; wraps
  bool armed_ = false;
};

}  // namespace http

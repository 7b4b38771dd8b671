// Connections of one event loop that must make progress by a time limit: a
// reply whose reader takes nothing, a close that waits for the peer to stop
// sending. One timer serves the whole list: every entry gets the same timeout,
// so the list stays in the order of its deadlines, the first due at its front.
// An entry whose time is up has its socket's operations cancelled.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace http {

// One connection's place in a list. Leaves it by itself when destroyed.
class Deadline : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit Deadline(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  // Whether the list cancelled the socket's operations.
  bool expired() const { return expired_; }

 private:
  friend class DeadlineList;
  boost::asio::ip::tcp::socket& socket_;
  std::chrono::steady_clock::time_point due_{};
  bool expired_ = false;
};

// Used only on the thread that runs `loop`.
class DeadlineList {
 public:
  // A timeout of zero or less lists nothing: an entry never expires.
  DeadlineList(boost::asio::io_context& loop, std::chrono::nanoseconds timeout) : timer_(loop), timeout_(timeout) {}

  // Lists `entry`, due one timeout from now; again from now if listed already.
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
  std::chrono::nanoseconds timeout_;
  bool armed_ = false;
};

}  // namespace http

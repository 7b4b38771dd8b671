// Replies of one event loop that the socket did not take at once. One whose
// rest makes no progress for the loop's send timeout has its write cancelled,
// and its connection is closed: a reader that never reads cannot hold a reply,
// and the memory behind it, for ever.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace http {

// One reply's place in the watch while its rest is written. Leaves the watch
// by itself when destroyed.
class SlowSend
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit SlowSend(boost::asio::ip::tcp::socket& socket)
      : socket_(socket), progress_(std::chrono::steady_clock::now()) {}

  void progressed() { progress_ = std::chrono::steady_clock::now(); }
  // Whether the watch cancelled the write.
  bool timedOut() const { return timedOut_; }

 private:
  friend class SendWatch;
  boost::asio::ip::tcp::socket& socket_;
  std::chrono::steady_clock::time_point progress_;
  bool timedOut_ = false;
};

// Used only on the thread that runs `loop`.
class SendWatch {
 public:
  // A timeout of zero watches nothing: a reply may wait for its reader for ever.
  SendWatch(boost::asio::io_context& loop, std::chrono::nanoseconds timeout);

  void enter(SlowSend& send);

 private:
  void arm();
  void sweep();

  using List = boost::intrusive::list<SlowSend, boost::intrusive::constant_time_size<false>>;
  List sending_;
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds period_;
  bool sweeping_ = false;
};

}  // namespace http

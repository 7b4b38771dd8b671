#include "http/send_watch.hpp"

#include <algorithm>

#include <boost/system/error_code.hpp>

namespace http {

namespace {

using namespace std::chrono_literals;

// A stalled reply is found within a few sweeps of its timeout: often enough to
// be close to it, rarely enough to cost nothing while replies go out.
std::chrono::nanoseconds sweepPeriod(std::chrono::nanoseconds timeout) {
  return std::clamp<std::chrono::nanoseconds>(timeout / 8, 5ms, 1s);
}

}  // namespace

SendWatch::SendWatch(boost::asio::io_context& loop, std::chrono::nanoseconds timeout)
    : timer_(loop), timeout_(timeout), period_(sweepPeriod(timeout)) {}

void SendWatch::enter(SlowSend& send) {
  if (timeout_ <= std::chrono::nanoseconds::zero()) return;
  sending_.push_back(send);
  if (!sweeping_) arm();
}

void SendWatch::arm() {
  sweeping_ = true;
  timer_.expires_after(period_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

void SendWatch::sweep() {
  sweeping_ = false;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sending_.begin(); it != sending_.end();) {
    SlowSend& s = *it;
    if (now - s.progress_ < timeout_) {
      ++it;
      continue;
    }
    it = sending_.erase(it);
    s.timedOut_ = true;
    boost::system::error_code ec;
    s.socket_.cancel(ec);
  }
  if (!sending_.empty()) arm();
}

}  // namespace http

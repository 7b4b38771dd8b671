#include "http/idle_parking.hpp"

#include <boost/system/error_code.hpp>

namespace http {

void IdleParking::enter(IdleWaiter& waiter) {
  waiter.seen_ = false;
  waiter.parked_ = false;
  waiting_.push_back(waiter);
  if (!sweeping_) arm();
}

void IdleParking::arm() {
  sweeping_ = true;
  timer_.expires_after(period_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

void IdleParking::parkAll() {
  while (!waiting_.empty()) park(waiting_.front());
}

void IdleParking::park(IdleWaiter& w) {
  waiting_.erase(waiting_.iterator_to(w));
  w.parked_ = true;
  boost::system::error_code ec;
  w.socket_.cancel(ec);
}

// A waiter seen at the previous sweep has waited at least one period: its wait
// is cancelled, and its coroutine parks the connection when it resumes.
void IdleParking::sweep() {
  sweeping_ = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    IdleWaiter& w = *it;
    if (!w.seen_) {
      w.seen_ = true;
      ++it;
      continue;
    }
    ++it;
    park(w);
  }
  if (!waiting_.empty()) arm();
}

}  // namespace http

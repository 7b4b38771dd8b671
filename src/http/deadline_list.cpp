#include "http/deadline_list.hpp"

#include <boost/system/error_code.hpp>

namespace http {

void DeadlineList::enter(Deadline& entry) {
  if (timeout_ <= std::chrono::nanoseconds::zero()) return;
  entry.unlink();
  entry.due_ = std::chrono::steady_clock::now() + timeout_;
  entry.expired_ = false;
  entries_.push_back(entry);
  if (!armed_) arm();
}

void DeadlineList::expireAll() {
  while (!entries_.empty()) expire(entries_.front());
}

void DeadlineList::expire(Deadline& entry) {
  entry.unlink();
  entry.expired_ = true;
  boost::system::error_code ec;
  entry.socket_.cancel(ec);
}

// The timer is set for the front entry; one listed again since has moved to
// the back, and the timer is set anew for whichever entry is now in front.
void DeadlineList::arm() {
  armed_ = true;
  timer_.expires_at(entries_.front().due_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

void DeadlineList::sweep() {
  armed_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (!entries_.empty() && entries_.front().due_ <= now) expire(entries_.front());
  if (!entries_.empty()) arm();
}

}  // namespace http

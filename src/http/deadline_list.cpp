/*
 * Turns a time limit into a sweep period and count, then expires listed connections from the front
 * as one timer ticks. Entering starts the timer if it is not armed, and a sweep rearms it only
 * while entries remain.
 */
#include "http/deadline_list.hpp"

#include <algorithm>

#include <boost/system/error_code.hpp>

namespace http {

using namespace std::chrono_literals;

Sweeps sweepsWithin(std::chrono::nanoseconds limit) {
  if (limit <= 0ns) return {};
  const std::chrono::nanoseconds period = std::clamp<std::chrono::nanoseconds>(limit / 8, 5ms, 1s);
  // A limit of 100 ms gives 12.5 ms and 8 sweeps; 30 s is capped at 1 s apart, 30 sweeps; 2 ms
  // gives 5 ms, where the quotient 0 is raised to 1.
  return {period, static_cast<std::uint32_t>(std::max<std::int64_t>(1, limit / period))};
}

void DeadlineList::enter(Deadline& entry) {
  if (sweeps_.period <= 0ns) return;
  entry.unlink();
  entry.due_ = sweep_ + sweeps_.count;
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

void DeadlineList::arm() {
  armed_ = true;
  timer_.expires_after(sweeps_.period);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

void DeadlineList::sweep() {
  armed_ = false;
  ++sweep_;
  // Due at or before this sweep, counted so that the count may wrap.
  const auto due = [this](const Deadline& e) { return static_cast<std::int32_t>(e.due_ - sweep_) <= 0; };
  while (!entries_.empty() && due(entries_.front())) expire(entries_.front());
  if (!entries_.empty()) arm();
}

}  // namespace http

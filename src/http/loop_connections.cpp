#include "http/loop_connections.hpp"

#include <boost/system/error_code.hpp>

namespace http {

void LoopConnections::unpark(ParkedEntry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.is_linked()) parked_.erase(parked_.iterator_to(entry));
}

void LoopConnections::closeParked(bool all) {
  std::lock_guard lock(mutex_);
  for (auto it = parked_.begin(); it != parked_.end();) {
    ParkedEntry& e = *it;
    if (!all && e.waits == ParkedEntry::Waits::firstRequest) {
      e.waits = ParkedEntry::Waits::firstRequestInWindow;
      ++it;
      continue;
    }
    it = parked_.erase(it);
    boost::system::error_code ec;
    e.socket.cancel(ec);  // the wait ends with an error, and its connection with it
  }
}

void LoopConnections::drainBegins(std::chrono::nanoseconds firstRequestWindow) {
  if (firstRequestWindow <= std::chrono::nanoseconds::zero()) return closeParked(true);
  closeParked(false);
  awaitFirstRequests(firstRequestWindow, true);
}

// The first window is over for every connection there when the drain began
// and for those accepted during it; the later ones get one to two windows.
void LoopConnections::awaitFirstRequests(std::chrono::nanoseconds window, bool first) {
  firstRequests_.expires_after(window);
  firstRequests_.async_wait([this, window, first](boost::system::error_code ec) {
    if (ec) return;
    closeParked(first);
    awaitFirstRequests(window, false);
  });
}

}  // namespace http

#include "relay/upstream/admission.hpp"

#include <algorithm>

namespace relay {

bool Admission::withdraw(std::uint64_t exchange) {
  const auto it = std::find(queue_.begin(), queue_.end(), exchange);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void Admission::ready(std::uint64_t connection, Protocol protocol, long streams) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  protocol_ = protocol;
  if (protocol == Protocol::http2) streams_ = std::max(1L, streams);
  it->second.state = State::ready;
  it->second.limit = protocol == Protocol::http2 ? std::max(1L, streams) : 1;
}

void Admission::streamLimit(std::uint64_t connection, long streams) {
  const auto it = connections_.find(connection);
  if (it == connections_.end() || protocol_ != Protocol::http2) return;
  streams_ = std::max(1L, streams);
  it->second.limit = streams_;
}

void Admission::finished(std::uint64_t connection) {
  const auto it = connections_.find(connection);
  if (it != connections_.end() && it->second.active > 0) --it->second.active;
}

void Admission::draining(std::uint64_t connection) {
  const auto it = connections_.find(connection);
  if (it != connections_.end()) it->second.state = State::draining;
}

void Admission::closed(std::uint64_t connection, bool failed) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  if (failed && it->second.state == State::opening) failed_.emplace_back(connection, capacityOfOne());
  connections_.erase(it);
}

void Admission::shortage(std::uint64_t connection) {
  if (connections_.erase(connection) > 0) held_ = true;
}

bool Admission::idle(std::uint64_t connection) const {
  const auto it = connections_.find(connection);
  return it != connections_.end() && it->second.state == State::ready && it->second.active == 0;
}

long Admission::capacityOfOne() const { return protocol_ == Protocol::http1 ? 1 : streams_; }

const std::vector<AdmissionAction>& Admission::next() {
  std::vector<AdmissionAction>& actions = actions_;
  actions.clear();
  // The exchanges a failed connection was opened for fail with its cause.
  for (auto [connection, count] : failed_)
    for (; count > 0 && !queue_.empty(); --count) {
      actions.push_back({AdmissionAction::fail, queue_.front(), connection});
      queue_.pop_front();
    }
  failed_.clear();
  // Waiting exchanges onto the connections with room, the fullest first, so
  // that the fewest connections carry them.
  while (!queue_.empty()) {
    Connection* best = nullptr;
    std::uint64_t bestId = 0;
    for (auto& [id, c] : connections_)
      if (c.state == State::ready && c.active < c.limit && (best == nullptr || c.active > best->active)) {
        best = &c;
        bestId = id;
      }
    if (best == nullptr) break;
    ++best->active;
    actions.push_back({AdmissionAction::send, queue_.front(), bestId});
    queue_.pop_front();
  }
  // Connections for those left, as many as they need beyond those opening.
  long opening = 0;
  for (const auto& [id, c] : connections_) opening += c.state == State::opening;
  long uncovered = static_cast<long>(queue_.size());
  if (protocol_ == Protocol::unknown) uncovered = opening > 0 ? 0 : std::min(uncovered, 1L);
  else uncovered -= opening * capacityOfOne();
  while (!held_ && uncovered > 0 && static_cast<long>(connections_.size()) < max_) {
    const std::uint64_t id = nextConnection_++;
    connections_[id] = Connection{};
    actions.push_back({AdmissionAction::open, 0, id});
    uncovered -= protocol_ == Protocol::unknown ? 1 : capacityOfOne();
  }
  return actions;
}

}  // namespace relay

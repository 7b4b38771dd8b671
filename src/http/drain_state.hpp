// Whether the process has begun draining: set once, by Server::beginDrain (on
// the first SIGTERM or SIGINT), and read by whoever must tell (readiness, new
// replies that close, idle connections that close).
#pragma once

#include <atomic>

namespace http {

namespace detail {
inline std::atomic<bool> drainingFlag{false};
}

inline bool draining() noexcept { return detail::drainingFlag.load(std::memory_order_relaxed); }

}  // namespace http

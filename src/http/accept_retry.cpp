/*
 * Back-off rules for a failing accept, free of state: the caller keeps the last delay and passes
 * it back in.
 */
#include "http/accept_retry.hpp"

#include <algorithm>
#include <cerrno>

#include "http/concat.hpp"

namespace http {

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  constexpr std::chrono::milliseconds kFirst{5};
  constexpr std::chrono::milliseconds kLongest{1000};
  if (previous.count() == 0) return kFirst;
  // 640 ms doubles to 1280 and is cut to 1000; zero needs the case above, as doubling it stays
  // zero.
  return std::min(previous * 2, kLongest);
}

std::string delayText(std::chrono::milliseconds delay) {
  // Whole seconds only: 1000 gives "1s", 1500 stays "1500ms".
  if (delay.count() % 1000 == 0) return concat({std::to_string(delay.count() / 1000), "s"});
  return concat({std::to_string(delay.count()), "ms"});
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  // The cases are errno values, which another category's numbers could match by chance.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET: case EINTR:
    case EAGAIN: case ETIMEDOUT: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    // ECANCELED, from a cancelled accept, ends here too.
    default:
      return false;
  }
}

}  // namespace http

// A listening socket handed over by the service manager (socket activation:
// systemd's LISTEN_PID and LISTEN_FDS, the descriptors from 3 on). The relay
// then serves on it instead of opening one, and leaves it as it found it when
// it stops: the socket is the manager's, and what arrives on it while no relay
// runs waits in its queue for the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace http {

inline constexpr int kFirstInheritedDescriptor = 3;

// What LISTEN_PID and LISTEN_FDS (null: unset) pass to the process `self`:
// the number of descriptors, 0 when they pass none (unset, or meant for
// another process), or the error text when they cannot be read.
struct ListenEnvironment {
  int count = 0;
  std::string error;
};
ListenEnvironment readListenEnvironment(const char* pid, const char* fds, long self);

struct InheritedListener {
  int fd = -1;
  std::uint16_t port = 0;
  bool ipv6 = false;
};

// Checks that `fd` is a listening TCP socket and sets `listener` from it;
// the error text, else empty.
std::string checkInheritedListener(int fd, InheritedListener& listener);

struct Inherited {
  std::optional<InheritedListener> listener;  // none passed: the relay opens its own
  std::string error;                          // passed, but not one the relay can serve on
};

// The socket passed to this process, if any, made close-on-exec. The relay
// takes one: the socket of its main port. The variables are removed from the
// environment, as the protocol asks, so that nothing started later takes them
// for its own.
Inherited takeInheritedListener();

}  // namespace http

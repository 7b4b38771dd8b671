/*
 * Decides from the process environment whether a listening socket was passed in, and verifies it
 * before handing it on. The variables are parsed first, into a count of 0 or 1 or an error text,
 * and only a count of 1 leads to the descriptor being examined. No socket and an unusable one stay
 * distinct: the first returns neither listener nor error, the second an error text.
 */
#include "http/inherited_sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/concat.hpp"
#include "logging/logger.hpp"

namespace http {
namespace {

// A positive decimal number, digits only; 0 for anything else.
long positiveNumber(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "3x"; a number too large for long sets ec;
  // "-1" parses and is caught by the last test.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return 0;
  return value;
}

std::string invalid(std::string_view name, std::string_view value) {
  return concat({name, ": invalid value ", logging::quote(value)});
}

std::string descriptorError(int fd, std::string_view what) {
  return concat({"LISTEN_FDS: descriptor ", std::to_string(fd), " ", what});
}

int intOption(int fd, int option, int& value) {
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &size);
}

}  // namespace

ListenEnvironment readListenEnvironment(const char* pid, const char* fds, long self) {
  if (pid == nullptr || fds == nullptr) return {};
  const long owner = positiveNumber(pid);
  if (owner == 0) return {0, invalid("LISTEN_PID", pid)};
  // Variables meant for another process are ignored before the count is looked at, so a malformed
  // LISTEN_FDS is no error then.
  if (owner != self) return {};
  const std::string_view count = fds;
  // Zero is told apart here because positiveNumber returns 0 both for it and for malformed text;
  // "00" is therefore reported as invalid.
  if (count == "0") return {};
  const long n = positiveNumber(count);
  if (n == 0) return {0, invalid("LISTEN_FDS", fds)};
  if (n != 1) return {0, concat({"LISTEN_FDS: ", count, " sockets passed; the relay takes one, for its HTTP port"})};
  return {1, {}};
}

std::string checkInheritedListener(int fd, InheritedListener& listener) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return descriptorError(fd, concat({"cannot be used: ", std::strerror(errno)}));
  if (!S_ISSOCK(status.st_mode)) return descriptorError(fd, "is not a socket");
  int type = 0;
  int domain = 0;
  int listening = 0;
  if (intOption(fd, SO_TYPE, type) != 0 || intOption(fd, SO_DOMAIN, domain) != 0 ||
      intOption(fd, SO_ACCEPTCONN, listening) != 0)
    return descriptorError(fd, concat({"cannot be used: ", std::strerror(errno)}));
  if (type != SOCK_STREAM || (domain != AF_INET && domain != AF_INET6))
    return descriptorError(fd, "is not a TCP socket (IPv4 or IPv6, stream)");
  if (listening == 0) return descriptorError(fd, "is not listening");
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return descriptorError(fd, concat({"cannot be used: ", std::strerror(errno)}));
  // Filled in only after every check has passed, so a failure leaves the caller's listener as it
  // was.
  listener.fd = fd;
  listener.ipv6 = domain == AF_INET6;
  listener.port = ntohs(listener.ipv6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                      : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return {};
}

Inherited takeInheritedListener() {
  const ListenEnvironment passed =
      readListenEnvironment(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), static_cast<long>(::getpid()));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // The variables are gone by now even if they were malformed; the error text is a string of its
  // own and does not point into them.
  if (!passed.error.empty()) return {std::nullopt, passed.error};
  if (passed.count == 0) return {};
  InheritedListener listener;
  if (std::string error = checkInheritedListener(kFirstInheritedDescriptor, listener); !error.empty())
    return {std::nullopt, std::move(error)};
  ::fcntl(listener.fd, F_SETFD, FD_CLOEXEC);
  return {listener, {}};
}

}  // namespace http

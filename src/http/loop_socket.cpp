#include "http/loop_socket.hpp"

#include <stdexcept>


namespace http {
namespace {

// The socket's service-side state, reached through a pointer to the protected
// member, which is well-defined on the socket itself (no cast to a type it is not).
template <class Socket>
struct StateOf : Socket {
  static constexpr auto member = &StateOf::impl_;
};

template <class Socket>
auto& stateOf(Socket& s) {
  return s.*StateOf<Socket>::member;
}

}  // namespace

LoopSocket toLoopSocket(boost::asio::ip::tcp::socket&& socket) {
  const auto* loop = socket.get_executor().target<boost::asio::io_context::executor_type>();
  if (!loop) throw std::invalid_argument("a connection's socket must run on an io_context's executor");
  LoopSocket out(*loop);
  auto& to = stateOf(out);
  auto& from = stateOf(socket);
  to.get_service().move_assign(to.get_implementation(), from.get_service(), from.get_implementation());
  return out;
}

}  // namespace http

#include "http/listen_queue.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>

namespace http {

boost::system::error_code dropNewConnections(int listener) {
  // A TCP socket's filter sees the segment from its TCP header: byte 13 holds
  // the flags. A SYN without ACK is dropped (nothing of it kept), anything else
  // kept whole.
  static sock_filter dropSyn[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),  // SYN | ACK
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  const sock_fprog program{sizeof dropSyn / sizeof dropSyn[0], dropSyn};
  if (::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return {errno, boost::system::system_category()};
  return {};
}

}  // namespace http

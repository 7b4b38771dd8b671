"""The benchmark's listening ports: free before a server starts, served by that server
once it answers, and the TIME_WAIT sockets that earlier connections left on them.

Read from the kernel's socket diagnostics (/proc/net/tcp where they are not to be had)
and by binding as the servers do.
"""

import errno
import os
import socket
import struct
import time

# TCP states as the kernel numbers them.
_TIME_WAIT = 6
_LISTEN = 10

_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST, _NLM_F_DUMP = 0x1, 0x300
_NLMSG_ERROR, _NLMSG_DONE = 2, 3


def _diag_sockets(state):
    """(local port, remote port, state, inode) of the TCP sockets in `state`, from the
    kernel's socket diagnostics, which select by state before anything is written: the
    listeners come in well under a millisecond where /proc/net/tcp lists every socket of
    the machine (seconds when its TIME_WAIT table is full)."""
    for family in (socket.AF_INET, socket.AF_INET6):
        with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, _NETLINK_SOCK_DIAG) as s:
            # inet_diag_req_v2: family, protocol, extensions, pad, states, an empty socket id.
            req = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 1 << state) + bytes(48)
            s.send(struct.pack("=IHHII", 16 + len(req), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST | _NLM_F_DUMP, 1, 0)
                   + req)
            while True:
                data = s.recv(1 << 16)
                off = 0
                while off < len(data):
                    length, kind = struct.unpack_from("=IH", data, off)
                    if kind == _NLMSG_DONE:
                        break
                    if kind == _NLMSG_ERROR:
                        raise OSError(-struct.unpack_from("=i", data, off + 16)[0], "socket diagnostics")
                    # inet_diag_msg: family, state, timer, retrans, then the ports (network
                    # order) of the socket id; the inode 68 bytes in.
                    lp, rp = struct.unpack_from(">HH", data, off + 20)
                    yield lp, rp, data[off + 17], struct.unpack_from("=I", data, off + 84)[0]
                    off += (length + 3) & ~3
                else:
                    continue
                break


def _proc_sockets(state):
    """The same from /proc/net/tcp and /proc/net/tcp6, where the diagnostics are not to be had."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[3], 16) == state:
                        yield (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16), state,
                               int(fields[9]))
        except OSError:
            continue


def _sockets(state):
    try:
        return list(_diag_sockets(state))
    except OSError:
        return list(_proc_sockets(state))


def listener_inodes(port):
    """Inodes of the sockets listening on `port`, any address."""
    return {inode for lp, _, _, inode in _sockets(_LISTEN) if lp == port}


def time_wait_on(ports):
    """TCP sockets in TIME_WAIT with one of `ports` at either end: the client's side,
    left where the client closed first (keep-alive runs, idle connections), and the
    server's, left where the server closed first (a new connection per request). Either
    slows a new connect() to the port: the client's own are checked against each local
    port it tries, and a SYN that meets a server-side one of the same address pair is
    answered as part of the old connection."""
    ports = set(ports)
    return sum(1 for lp, rp, _, _ in _sockets(_TIME_WAIT) if lp in ports or rp in ports)


def wait_time_wait_gone(ports, say, below=1, limit=90.0):
    """Waits (at most `limit` s; Linux keeps TIME_WAIT for 60 s) until fewer than `below`
    sockets in TIME_WAIT are on `ports`. Returns (count before, count after, seconds)."""
    start = time.monotonic()
    first = count = time_wait_on(ports)
    if count >= below:
        say("  waiting for %d sockets in TIME_WAIT on port(s) %s to go" % (
            count, ",".join(str(p) for p in sorted(ports))))
    while count >= below and time.monotonic() - start < limit:
        time.sleep(1.0)
        count = time_wait_on(ports)
    waited = time.monotonic() - start
    if count >= below:
        say("  still %d sockets in TIME_WAIT after %.0f s" % (count, waited))
    return first, count, round(waited, 1)


def bind_error(port):
    """Why a server could not listen on `port` now, or None. Binds as the servers do
    (address reuse, so the servers' own TIME_WAIT sockets do not count): on every IPv6
    and IPv4 address, which collides with a socket on any address of either family."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        address = ("::", port)
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        address = ("0.0.0.0", port)
    with s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(address)
        except OSError as e:
            return os.strerror(e.errno) if e.errno else str(e)
    if listener_inodes(port):  # a listener with SO_REUSEPORT lets the bind above through
        return "another socket listens on it"
    return None


def free_port():
    """A port from the kernel, checked free as a server would bind it."""
    for _ in range(20):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if bind_error(port) is None:
            return port
    raise OSError(errno.EADDRINUSE, "no free port after 20 tries")


def claim(port, say, what="server"):
    """`port` if a server can listen on it now, else another free port, said loudly:
    a server that cannot bind exits, and one that another program answers for in its
    place would be measured instead of it."""
    why = bind_error(port)
    if why is None:
        return port
    other = free_port()
    say("  WARNING: port %d of the %s is taken (%s): using port %d" % (port, what, why, other))
    return other


def socket_inodes(pids):
    """Inodes of the sockets that the processes `pids` hold open."""
    found = set()
    for pid in pids:
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                found.add(int(target[8:-1]))
    return found


def check_served_by(port, pids, name="server"):
    """Raises unless every socket listening on `port` belongs to `pids`, and one does."""
    listening = listener_inodes(port)
    if not listening:
        raise RuntimeError("nothing listens on port %d, though it answered" % port)
    foreign = listening - socket_inodes(pids)
    if foreign:
        raise RuntimeError("port %d is served by another process than the %s (%d of its %d listening "
                           "sockets are not the %s's)" % (port, name, len(foreign), len(listening), name))

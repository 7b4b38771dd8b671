"""The benchmark's listening ports: free before a server starts, served by that server
once it answers, and the TIME_WAIT sockets that earlier clients left towards them.

Read from /proc/net/tcp and /proc/net/tcp6 (Linux) and by binding as the servers do.
"""

import errno
import os
import socket
import time

_LISTEN = "0A"
_TIME_WAIT = "06"


def _sockets():
    """(local port, remote port, state, inode) of every TCP socket of this network namespace."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                    yield int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16), state, int(inode)
        except OSError:
            continue


def listener_inodes(port):
    """Inodes of the sockets listening on `port`, any address."""
    return {inode for lp, _, state, inode in _sockets() if lp == port and state == _LISTEN}


def time_wait_on(ports):
    """TCP sockets in TIME_WAIT with one of `ports` at either end: the client's side,
    left where the client closed first (keep-alive runs, idle connections), and the
    server's, left where the server closed first (a new connection per request). Either
    slows a new connect() to the port: the client's own are checked against each local
    port it tries, and a SYN that meets a server-side one of the same address pair is
    answered as part of the old connection."""
    ports = set(ports)
    return sum(1 for lp, rp, state, _ in _sockets() if state == _TIME_WAIT and (lp in ports or rp in ports))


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

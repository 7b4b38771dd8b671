"""Handing listening sockets to the relay as a service manager does (LISTEN_FDS,
LISTEN_PID), without one: for the end-to-end tests and the deploy checks."""

import fcntl

# Puts the descriptors listed in LISTEN_SOCKETS at 3, 4, ..., closes the originals
# (bash: dash takes no descriptor above 9),
# and executes its arguments with LISTEN_PID set to its own pid, which they keep.
WRAPPER = ('n=3; for fd in $LISTEN_SOCKETS; do eval "exec $n<&$fd $fd<&-"; n=$((n+1)); done; '
           'unset LISTEN_SOCKETS; LISTEN_PID=$$ exec "$@"')


def passed(*socks):
    """Copies of the descriptors, numbered high so that none is in the way of 3, 4, ..."""
    return [fcntl.fcntl(s.fileno(), fcntl.F_DUPFD_CLOEXEC, 100) for s in socks]


def activation(fds, count=None):
    """The command, environment and descriptors that hand `fds` to the relay."""
    env = {"LISTEN_SOCKETS": " ".join(map(str, fds)), "LISTEN_FDS": str(len(fds) if count is None else count)}
    return ["bash", "-c", WRAPPER, "bash"], env, fds

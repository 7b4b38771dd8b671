"""The relay's upstream connections as the far side and the kernel see them:
the TLS session a new connection to the host resumes, keep-alive probes on
every connection, the proxy's IPv6 and IPv4 addresses raced with a head start
for the first, and the bound on the idle connections kept by all the event
loops together. Each exchange goes through HTTPS_PROXY to the mock, trusted
through SSL_CERT_FILE."""

import concurrent.futures
import contextlib
import ctypes
import errno
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from burst_client import burst
from mock_upstream import TOKEN_HOST, MockUpstream, json_reply
from relay_harness import ipv6_loopback, loops, one_loop, require_tool
from test_token import relay_for, relay_for_env, slow_get
from token_sample import CODE_QUERY, TOKEN, TOKEN_JSON

KEEPALIVE_SECONDS = 30
HEAD_START = 0.2  # seconds the first address family has before the other is tried
MAX_IDLE = 100    # idle upstream connections, in all event loops
PROXY_NAME = "proxy.relay.test"  # resolved only through the relay's own hosts file


def token(req):
    return json_reply(TOKEN)


def token_then_close(req):
    """The token, and the connection closed after it (HTTP/1.1): each exchange opens one."""
    return json_reply(TOKEN, headers=[("content-type", "application/json"), ("connection", "close")])


# --- TLS session resumption -------------------------------------------------------

PROTOCOLS = pytest.mark.parametrize("h2", [True, False], ids=["h2", "http1.1"])


@PROTOCOLS
def test_a_connection_opened_beside_the_first_resumes_its_tls_session(certs, h2):
    """One exchange, then two at once: one goes on the first connection, idle in
    the pool, and the other opens a second (over HTTP/2 the server takes one
    stream per connection)."""
    release = threading.Event()
    mock = MockUpstream(certs, h2=h2, max_streams=1 if h2 else None)
    mock.script = lambda req: json_reply(TOKEN, hold=release if len(mock.requests) > 1 else None)
    with mock, relay_for(mock, preexec_fn=one_loop) as relay, concurrent.futures.ThreadPoolExecutor(2) as pool:
        assert relay.get(CODE_QUERY).status == 200
        pending = [pool.submit(relay.get, CODE_QUERY) for _ in range(2)]
        try:
            mock.wait_requests(3)
        finally:
            release.set()
        replies = [f.result(timeout=30) for f in pending]
    assert [(r.status, r.body) for r in replies] == [(200, TOKEN_JSON)] * 2
    assert mock.connections() == [1, 2]
    assert mock.resumed == [False, True]


def test_a_connection_opened_after_the_first_ended_resumes_its_tls_session(certs):
    """Three exchanges one after the other over HTTP/1.1, the upstream closing
    each connection after its reply."""
    with MockUpstream(certs, h2=False, script=token_then_close) as mock, \
            relay_for(mock, preexec_fn=one_loop) as relay:
        replies = [relay.get(CODE_QUERY) for _ in range(3)]
    assert [(r.status, r.body) for r in replies] == [(200, TOKEN_JSON)] * 3
    assert mock.connections() == [1, 2, 3]
    assert mock.resumed == [False, True, True]


# --- keep-alive probes ----------------------------------------------------------------

@pytest.fixture(scope="module")
def idle_upstream(certs):
    """A relay on one event loop whose one upstream connection, through the mock's
    proxy, carried an exchange and is now idle in its pool."""
    with MockUpstream(certs, script=token) as mock, relay_for(mock, preexec_fn=one_loop) as relay:
        assert relay.get(CODE_QUERY).status == 200
        yield relay, mock


def test_an_idle_upstream_connection_runs_its_keepalive_timer(idle_upstream):
    ss = require_tool("ss")
    relay, mock = idle_upstream
    # The last bytes sent wait for their acknowledgement a moment (the
    # retransmission timer, "on"); then the keep-alive timer runs.
    deadline = time.monotonic() + 10
    while True:
        out = subprocess.run([ss, "-tnoH", "state", "established", "dport = :%d" % mock.proxy_port],
                             capture_output=True, text=True, timeout=10, check=True).stdout
        [line] = out.strip().splitlines()
        timer = re.search(r"timer:\((\w+),([^,]*),", line)
        if not (timer and timer.group(1) == "on") or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert timer and timer.group(1) == "keepalive", line
    # The time left to the first probe: at most the idle time set, where the
    # system's default would be two hours.
    left = sum(int(n) * {"min": 60, "sec": 1, "ms": 0.001}[unit]
               for n, unit in re.findall(r"(\d+)(min|sec|ms)", timer.group(2)))
    assert 0 < left <= KEEPALIVE_SECONDS, line


def taken_sockets(pid):
    """Copies of the sockets process `pid` holds, through pidfd_getfd(2)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd_getfd = 438  # the system call's number on every Linux architecture but alpha
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir("/proc/%d/fd" % pid):
            try:
                if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                    continue
            except OSError:
                continue  # closed meanwhile
            fd = libc.syscall(pidfd_getfd, pidfd, int(name), 0)
            if fd < 0:
                err = ctypes.get_errno()
                if err == errno.EBADF:
                    continue
                pytest.skip("the relay's sockets cannot be inspected here (pidfd_getfd: %s)" % os.strerror(err))
            yield socket.socket(fileno=fd)
    finally:
        os.close(pidfd)


def test_upstream_connections_probe_every_30_seconds(idle_upstream):
    relay, mock = idle_upstream
    proxy = ("127.0.0.1", mock.proxy_port)
    found = []
    for s in taken_sockets(relay.proc.pid):
        with s:
            with contextlib.suppress(OSError):
                if s.type == socket.SOCK_STREAM and s.getpeername() == proxy:
                    found.append((s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0,
                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL)))
    assert found == [(True, KEEPALIVE_SECONDS, KEEPALIVE_SECONDS)]


# --- the proxy's addresses raced ------------------------------------------------------------

@pytest.fixture
def proxy_name():
    """A command that runs the relay with PROXY_NAME resolving to ::1 first and
    127.0.0.1 second: in a mount namespace of its own, where a hosts file of the
    test's stands over /etc/hosts, so nothing is asked of any name server."""
    if not ipv6_loopback():
        pytest.skip("no IPv6 loopback on this host")
    with tempfile.TemporaryDirectory() as d:
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("::1 %s\n127.0.0.1 %s\n" % (PROXY_NAME, PROXY_NAME))
        command = ["unshare", "-m" if os.geteuid() == 0 else "-rm",
                   "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
        try:
            probe = subprocess.run(command + ["getent", "ahosts", PROXY_NAME],
                                   capture_output=True, text=True, timeout=10)
        except OSError as e:
            probe = subprocess.CompletedProcess(command, 127, "", str(e))
        if probe.returncode != 0:
            pytest.skip("no mount namespace for a hosts file of the relay's own here: %s" % probe.stderr.strip())
        order = [line.split()[0] for line in probe.stdout.splitlines() if "STREAM" in line]
        assert order == ["::1", "127.0.0.1"], probe.stdout
        yield command


@contextlib.contextmanager
def proxy_on_both_families(certs, v6_listens, **kw):
    """The mock, whose proxy listens on 127.0.0.1:P, and a socket on [::1]:P that
    either listens with its accept queue full (a SYN to it is dropped, as by a
    firewall) or is only bound (a SYN to it is refused at once)."""
    for _ in range(5):
        with MockUpstream(certs, **kw) as mock, socket.socket(socket.AF_INET6) as v6:
            port = mock.proxy_port
            try:
                v6.bind(("::1", port))
            except OSError:
                continue  # taken on ::1 by another: another mock, another port
            fillers = []
            if v6_listens:
                v6.listen(0)
                # Connections until one is left unanswered: the queue is full.
                for _ in range(4):
                    try:
                        fillers.append(socket.create_connection(("::1", port), timeout=0.5))
                    except socket.timeout:
                        break
                else:
                    pytest.fail("the accept queue of a listener with backlog 0 never filled")
            try:
                yield mock
            finally:
                for s in fillers:
                    s.close()
            return
    pytest.fail("no port free on both loopback addresses")


def named_relay(mock, command, **kw):
    port = mock.proxy_port
    return relay_for_env({"HTTPS_PROXY": "http://%s:%d" % (PROXY_NAME, port), "SSL_CERT_FILE": mock.ca_file},
                         command=command, **kw)


def test_an_ipv6_address_that_drops_syns_gives_way_to_ipv4_after_its_head_start(certs, proxy_name):
    with proxy_on_both_families(certs, v6_listens=True, script=token) as mock, \
            named_relay(mock, proxy_name) as relay:
        started = time.monotonic()
        resp = slow_get(relay, CODE_QUERY)
        took = time.monotonic() - started
    assert (resp.status, resp.body) == (200, TOKEN_JSON)
    assert mock.tunnels == ["CONNECT %s:443 HTTP/1.1" % TOKEN_HOST]  # through the IPv4 proxy
    # IPv6 was tried first and had its head start; IPv4 did not wait for the
    # 30 s connect limit of the IPv6 attempt.
    assert HEAD_START <= took < 10


def test_an_ipv6_address_that_refuses_gives_way_at_once(certs, proxy_name):
    """The same exchanges, each on a new connection, through two relays: one
    names the proxy's IPv4 address, the other its name, whose IPv6 address
    refuses. The fastest exchange of the second is not half a head start slower
    than the fastest of the first: a refused attempt that waited out its head
    start would make every one of them a whole head start slower."""
    with proxy_on_both_families(certs, v6_listens=False, h2=False, script=token_then_close) as mock, \
            relay_for(mock) as direct, named_relay(mock, proxy_name) as named:
        fastest = {}
        for _ in range(6):
            for name, relay in (("direct", direct), ("named", named)):
                started = time.monotonic()
                resp = relay.get(CODE_QUERY)
                took = time.monotonic() - started
                assert (resp.status, resp.body) == (200, TOKEN_JSON)
                fastest[name] = min(fastest.get(name, took), took)
    assert len(mock.connections()) == 12
    assert fastest["named"] < fastest["direct"] + HEAD_START / 2, fastest


# --- the idle bound ---------------------------------------------------------------------------

def test_at_most_100_upstream_connections_stay_idle_in_all(certs):
    """120 exchanges at once over HTTP/1.1, each on its own connection (the
    connection bound allows 130 to each loop), then all idle together."""
    callers = 120
    release = threading.Event()
    script = lambda req: json_reply(TOKEN, hold=release, hold_limit=60)
    with MockUpstream(certs, h2=False, script=script) as mock, \
            relay_for_env({**mock.relay_env(), "UPSTREAM_MAX_CONNECTIONS": "260"}, preexec_fn=loops(2)) as relay, \
            concurrent.futures.ThreadPoolExecutor(1) as pool:
        outcomes = pool.submit(burst, relay.port, CODE_QUERY, callers, timeout=60)
        try:
            mock.wait_requests(callers, timeout=60)
        finally:
            release.set()
        assert outcomes.result(timeout=60) == {200: callers}
        assert len(mock.connections()) == callers
        # The connections beyond the bound close as their exchanges end (and the
        # mock closes its own after 10 s idle: the wait stays well below).
        deadline = time.monotonic() + 4
        while mock.open_connections > MAX_IDLE and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        assert mock.open_connections == MAX_IDLE

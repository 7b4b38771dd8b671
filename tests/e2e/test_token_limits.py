"""/token's limits on connecting, as the upstream client keeps them: 30 s for TCP, 10 s
for the TLS handshake, none on waiting for the reply, UPSTREAM_TIMEOUT for an exchange
still waiting for a connection, UPSTREAM_MAX_CONNECTIONS. Most wait out a limit, so they
stand apart from test_token.py and run beside it."""

import concurrent.futures
import socket
import threading
import time


from mock_upstream import MockUpstream, json_reply
from test_token import ERROR_ENTRY, index_of, relay_for, relay_for_env, slow_get, upstream  # noqa: F401 (a fixture)
from relay_harness import one_loop
from token_sample import CODE_QUERY, TOKEN


def test_a_stalled_tls_handshake_fails_after_ten_seconds(certs):
    with MockUpstream(certs, tls_stall=20) as mock, relay_for(mock) as relay:
        resp = slow_get(relay, CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 502
    assert index_of(lines, ERROR_ENTRY + 'TLS handshake timeout"') is not None, lines
    assert mock.requests == []


def test_no_time_limit_on_waiting_for_the_reply(upstream):
    # Longer than the handshake limit, for a transfer that opened the connection
    # and for one that waited to share it.
    upstream.script = lambda req: json_reply(TOKEN, delay=11)
    with relay_for(upstream, preexec_fn=one_loop) as relay:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            replies = list(pool.map(lambda _: slow_get(relay, CODE_QUERY), range(2)))
    assert [r.status for r in replies] == [200, 200]
    assert upstream.connections() == [1]


def test_a_tcp_connect_that_never_completes_fails_after_thirty_seconds():
    # A listener whose accept queue is full and never drained: further SYNs
    # go unanswered, so the proxy's TCP connect hangs.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = [socket.socket() for _ in range(3)]
        for f in fillers:
            f.setblocking(False)
            f.connect_ex(("127.0.0.1", port))
        try:
            with relay_for_env({"HTTPS_PROXY": "http://127.0.0.1:%d" % port}) as relay:
                resp = slow_get(relay, CODE_QUERY, timeout=60)
                lines = relay.log_lines()
        finally:
            for f in fillers:
                f.close()
    assert resp.status == 502
    assert index_of(lines, ERROR_ENTRY + 'Connection timed out after 30000 milliseconds"') \
        is not None, lines


class SilentProxy:
    """A proxy on loopback that accepts tunnels and never answers; counts them."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.accepted = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.listener.getsockname()[1]

    def _accept(self):
        while not self._stop.is_set():
            try:
                self.accepted.append(self.listener.accept()[0])
            except socket.timeout:
                pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        for s in self.accepted + [self.listener]:
            s.close()


def test_an_exchange_still_waiting_for_a_connection_at_its_limit_is_answered_503(certs):
    """Nothing of the code left: the callers are told to come back, and only the
    connection opened for the first exchange was opened."""
    with SilentProxy() as proxy, \
            relay_for_env({"HTTPS_PROXY": proxy.url, "UPSTREAM_TIMEOUT": "1s"}, preexec_fn=one_loop) as relay:
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            replies = list(pool.map(lambda _: slow_get(relay, CODE_QUERY), range(3)))
        lines = relay.log_lines()
        opened = len(proxy.accepted)
    assert [(r.status, r.body, r.header("Retry-After")) for r in replies] == [
        (503, b"Service Unavailable\n", "1")] * 3
    assert sum(ERROR_ENTRY + 'no upstream connection within 1s"' in line for line in lines) == 3, lines
    assert opened == 1


def test_upstream_max_connections_bounds_the_http1_connections(certs):
    with MockUpstream(certs, h2=False, script=lambda req: json_reply(TOKEN, delay=0.3)) as mock, \
            relay_for_env({**mock.relay_env(), "UPSTREAM_MAX_CONNECTIONS": "2"}, preexec_fn=one_loop) as relay:
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            replies = list(pool.map(lambda _: slow_get(relay, CODE_QUERY), range(6)))
        took = time.monotonic() - started
    assert [r.status for r in replies] == [200] * 6
    assert mock.connections() == [1, 2]
    assert took >= 0.9  # three rounds of two

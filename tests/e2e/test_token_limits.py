"""/token's time limits on connecting, as the upstream client keeps them: 30 s for TCP,
10 s for the TLS handshake, none on waiting for the reply. Each waits out its limit, so
they stand apart from test_token.py and run beside it."""

import concurrent.futures
import socket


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

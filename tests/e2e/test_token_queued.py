"""An exchange whose limit (UPSTREAM_TIMEOUT) passes while it still waits for an
upstream connection: nothing of its form has left, so the caller may send it
again at once. It is answered 503 with Retry-After: 1 and the error entry
`Post "<address>": no upstream connection within <limit>`, counted with the
outcome "queued"; 504 stays for an exchange whose form left."""

import threading

import pytest

from admin_port import AdminRelay, family, samples
from mock_upstream import MockUpstream, Reply, json_reply
from relay_harness import one_loop
from test_token import ERROR_ENTRY, slow_get
from token_sample import CODE_QUERY, TOKEN

LIMIT = {"UPSTREAM_TIMEOUT": "1s"}
QUEUED = "no upstream connection within 1s"

def queued_entries(lines):
    return [line for line in lines if line.endswith(ERROR_ENTRY + QUEUED + '"')]


@pytest.mark.parametrize("h2", [True, False], ids=["h2", "http1.1"])
def test_an_exchange_whose_connection_is_not_ready_in_time_is_answered_503(certs, h2):
    # The tunnel opens, but the TLS handshake stays silent past the limit.
    with MockUpstream(certs, h2=h2, tls_stall=5) as mock, \
            AdminRelay(env={**mock.relay_env(), **LIMIT, "LOGLEVEL": "debug"}) as relay:
        resp = slow_get(relay, CODE_QUERY)
        lines = relay.log_lines()
        exchanges = family(samples(relay.scrape()), "oauth_relay_upstream_exchanges_total")
    assert (resp.status, resp.body) == (503, b"Service Unavailable\n")
    assert resp.header("Retry-After") == "1"
    assert len(queued_entries(lines)) == 1, lines
    assert mock.requests == []
    assert {dict(labels)["outcome"]: n for labels, n in exchanges.items() if n} == {"queued": 1}


def test_an_exchange_queued_behind_the_connection_cap_never_leaves(certs):
    """Over HTTP/1.1 with one connection allowed: the first exchange holds it past
    the limit (504, its form left); the second waits behind it, and when the
    first's connection is gone the new one is not ready before the second's
    limit (503, its form never left)."""
    release = threading.Event()
    with MockUpstream(certs, h2=False, script=lambda req: json_reply(TOKEN, hold=release)) as mock, \
            AdminRelay(env={**mock.relay_env(), **LIMIT, "UPSTREAM_MAX_CONNECTIONS": "1"}) as relay:
        try:
            results = {}
            first = threading.Thread(target=lambda: results.update(first=slow_get(relay, CODE_QUERY)))
            first.start()
            mock.wait_requests(1)
            mock.tls_stall = 5  # every later tunnel's handshake stays silent
            results["second"] = slow_get(relay, CODE_QUERY.replace("c0de", "second"))
            first.join(30)
        finally:
            release.set()
        lines = relay.log_lines()
    assert results["first"].status == 504
    assert (results["second"].status, results["second"].header("Retry-After")) == (503, "1")
    assert [r.body for r in mock.requests] == [
        b"client_id=cid&client_secret=sec&code=c0de&grant_type=authorization_code"]
    assert len(queued_entries(lines)) == 1, lines
    assert mock.tunnels[:1] == ["CONNECT gw.prd.api.enedis.fr:443 HTTP/1.1"]


def test_an_exchange_sent_again_after_its_connection_closed_is_no_503(certs):
    """Over HTTP/1.1 a reused connection that the upstream resets without a byte
    of reply may have been closed while idle, so the exchange goes again; but its
    form did reach the upstream, which may have spent the code. Still waiting
    for a connection at its limit, it is answered 504, not 503."""
    token = json_reply(TOKEN)
    replies = iter([token, Reply(cut=0)])  # reset at once, without a byte of reply
    with MockUpstream(certs, h2=False, script=lambda req: next(replies, token)) as mock, \
            AdminRelay(env={**mock.relay_env(), **LIMIT}, preexec_fn=one_loop) as relay:
        assert slow_get(relay, CODE_QUERY).status == 200
        mock.tls_stall = 5  # the connection it would go again on is not ready in time
        resp = slow_get(relay, CODE_QUERY.replace("c0de", "second"))
        lines = relay.log_lines()
    assert resp.status == 504, lines
    assert queued_entries(lines) == [], lines
    assert [r.body.split(b"code=")[1][:6] for r in mock.requests] == [b"c0de&g", b"second"]

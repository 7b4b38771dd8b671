"""Bursts of /token callers that meet a limit of the relay's own: a cold relay
under a lowered descriptor limit, holding many parked connections, before an
upstream that hangs (every caller gets 503 or 504, none a 502 of a client that
could not start for want of a descriptor), and callers
past the cap of HTTP/1.1 connections, who get either their answer or a 503
for an exchange whose form never left (a 504 only for one whose form did).

The sizes can be raised (OAUTH_RELAY_COLD_CALLERS, OAUTH_RELAY_QUEUE_CALLERS,
OAUTH_RELAY_QUEUE_DELAY, OAUTH_RELAY_QUEUE_LIMIT): scripts/stress runs 2,000
cold callers and 10,000 queued ones before an upstream answering in 2.5 s."""

import asyncio
import collections
import os
import threading

import burst_client
from mock_upstream import MockUpstream, Reply, json_reply
from relay_harness import Relay, descriptor_limit, one_loop, peer_sockets, require_open_files

COLD_CALLERS = int(os.environ.get("OAUTH_RELAY_COLD_CALLERS", "1200"))
PARKED = 800  # keep-alive connections the cold relay holds when the callers come
QUEUE_CALLERS = int(os.environ.get("OAUTH_RELAY_QUEUE_CALLERS", "600"))
QUEUE_DELAY = float(os.environ.get("OAUTH_RELAY_QUEUE_DELAY", "0.5"))
QUEUE_LIMIT = os.environ.get("OAUTH_RELAY_QUEUE_LIMIT", "2s")
TOKEN = {"access_token": "at-cold", "token_type": "Bearer", "expires_in": 3600}


def query(code):
    return "/token?client_id=cid&client_secret=cold-secret&code=%s&grant_type=authorization_code" % code


def callers(port, codes, timeout):
    """Every code's caller at once; returns {code: status or failure text}."""
    async def run():
        gate = burst_client._Gate(512)
        return await asyncio.gather(*(
            burst_client._one(port, burst_client.request_bytes(query(c)), timeout, None, gate) for c in codes))
    return dict(zip(codes, asyncio.run(run())))


def test_a_cold_relay_under_a_low_descriptor_limit_answers_no_502(certs):
    require_open_files(COLD_CALLERS + PARKED + 512)
    release = threading.Event()
    hang = lambda req: Reply(hold=release, hold_limit=60, close=True)
    # One event loop, whose callers' sockets meet the client's start at once.
    with MockUpstream(certs, script=hang) as mock, \
            Relay(env={**mock.relay_env(), "UPSTREAM_TIMEOUT": "2s"}, preexec_fn=descriptor_limit(1024, one_loop)) as relay:
        parked = [relay.connect() for _ in range(PARKED)]
        try:
            for s in parked:
                s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n")
            for s in parked:
                assert s.recv(4096).startswith(b"HTTP/1.1 200 ")
            outcomes = collections.Counter(callers(relay.port, range(COLD_CALLERS), timeout=30).values())
        finally:
            release.set()
            for s in parked:
                s.close()
        errors = [line for line in relay.log_lines() if 'level="error"' in line and "in flight" not in line]
    print("\n%d cold callers beside %d parked connections, descriptor limit 1024: %s"
          % (COLD_CALLERS, PARKED, dict(outcomes)))
    assert set(outcomes) <= {503, 504}, (dict(outcomes), errors[:3])
    assert outcomes[504] > 0


def test_callers_past_the_http11_connection_cap_get_their_answer_or_a_503_that_never_left(certs):
    require_open_files(QUEUE_CALLERS + 512)
    delay = {"value": 0.0}
    with MockUpstream(certs, h2=False, script=lambda req: json_reply(TOKEN, delay=delay["value"])) as mock, \
            Relay(env={**mock.relay_env(), "UPSTREAM_TIMEOUT": QUEUE_LIMIT,
                       "UPSTREAM_MAX_INFLIGHT": str(QUEUE_CALLERS)}) as relay:
        assert callers(relay.port, ["warm"], timeout=10) == {"warm": 200}
        delay["value"] = QUEUE_DELAY
        # A connection whose exchange ran past its limit closes, and another may
        # open in its place: the cap is on the relay's connections open at once.
        done, most = threading.Event(), [0]

        def watch():
            while not done.wait(0.02):
                most[0] = max(most[0], peer_sockets(relay.proc.pid, {mock.proxy_port}))

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            replies = callers(relay.port, ["c%d" % i for i in range(QUEUE_CALLERS)], timeout=120)
        finally:
            done.set()
            watcher.join()
        sent = {r.body.decode().split("code=")[1].split("&")[0] for r in mock.requests}
    by_status = collections.defaultdict(set)
    for code, status in replies.items():
        by_status[status].add(code)
    print("\n%d callers over HTTP/1.1, upstream %.1f s, limit %s: %s; the upstream saw %d forms" % (
        QUEUE_CALLERS, QUEUE_DELAY, QUEUE_LIMIT, {k: len(v) for k, v in by_status.items()}, len(sent) - 1))
    assert set(by_status) <= {200, 503, 504}, {k: len(v) for k, v in by_status.items()}
    assert by_status[503], "the cap was never reached: no caller waited past its limit"
    assert not by_status[503] & sent  # a 503 only for a code that never left
    assert by_status[200] | by_status[504] <= sent
    assert 0 < most[0] <= 100, most

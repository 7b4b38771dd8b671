"""An upstream that takes the connection and never answers: each exchange ends at
its time limit, exchanges in flight have a bound past which /token is refused at
once, a caller that hangs up has its connection closed at once, and with
callers arriving and leaving the relay's descriptors stay bounded and
/healthcheck keeps answering.

The scale can be raised (OAUTH_RELAY_HANG_CALLERS, and the relay's descriptor
limit OAUTH_RELAY_HANG_NOFILE): scripts/stress runs 20,000 callers."""

import os
import socket
import threading
import time

import pytest

from burst_client import burst
from mock_upstream import MockUpstream, Reply, TOKEN_HOST, json_reply
from relay_harness import (Relay, SocketReader, descriptor_limit, one_loop, peer_sockets, read_response,
                           require_open_files)

TOKEN_URL = "https://%s/v1/oauth2/token" % TOKEN_HOST
QUERY = "/token?client_id=cid&client_secret=hang-secret&code=c0de&grant_type=authorization_code"
ERROR_ENTRY = 'level="error" msg="Post \\"%s\\": ' % TOKEN_URL
CALLERS = int(os.environ.get("OAUTH_RELAY_HANG_CALLERS", "3000"))
NOFILE = int(os.environ.get("OAUTH_RELAY_HANG_NOFILE", "512"))
PROMPT = 5  # seconds: a liveness bound, not a speed goal


@pytest.fixture
def hanging(certs):
    """A mock that takes every request and answers none until the test ends."""
    release = threading.Event()
    with MockUpstream(certs, script=lambda req: Reply(hold=release, hold_limit=600, close=True)) as m:
        try:
            yield m
        finally:
            release.set()


def get(relay, target=QUERY, timeout=30, close=True):
    with relay.connect() as s:
        s.settimeout(timeout)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                   % (target, "Connection: close\r\n" if close else "")).encode())
        return read_response(s)


def open_files(relay):
    return len(os.listdir("/proc/%d/fd" % relay.proc.pid))


def healthcheck_answers(relay):
    try:
        with relay.connect() as s:
            s.settimeout(PROMPT)
            s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n")
            return read_response(s).body == b"OK\n"
    except OSError:
        return False


@pytest.mark.parametrize("setting, limit, text", [
    ("500ms", 0.5, "500ms"),
    ("1s", 1.0, "1s"),
])
def test_an_exchange_ends_at_its_time_limit(hanging, setting, limit, text):
    with Relay(env={**hanging.relay_env(), "UPSTREAM_TIMEOUT": setting}) as relay:
        started = time.monotonic()
        resp = get(relay)
        took = time.monotonic() - started
        lines = relay.log_lines()
    assert (resp.status, resp.body) == (504, b"Gateway Timeout\n")
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    assert limit <= took < limit + 2, took
    [entry] = [line for line in lines if ERROR_ENTRY in line]
    assert entry.endswith(ERROR_ENTRY + 'exchange took longer than %s"' % text), entry


def test_past_the_bound_on_exchanges_in_flight_token_is_refused_at_once(certs):
    """Two rounds: each fills the bound with two held exchanges, has a third
    refused at once, then lets the two end. A refused exchange gives its place
    back, so the second round is admitted in full."""
    token = json_reply({"access_token": "at-1"})
    gate = {}
    script = lambda req: Reply(body=token.body, hold=gate["release"], hold_limit=30)
    with MockUpstream(certs, script=script) as mock, \
            Relay(env={**mock.relay_env(), "UPSTREAM_MAX_INFLIGHT": "2"}) as relay:
        rounds = []
        for n in range(2):
            gate["release"] = threading.Event()
            results = []
            held = [threading.Thread(target=lambda: results.append(get(relay))) for _ in range(2)]
            for t in held:
                t.start()
            mock.wait_requests(2 * n + 2)
            started = time.monotonic()
            refused = get(relay)
            took = time.monotonic() - started
            gate["release"].set()
            for t in held:
                t.join(30)
            rounds.append(([r.status for r in results], refused, took))
        lines = relay.log_lines()
        upstream_saw = len(mock.requests)
    for statuses, refused, took in rounds:
        assert statuses == [200, 200]
        assert (refused.status, refused.body) == (503, b"Service Unavailable\n")
        assert refused.header("Retry-After") == "1"
        assert took < PROMPT
    assert upstream_saw == 4
    assert any(line.endswith(ERROR_ENTRY + '2 exchanges already in flight"') for line in lines), lines


def test_a_caller_that_hangs_up_is_closed_at_once(hanging):
    with Relay(env=hanging.relay_env()) as relay:
        callers = []
        for _ in range(20):
            s = relay.connect()
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % QUERY).encode())
            callers.append(s)
        ports = {s.getsockname()[1] for s in callers}

        def held(peers):
            return peer_sockets(relay.proc.pid, peers)
        hanging.wait_requests(20)
        # A row the table's reader missed (see tcp_sockets) only delays this.
        deadline = time.monotonic() + PROMPT
        while held(ports) < 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        waiting = held(ports)
        for s in callers:
            s.close()
        deadline = time.monotonic() + PROMPT
        while held(ports) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = held(ports)
        upstream = held({hanging.proxy_port})
    # The callers' sockets are gone, and the exchanges still wait upstream.
    assert (waiting, left) == (20, 0)
    assert upstream > 0


@pytest.mark.parametrize("close, answered", [
    # Keep-alive: the end of the caller's sending side ends the connection.
    (False, False),
    # The reply closes the connection: a caller that shut down its sending side
    # (as HTTP/1.0 clients do) still reads its reply.
    (True, True),
])
def test_a_half_closed_caller(certs, close, answered):
    token = json_reply({"access_token": "at-1"}, delay=0.5)
    with MockUpstream(certs, script=lambda req: token) as mock, Relay(env=mock.relay_env()) as relay:
        with relay.connect() as s:
            s.settimeout(10)
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                       % (QUERY, "Connection: close\r\n" if close else "")).encode())
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n") == answered, reply[:200]
    if not answered:
        assert reply == b""


def test_a_request_pipelined_behind_a_waiting_exchange_is_served_next(certs):
    """The watch for a hang-up reads none of the bytes that follow the request."""
    token = json_reply({"access_token": "at-1"}, delay=0.5)
    with MockUpstream(certs, script=lambda req: token) as mock, Relay(env=mock.relay_env()) as relay:
        with relay.connect() as s:
            s.settimeout(10)
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % QUERY).encode())
            time.sleep(0.2)  # the exchange is under way
            s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            reader = SocketReader(s)
            first = read_response(s, reader=reader)
            second = read_response(s, reader=reader)
    assert (first.status, second.status, second.body) == (200, 200, b"OK\n")


def test_callers_coming_and_going_before_a_hanging_upstream_hold_nothing(hanging):
    """With 512 descriptors the bound on exchanges in flight is 174 (half of
    what is left after 64 of the relay's own and 100 upstream connections);
    callers past it are refused at once, callers who leave are closed. Up to
    200 callers are under way at once, each leaving after 0.1 s, while a probe
    counts the relay's descriptors and asks /healthcheck."""
    require_open_files(1024)
    with Relay(env=hanging.relay_env(), preexec_fn=descriptor_limit(NOFILE)) as relay:
        done = threading.Event()
        probe = {"most": 0, "checks": 0, "failed": 0}

        def watch():
            while not done.wait(0.1):
                probe["most"] = max(probe["most"], open_files(relay))
                probe["checks"] += 1
                probe["failed"] += not healthcheck_answers(relay)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            outcomes = burst(relay.port, QUERY, CALLERS, timeout=PROMPT, leave_after=0.1, concurrent=200)
        finally:
            done.set()
            watcher.join()
        refused = burst(relay.port, QUERY, 50, timeout=PROMPT)
        rss = relay.rss_kib()
    print("\n%d callers came and went (descriptor limit %d): at most %d descriptors open, %d KiB "
          "resident, %d of %d health checks failed; then %s" % (
              CALLERS, NOFILE, probe["most"], rss, probe["failed"], probe["checks"], dict(refused)))
    assert outcomes == {"left": CALLERS}, dict(outcomes)
    assert probe["failed"] == 0 and probe["checks"] > 0, probe
    assert probe["most"] < NOFILE - 64, probe
    assert refused == {503: 50}, dict(refused)


@pytest.mark.parametrize("h2", [True, False], ids=["h2", "http1.1"])
def test_a_connection_whose_exchange_timed_out_does_not_stay_taken(certs, h2):
    """With one connection to the upstream, an exchange that ran past its limit
    gives the connection back (its stream reset, or over HTTP/1.1 the connection
    closed): the next exchange is served, not left waiting for a connection."""
    release = threading.Event()
    token = json_reply({"access_token": "at-1"})

    def script(req):
        return Reply(hold=release, hold_limit=60, close=True) if b"silent" in req.body else token

    env = {"UPSTREAM_TIMEOUT": "500ms", "UPSTREAM_MAX_CONNECTIONS": "1"}
    try:
        with MockUpstream(certs, h2=h2, script=script) as mock, \
                Relay(env={**mock.relay_env(), **env}, preexec_fn=one_loop) as relay:
            assert get(relay).status == 200
            timed_out = get(relay, QUERY.replace("client_id=cid", "client_id=silent"))
            after = [get(relay).status for _ in range(2)]
    finally:
        release.set()
    assert (timed_out.status, after) == (504, [200, 200])


def test_a_connection_gone_silent_takes_no_exchange_after_one_timed_out(certs):
    """An HTTP/2 connection that went silent as a whole (a server hung, a
    connection dropped on the way without a reset) carries no exchange after the
    one that ran past its limit: the next goes on a new connection."""
    release = threading.Event()
    token = json_reply({"access_token": "at-1"})

    def script(req):
        return Reply(hold=release, hold_limit=60, close=True, freeze=True) if b"silent" in req.body else token

    try:
        with MockUpstream(certs, script=script) as mock, \
                Relay(env={**mock.relay_env(), "UPSTREAM_TIMEOUT": "500ms"}, preexec_fn=one_loop) as relay:
            assert get(relay).status == 200
            timed_out = get(relay, QUERY.replace("client_id=cid", "client_id=silent"))
            after = get(relay)
            carried = [r.connection for r in mock.requests]
    finally:
        release.set()
    assert (timed_out.status, after.status) == (504, 200)
    assert carried == [1, 1, 2]

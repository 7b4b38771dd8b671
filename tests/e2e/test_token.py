"""/token against the mock upstream: what goes up the wire, and what comes back."""

import concurrent.futures
import itertools
import os
import threading
import time

import pytest

from burst_client import burst
from mock_upstream import MockUpstream, Reply, TOKEN_HOST, json_reply, redirect
from relay_harness import Relay, free_port, one_loop, read_response
from token_sample import CODE_QUERY, TOKEN, TOKEN_JSON

TOKEN_URL = "https://%s/v1/oauth2/token" % TOKEN_HOST
CODE_FORM = b"client_id=cid&client_secret=sec&code=c0de&grant_type=authorization_code"

SEND_ENTRY = 'msg="Send request to token endpoint%s"' % TOKEN_URL
STATUS_ENTRY = 'msg="Endpoint response with status'
ERROR_ENTRY = 'msg="Post \\"%s\\": ' % TOKEN_URL


@pytest.fixture
def upstream(certs):
    """A mock answering every request with the token JSON; tests replace its script."""
    with MockUpstream(certs, script=lambda req: json_reply(TOKEN)) as m:
        yield m


def relay_for_env(env, **kw):
    return Relay(env={"LOGLEVEL": "debug", **env}, **kw)


def relay_for(mock, **kw):
    return relay_for_env(mock.relay_env(), **kw)


def mock_protocols(mock):
    return {r.protocol for r in mock.requests}


def slow_get(relay, target, timeout=30):
    """A GET that waits longer for its reply than the harness's own 10 s."""
    with relay.connect() as s:
        s.settimeout(timeout)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                   % target).encode())
        return read_response(s)


def index_of(lines, text):
    """The index of the first line holding `text`, or None."""
    return next((i for i, line in enumerate(lines) if text in line), None)


def test_the_form_and_headers_that_reach_the_upstream(upstream):
    with relay_for(upstream) as relay:
        resp = relay.get("/token?client_id=a+b%2Bc&client_secret=s%3D1&code=%25x&grant_type=g")
        lines = relay.log_lines()
    assert resp.status == 200
    assert resp.header("Content-Type") == "application/json"
    assert resp.body == TOKEN_JSON
    [req] = upstream.requests
    assert upstream.tunnels == ["CONNECT %s:443 HTTP/1.1" % TOKEN_HOST]
    assert (req.method, req.path, req.authority, req.protocol) == (
        "POST", "/v1/oauth2/token", TOKEN_HOST, "h2")
    assert req.body == b"client_id=a+b%2Bc&client_secret=s%3D1&code=%25x&grant_type=g"
    # The client's own headers, and of ours only the form's type.
    assert sorted(req.header_names()) == [
        "accept", "accept-encoding", "content-length", "content-type", "user-agent"]
    assert req.header("content-type") == "application/x-www-form-urlencoded"
    assert req.header("accept-encoding") == "gzip"
    assert req.header("user-agent") == "oauth-relay-http/2"
    send, status = index_of(lines, SEND_ENTRY), index_of(lines, STATUS_ENTRY + '200 OK"')
    assert send is not None and status is not None and send < status, lines
    assert index_of(lines, 'level="error"') is None, lines


# Body mode cuts fixed widths: 36 bytes of client_id and client_secret, 46 of refresh_token.
BODY_ID, BODY_SECRET = "B0dy1d-0123456789-0123456789-0123456", "B0dySecret-0123456789-0123456789-012"
BODY_REFRESH = "B0dyRefresh-0123456789-0123456789-0123456789-0"


@pytest.mark.parametrize("method, target, body, form", [
    ("GET", CODE_QUERY + "&refresh_token=rt-9", b"",
     b"client_id=cid&client_secret=sec&code=c0de&grant_type=refresh_token&refresh_token=rt-9"),
    ("POST", "/token",
     ("client_id=%s&client_secret=%s&grant_type=authorization_code&refresh_token=%s"
      % (BODY_ID, BODY_SECRET, BODY_REFRESH)).encode(),
     ("client_id=%s&client_secret=%s&code=&grant_type=refresh_token&refresh_token=%s"
      % (BODY_ID, BODY_SECRET, BODY_REFRESH)).encode()),
], ids=["query", "body"])
def test_a_refresh_token_makes_the_grant_a_refresh_whatever_grant_the_caller_named(
        upstream, method, target, body, form):
    assert (len(BODY_ID), len(BODY_SECRET), len(BODY_REFRESH)) == (36, 36, 46)
    with relay_for(upstream) as relay:
        resp = relay.get(target, method=method, body=body)
    assert (resp.status, resp.body) == (200, TOKEN_JSON)
    [req] = upstream.requests
    assert req.body == form


def test_the_reply_escapes_what_html_and_script_would_read_as_markup(upstream):
    # The upstream writes U+2028 as a JSON escape and U+2029 as its UTF-8 bytes.
    upstream.script = lambda req: Reply(
        body=b'{"access_token":"<b>&\\u2028","scope":"\xe2\x80\xa9"}')
    with relay_for(upstream) as relay:
        resp = relay.get(CODE_QUERY)
    assert resp.status == 200
    assert resp.body == (b'{"access_token":"\\u003cb\\u003e\\u0026\\u2028","token_type":"",'
                         b'"expires_in":0,"refresh_token":"","scope":"\\u2029","refresh_token_issued_at":"",'
                         b'"issued_at":"","usage_points_id":""}\n')


def test_an_exchange_before_the_trust_store_is_read_holds_up_no_event_loop(upstream, tmp_path):
    """The trusted certificates are read once, at start, off the event loops: here
    from a pipe that stays empty for a while. The relay on one core has one event
    loop, which goes on answering while the first exchange waits for them; the
    next exchange does not read them again."""
    fifo = tmp_path / "ca.pem"
    os.mkfifo(fifo)
    core = min(os.sched_getaffinity(0))
    env = {"HTTPS_PROXY": upstream.proxy_url, "SSL_CERT_FILE": str(fifo)}
    with relay_for_env(env, preexec_fn=lambda: os.sched_setaffinity(0, {core})) as relay, \
            concurrent.futures.ThreadPoolExecutor(1) as pool:
        first = pool.submit(slow_get, relay, CODE_QUERY)
        latencies = []
        for _ in range(10):
            started = time.monotonic()
            assert relay.get("/healthcheck").status == 200
            latencies.append(time.monotonic() - started)
            time.sleep(0.05)
        assert not first.done()
        with open(fifo, "wb") as f:
            with open(upstream.ca_file, "rb") as ca:
                f.write(ca.read())
        resp = first.result(timeout=30)
        again = relay.get(CODE_QUERY)
    assert resp.status == 200 and resp.body == TOKEN_JSON
    assert again.status == 200 and again.body == TOKEN_JSON
    assert max(latencies) < 0.5, latencies


@pytest.mark.parametrize("h2, reason, logged", [
    (True, None, "200 OK"),
    (False, None, "200 OK"),
    # HTTP/1.1 carries the upstream's own reason phrase into the entry.
    (False, "Fine", "200 Fine"),
])
def test_http2_when_offered_and_http11_otherwise(certs, h2, reason, logged):
    script = lambda req: json_reply(TOKEN, reason=reason)
    with MockUpstream(certs, h2=h2, script=script) as mock, relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 200 and resp.body == TOKEN_JSON
    assert mock.requests[0].protocol == ("h2" if h2 else "HTTP/1.1")
    assert mock.requests[0].body == CODE_FORM
    assert index_of(lines, STATUS_ENTRY + logged + '"') is not None, lines


@pytest.mark.parametrize("h2", [True, False])
def test_sequential_exchanges_reuse_one_connection(certs, h2):
    with MockUpstream(certs, h2=h2, script=lambda req: json_reply(TOKEN)) as mock, \
            relay_for(mock, preexec_fn=one_loop) as relay:
        for _ in range(4):
            assert relay.get(CODE_QUERY).status == 200
    assert len(mock.requests) == 4
    assert mock.connections() == [1]
    assert len(mock.tunnels) == 1
    # A transfer used again sends the very request a new one does: the same
    # target and the same headers in the same order.
    first = mock.requests[0]
    assert (first.method, first.path) == ("POST", "/v1/oauth2/token")
    assert (first.authority if h2 else first.header("host")) == TOKEN_HOST
    assert first.header_names() == ([] if h2 else ["host"]) + [
        "user-agent", "accept", "accept-encoding", "content-length", "content-type"]
    for later in mock.requests[1:]:
        assert (later.method, later.path, later.authority, later.headers) == (
            first.method, first.path, first.authority, first.headers)


def test_concurrent_exchanges_share_one_http2_connection(upstream):
    n = 32
    arrived = itertools.count(1)
    all_in = threading.Event()

    def script(req):
        # Every reply waits until all n requests are in flight at once.
        if next(arrived) >= n:
            all_in.set()
        return json_reply(TOKEN, hold=all_in)

    upstream.script = script
    with relay_for(upstream, preexec_fn=one_loop) as relay:
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            replies = list(pool.map(lambda _: relay.get(CODE_QUERY), range(n)))
    assert all_in.is_set(), "the upstream never had every exchange in flight"
    assert [r.status for r in replies] == [200] * n
    assert all(r.body == TOKEN_JSON for r in replies)
    assert mock_protocols(upstream) == {"h2"}
    assert upstream.connections() == [1]


def test_an_http2_upstream_answering_before_the_body_loses_no_exchange(certs):
    # A server with a fixed reply answers each stream on its headers and then
    # resets it with NO_ERROR; an exchange whose body had not gone out by then
    # failed ("Stream error in the HTTP/2 framing layer") unless it went again.
    # Many exchanges on one loop's one connection keep the loop's rounds long
    # enough for replies to overtake bodies.
    n = 3000
    with MockUpstream(certs, script=lambda req: json_reply(TOKEN), answer_on_headers=True) as mock, \
            Relay(env=mock.relay_env(), preexec_fn=one_loop) as relay:
        outcomes = burst(relay.port, CODE_QUERY, n, timeout=60, concurrent=100)
        errors = [line for line in relay.log_lines() if 'level="error"' in line]
    assert outcomes == {200: n}, (dict(outcomes), errors[:3])
    # The mock did answer on the headers: no request body was ever in when it did.
    assert {r.body for r in mock.requests} == {b""}
    assert mock.connections() == [1]


def test_a_stream_ended_after_the_form_arrived_is_not_sent_again(upstream):
    # The server had the form (and may have used the code): the exchange fails
    # rather than reaching it twice.
    upstream.script = lambda req: Reply(reset=True)
    with relay_for(upstream) as relay:
        r = relay.get(CODE_QUERY)
    assert r.status == 502
    assert [(req.protocol, req.body) for req in upstream.requests] == [("h2", CODE_FORM)]


def test_a_gzip_reply_is_decoded(upstream):
    upstream.script = lambda req: json_reply(TOKEN, gzip=True)
    with relay_for(upstream) as relay:
        resp = relay.get(CODE_QUERY)
    assert resp.status == 200
    assert resp.body == TOKEN_JSON


@pytest.mark.parametrize("code, method, body", [
    (301, "GET", b""),
    (302, "GET", b""),
    (303, "GET", b""),
    (307, "POST", CODE_FORM),
    (308, "POST", CODE_FORM),
])
def test_redirects_follow_their_code(upstream, code, method, body):
    def script(req):
        if req.path == "/v1/oauth2/token":
            return redirect(code, "/v1/oauth2/moved")
        return json_reply(TOKEN)

    upstream.script = script
    with relay_for(upstream) as relay:
        resp = relay.get(CODE_QUERY)
    assert resp.status == 200 and resp.body == TOKEN_JSON
    first, moved = upstream.requests
    assert (first.method, first.body) == ("POST", CODE_FORM)
    assert (moved.path, moved.method, moved.body) == ("/v1/oauth2/moved", method, body)
    # The form's type goes only with the form.
    expected_type = "application/x-www-form-urlencoded" if body else None
    assert moved.header("content-type") == expected_type
    assert moved.connection == first.connection


def test_each_exchange_starts_clean_on_a_reused_transfer(upstream):
    # Finished transfers are reset and used again: a redirect followed as a GET
    # must leave nothing to the next exchange, which posts its own form.
    refresh_query = ("/token?client_id=cid&client_secret=sec&code=&grant_type=refresh_token"
                     "&refresh_token=rt-2")

    def script(req):
        if req.path == "/v1/oauth2/token" and b"code=c0de" in req.body:
            return redirect(303, "/v1/oauth2/moved")
        return json_reply(TOKEN)

    upstream.script = script
    with relay_for(upstream) as relay:
        assert relay.get(CODE_QUERY).status == 200
        assert relay.get(refresh_query).status == 200
        assert relay.get(refresh_query).status == 200
    first, moved, second, third = upstream.requests
    assert (moved.method, moved.path, moved.body) == ("GET", "/v1/oauth2/moved", b"")
    for later in (second, third):
        assert (later.method, later.path) == ("POST", "/v1/oauth2/token")
        assert later.body == b"client_id=cid&client_secret=sec&code=&grant_type=refresh_token&refresh_token=rt-2"
        assert later.header("content-type") == "application/x-www-form-urlencoded"


def test_a_redirect_loop_stops_after_ten_redirects(upstream):
    hops = itertools.count(1)
    upstream.script = lambda req: redirect(302, "/loop/%d" % next(hops))
    with relay_for(upstream) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 502
    assert resp.body == b"Bad Gateway\n"
    assert len(upstream.requests) == 11
    status = index_of(lines, STATUS_ENTRY + '302 Found"')
    error = index_of(lines, ERROR_ENTRY + 'stopped after 10 redirects"')
    assert status is not None and error is not None and status < error, lines
    assert 'level="error"' in lines[error]


def test_an_upstream_that_cannot_be_reached(certs):
    port = free_port()  # nothing listens there
    with relay_for_env({"HTTPS_PROXY": "http://127.0.0.1:%d" % port,
                        "SSL_CERT_FILE": certs.ca_file}) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 502
    assert resp.body == b"Bad Gateway\n"
    error = index_of(lines, ERROR_ENTRY)
    assert error is not None, lines
    assert "127.0.0.1 port %d" % port in lines[error]
    assert index_of(lines, STATUS_ENTRY) is None, lines


@pytest.mark.parametrize("trust, trusted", [
    ("SSL_CERT_FILE", True),
    ("SSL_CERT_DIR", True),
    (None, False),  # the system's roots do not know the test CA
])
def test_where_the_trusted_roots_come_from(upstream, trust, trusted):
    env = {"HTTPS_PROXY": upstream.proxy_url}
    if trust:
        env[trust] = {"SSL_CERT_FILE": upstream.certs.ca_file,
                      "SSL_CERT_DIR": upstream.certs.ca_dir}[trust]
    with relay_for_env(env) as relay:
        resp = relay.get(CODE_QUERY)
    assert resp.status == (200 if trusted else 502)
    assert len(upstream.requests) == (1 if trusted else 0)


@pytest.mark.parametrize("case", ["untrusted certificate", "closed without reply", "tunnel refused"])
def test_failed_exchanges_without_a_reply(certs, case):
    mock = MockUpstream(certs, trusted=case != "untrusted certificate",
                        refuse_connect=case == "tunnel refused",
                        script=lambda req: Reply(close=True))
    with mock, relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 502
    assert resp.body == b"Bad Gateway\n"
    assert index_of(lines, ERROR_ENTRY) is not None, lines
    assert index_of(lines, STATUS_ENTRY) is None, lines
    if case == "untrusted certificate":
        assert mock.requests == [] and mock.handshake_failures == 1
        assert "certificate" in lines[index_of(lines, ERROR_ENTRY)]


@pytest.mark.parametrize("status, logged, body", [
    (400, "400 Bad Request", b"Bad Request\n"),
    (401, "401 Unauthorized", b"Unauthorized\n"),
    (500, "500 Internal Server Error", b"Internal Server Error\n"),
])
def test_refusals_carry_the_upstream_status(upstream, status, logged, body):
    upstream.script = lambda req: json_reply({"error": "invalid_grant"}, status=status)
    with relay_for(upstream) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == status
    assert resp.body == body
    assert index_of(lines, STATUS_ENTRY + logged + '"') is not None, lines


def test_an_exchange_runs_to_its_end_when_the_caller_has_gone(upstream):
    gone = threading.Event()
    upstream.script = lambda req: json_reply(TOKEN, hold=gone)
    with relay_for(upstream) as relay:
        with relay.connect() as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % CODE_QUERY).encode())
            upstream.wait_requests(1)
        gone.set()  # the caller's connection is closed: now the upstream answers
        deadline = time.monotonic() + 10
        while index_of(relay.log_lines(), STATUS_ENTRY + '200 OK"') is None:
            assert time.monotonic() < deadline, relay.log_lines()
        assert relay.get(CODE_QUERY).status == 200

"""/token against the mock upstream where the wire is at fault or out of the
ordinary: the proxy (https, userinfo, a refused tunnel), HTTP/2 streams the
server did not process (REFUSED_STREAM, above a GOAWAY's last stream id),
redirect chains over both protocols, certificate faults, replies beyond one
flow-control window or cut into one-byte frames, and the reply cap on a gzip
body. Each exchange goes through HTTPS_PROXY to the mock, trusted through
SSL_CERT_FILE."""

import base64
import concurrent.futures
import gzip
import json
import socket

import pytest

from mock_upstream import MockUpstream, Reply, json_reply, redirect
from relay_harness import one_loop
from test_token import ERROR_ENTRY, STATUS_ENTRY, index_of, relay_for, relay_for_env
from token_sample import CODE_QUERY, TOKEN, TOKEN_JSON

CODE_FORM = b"client_id=cid&client_secret=sec&code=c0de&grant_type=authorization_code"
REPLY_CAP = 1048576  # bytes of a decoded upstream reply
PROTOCOLS = pytest.mark.parametrize("h2", [True, False], ids=["h2", "http1.1"])


def relayed(record):
    """The relay's reply to an upstream `record` whose members stand in the relay's order."""
    return json.dumps(record, separators=(",", ":")).encode() + b"\n"


def error_entry(lines):
    i = index_of(lines, ERROR_ENTRY)
    assert i is not None, lines
    return lines[i]


# --- the proxy ------------------------------------------------------------------

@pytest.mark.parametrize("proxy_tls", [False, True], ids=["http-proxy", "https-proxy"])
def test_the_tunnel_through_the_proxy_carries_its_userinfo(certs, proxy_tls):
    with MockUpstream(certs, proxy_tls=proxy_tls, script=lambda req: json_reply(TOKEN)) as mock:
        url = mock.proxy_url.replace("://", "://relay%20user:p%40ss@")
        with relay_for_env({"HTTPS_PROXY": url, "SSL_CERT_FILE": mock.ca_file}) as relay:
            resp = relay.get(CODE_QUERY)
    assert (resp.status, resp.body) == (200, TOKEN_JSON)
    [head] = mock.tunnel_heads
    assert head.startswith("CONNECT gw.prd.api.enedis.fr:443 HTTP/1.1\r\n"), head
    sent = [line.split(":", 1)[1].strip() for line in head.split("\r\n")
            if line.lower().startswith("proxy-authorization:")]
    assert sent == ["Basic " + base64.b64encode(b"relay user:p@ss").decode()], head
    assert len(mock.requests) == 1


@pytest.mark.parametrize("proxy, served", [
    ("schemeless", True),  # host and port alone: an http proxy
    ("socks5h", False),    # SOCKS is not served: a clear refusal, not a silent direct connection
    ("ftp", False),        # a scheme no proxy is reached by
])
def test_the_proxy_schemes_served(certs, proxy, served):
    with MockUpstream(certs, script=lambda req: json_reply(TOKEN)) as mock:
        url = {"socks5h": mock.proxy_url.replace("http://", "socks5h://"), "schemeless": mock.proxy_url.split("://", 1)[1],
               "ftp": mock.proxy_url.replace("http://", "ftp://")}[proxy]
        with relay_for_env({"HTTPS_PROXY": url, "SSL_CERT_FILE": mock.ca_file}) as relay:
            resp = relay.get(CODE_QUERY)
            lines = relay.log_lines()
    if served:
        assert (resp.status, resp.body) == (200, TOKEN_JSON)
        assert mock.tunnels == ["CONNECT gw.prd.api.enedis.fr:443 HTTP/1.1"]
    else:
        assert resp.status == 502
        assert "scheme" in error_entry(lines).lower() and proxy in error_entry(lines), lines
        assert mock.tunnels == []


@pytest.mark.parametrize("status", [403, 407, 502])
def test_a_refused_tunnel_names_the_proxy_status(certs, status):
    with MockUpstream(certs, refuse_connect=status) as mock, relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 502
    assert str(status) in error_entry(lines), lines
    assert index_of(lines, STATUS_ENTRY) is None, lines
    assert mock.requests == []


# --- streams the server did not process ---------------------------------------------

@pytest.mark.parametrize("refused", [1, 3])
def test_a_refused_stream_goes_again_and_is_answered_once(certs, refused):
    with MockUpstream(certs, refuse_streams=refused, script=lambda req: json_reply(TOKEN)) as mock, \
            relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert (resp.status, resp.body) == (200, TOKEN_JSON)
    assert mock.refused == refused
    assert [(r.protocol, r.body) for r in mock.requests] == [("h2", CODE_FORM)]
    assert index_of(lines, 'level="error"') is None, lines


def test_a_stream_refused_nine_times_is_given_up(certs):
    with MockUpstream(certs, refuse_streams=100, script=lambda req: json_reply(TOKEN)) as mock, \
            relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 502
    assert error_entry(lines).endswith('refused by the upstream 9 times unprocessed"'), lines
    assert (mock.refused, mock.requests) == (9, [])


def test_a_connection_that_refused_a_stream_gives_its_place_to_a_new_one(certs):
    """With one connection allowed, the one that refused a stream takes nothing
    new: it closes once its streams have ended, so that the refused exchange
    goes again on a connection opened in its place."""
    with MockUpstream(certs, refuse_streams=1, script=lambda req: json_reply(TOKEN)) as mock, \
            relay_for_env({**mock.relay_env(), "UPSTREAM_MAX_CONNECTIONS": "1", "UPSTREAM_TIMEOUT": "3s"},
                          preexec_fn=one_loop) as relay:
        resp = relay.get(CODE_QUERY)
    assert (resp.status, resp.body) == (200, TOKEN_JSON)
    assert mock.refused == 1
    assert [r.connection for r in mock.requests] == [2]


def test_a_stream_above_an_early_goaway_goes_again_on_a_new_connection(certs):
    """The connection takes two requests, then a GOAWAY for the third stream: the
    second request's reply waits for that GOAWAY, so the third stream was sent
    on the connection before the server refused it."""
    mock = MockUpstream(certs, goaway_after=2)
    mock.script = lambda req: json_reply(TOKEN, hold=mock.goaway_sent if len(mock.requests) == 2 else None)
    with mock, relay_for(mock, preexec_fn=one_loop) as relay:
        assert relay.get(CODE_QUERY).status == 200  # the connection is up and carried one
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first = pool.submit(relay.get, CODE_QUERY)
            mock.wait_requests(2)
            second = pool.submit(relay.get, CODE_QUERY)
            replies = [first.result(timeout=30), second.result(timeout=30)]
        lines = relay.log_lines()
    assert mock.goaway_sent.is_set()
    assert [(r.status, r.body) for r in replies] == [(200, TOKEN_JSON)] * 2
    assert mock.beyond_goaway == 1
    assert len(mock.requests) == 3  # each exchange answered once
    assert mock.connections() == [1, 2]
    assert index_of(lines, 'level="error"') is None, lines


# --- redirects -------------------------------------------------------------------------

def chain(hops, code):
    """A script that sends the token path through `hops` redirects of `code`, then answers."""
    def script(req):
        step = int(req.path.rsplit("/", 1)[1]) if req.path.startswith("/hop/") else 0
        if step < hops:
            return redirect(code, "/hop/%d" % (step + 1))
        return json_reply(TOKEN)
    return script


@PROTOCOLS
@pytest.mark.parametrize("code, method, body", [
    (301, "GET", b""), (302, "GET", b""), (303, "GET", b""),
    (307, "POST", CODE_FORM), (308, "POST", CODE_FORM),
])
def test_a_chain_of_redirects_follows_each_code(certs, h2, code, method, body):
    with MockUpstream(certs, h2=h2, script=chain(3, code)) as mock, relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
    assert (resp.status, resp.body) == (200, TOKEN_JSON)
    first, *hops = mock.requests
    assert (first.path, first.method, first.body) == ("/v1/oauth2/token", "POST", CODE_FORM)
    assert [(r.path, r.method, r.body) for r in hops] == [("/hop/%d" % i, method, body) for i in (1, 2, 3)]
    expected_type = "application/x-www-form-urlencoded" if body else None
    assert {r.header("content-type") for r in hops} == {expected_type}
    assert {r.protocol for r in mock.requests} == {"h2" if h2 else "HTTP/1.1"}


@PROTOCOLS
@pytest.mark.parametrize("hops, status", [(10, 200), (11, 502)])
def test_ten_redirects_are_followed_and_the_eleventh_is_not(certs, h2, hops, status):
    with MockUpstream(certs, h2=h2, script=chain(hops, 302)) as mock, relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == status
    assert len(mock.requests) == 11
    stopped = index_of(lines, ERROR_ENTRY + 'stopped after 10 redirects"')
    assert (stopped is not None) == (status == 502), lines


@PROTOCOLS
def test_a_redirect_to_plain_http_is_refused(certs, h2):
    # The plain address is a loopback listener that counts who comes: nobody may.
    with socket.create_server(("127.0.0.1", 0)) as plain:
        plain.settimeout(0.5)
        target = "http://127.0.0.1:%d/v1/oauth2/token" % plain.getsockname()[1]
        with MockUpstream(certs, h2=h2, script=lambda req: redirect(307, target)) as mock, \
                relay_for(mock) as relay:
            resp = relay.get(CODE_QUERY)
            lines = relay.log_lines()
        with pytest.raises(socket.timeout):
            plain.accept()[0].close()
    assert resp.status == 502
    assert len(mock.requests) == 1
    assert error_entry(lines)


# --- certificates ---------------------------------------------------------------------

@pytest.mark.parametrize("fault, words", [
    ("unknown CA", ["certificate", "issuer"]),
    ("wrong host", ["certificate", "gw.prd.api.enedis.fr"]),
    ("expired", ["certificate", "expired"]),
])
def test_a_certificate_fault_is_named_in_the_error_entry(certs, fault, words):
    pair = {"unknown CA": certs.server_pair(trusted=False), "wrong host": certs.wrong_name_pair(),
            "expired": certs.expired_pair()}[fault]
    with MockUpstream(certs, server_pair=pair) as mock, relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 502
    assert mock.requests == []
    entry = error_entry(lines)
    assert all(w in entry.lower() for w in words), entry
    assert index_of(lines, STATUS_ENTRY) is None, lines


# --- the reply's framing and size ---------------------------------------------------------

LARGE = {**TOKEN, "access_token": "W" * 200000}  # three windows of 65,535 bytes and more


@PROTOCOLS
@pytest.mark.parametrize("record, frame", [(LARGE, None), (TOKEN, 1), (TOKEN, 7)],
                         ids=["beyond-one-window", "one-byte-frames", "seven-byte-frames"])
def test_a_reply_arrives_whole_however_it_is_framed(certs, h2, record, frame):
    body = json.dumps(record).encode()
    script = lambda req: Reply(body=body, frame=frame)
    with MockUpstream(certs, h2=h2, script=script) as mock, relay_for(mock) as relay:
        replies = [relay.get(CODE_QUERY) for _ in range(2)]  # a new connection, then a reused one
    assert [(r.status, r.body) for r in replies] == [(200, relayed(record))] * 2


def padded_record(size):
    """A token record of exactly `size` bytes of JSON."""
    frame = json.dumps({"access_token": ""}).encode()
    return b'{"access_token": "' + b"g" * (size - len(frame)) + b'"}'


@PROTOCOLS
@pytest.mark.parametrize("size, status", [(REPLY_CAP, 200), (REPLY_CAP + 1, 502)], ids=["at-cap", "past-cap"])
def test_the_reply_cap_counts_a_gzip_body_decoded(certs, h2, size, status):
    encoded = gzip.compress(padded_record(size))
    assert len(encoded) < 8192  # on the wire far below the cap
    script = lambda req: Reply(headers=[("content-type", "application/json"), ("content-encoding", "gzip")],
                               body=encoded)
    with MockUpstream(certs, h2=h2, script=script) as mock, relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == status
    if status == 200:
        assert json.loads(resp.body)["access_token"] == json.loads(padded_record(size))["access_token"]
    else:
        assert error_entry(lines).endswith('reply body larger than %d bytes"' % REPLY_CAP), lines
    assert len(mock.requests) == 1


@PROTOCOLS
@pytest.mark.parametrize("body, failure", [
    (TOKEN_JSON, "reply body is not valid gzip"),
    (gzip.compress(TOKEN_JSON)[:-8], "reply body is not valid gzip: it ends early"),  # no trailer
], ids=["not-gzip", "cut-short"])
def test_a_gzip_body_that_does_not_decode_whole_is_a_502(certs, h2, body, failure):
    script = lambda req: Reply(headers=[("content-type", "application/json"), ("content-encoding", "gzip")],
                               body=body)
    with MockUpstream(certs, h2=h2, script=script) as mock, relay_for(mock) as relay:
        resp = relay.get(CODE_QUERY)
        lines = relay.log_lines()
    assert resp.status == 502
    assert error_entry(lines).endswith(failure + '"'), lines
    assert len(mock.requests) == 1


def test_bytes_behind_an_http1_reply_are_no_reply_to_the_next_request(certs):
    """A server that sends more than its reply (a second reply, a stray error)
    leaves the connection out of step: the next exchange takes a connection of
    its own, so that no caller is given what came for another request."""
    stale = json.dumps({**TOKEN, "access_token": "stale"}).encode()
    stray = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        len(stale), stale)
    replies = iter([json_reply(TOKEN, after=stray), json_reply({**TOKEN, "access_token": "at-2"})])
    with MockUpstream(certs, h2=False, script=lambda req: next(replies)) as mock, \
            relay_for(mock, preexec_fn=one_loop) as relay:
        first, second = relay.get(CODE_QUERY), relay.get(CODE_QUERY)
    assert (first.status, json.loads(first.body)["access_token"]) == (200, "at-1")
    assert (second.status, json.loads(second.body)["access_token"]) == (200, "at-2")
    assert [r.connection for r in mock.requests] == [1, 2]


@pytest.mark.parametrize("in_body", [False, True], ids=["in-the-head", "in-the-body"])
def test_a_reply_cut_short_on_a_reused_connection_is_not_sent_again(certs, in_body):
    """Some of the reply came, so the upstream had the form: the exchange fails
    rather than spend its code a second time."""
    body = json.dumps(TOKEN).encode()
    head = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n" % len(body)
    cut = len(head) + len(body) // 2 if in_body else len(head) // 2
    replies = iter([json_reply(TOKEN), Reply(body=body, cut=cut)])
    with MockUpstream(certs, h2=False, script=lambda req: next(replies, json_reply(TOKEN))) as mock, \
            relay_for(mock, preexec_fn=one_loop) as relay:
        first, second = relay.get(CODE_QUERY), relay.get(CODE_QUERY)
    assert (first.status, second.status) == (200, 502)
    assert len(mock.requests) == 2

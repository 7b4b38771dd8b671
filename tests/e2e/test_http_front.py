"""The HTTP front of the real binary: health check, 404, the 301 to clean
paths, percent-decoded routing, both loopback addresses, and the server's own
refusals, checked on the wire."""

import re
import socket

import pytest

from relay_harness import Relay, SocketReader, ipv6_loopback, read_response, run

DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  r"\d{4} \d\d:\d\d:\d\d GMT$")
TEXT = "text/plain; charset=utf-8"


@pytest.fixture(scope="module")
def relay():
    with Relay(env={"LOGLEVEL": "debug", "REDIRECT_URI": "https://relay.example/redirect"}) as r:
        yield r


def headers_without_date(resp):
    """The reply's header lines in wire order, with a checked Date left out."""
    date = resp.header("Date")
    assert date and DATE.match(date), resp.raw
    return [(k.decode(), v.decode()) for k, v in resp.headers if k.lower() != b"date"]


@pytest.mark.parametrize("method", ["GET", "POST", "DELETE"])
@pytest.mark.parametrize("target", ["/healthcheck", "/healthcheck?x=1&y"])
def test_healthcheck(relay, method, target):
    resp = relay.get(target, method=method, body=b"ignored" if method == "POST" else b"")
    assert resp.status_line == b"HTTP/1.1 200 OK"
    assert resp.body == b"OK\n"
    assert resp.header_names() == ["Date", "Content-Length", "Content-Type", "Connection"]
    assert headers_without_date(resp) == [("Content-Length", "3"), ("Content-Type", TEXT), ("Connection", "close")]


def test_healthcheck_head_has_headers_and_no_body(relay):
    with relay.connect() as s:
        s.sendall(b"HEAD /healthcheck HTTP/1.1\r\nHost: t\r\n\r\nGET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n")
        reader = SocketReader(s)  # both replies may arrive in one read
        head = read_response(s, head_only=True, reader=reader)
        after = read_response(s, reader=reader)
    assert head.status == 200
    assert headers_without_date(head) == [("Content-Length", "3"), ("Content-Type", TEXT)]
    # The GET's reply follows the HEAD's headers directly: no body came between.
    assert after.status_line == b"HTTP/1.1 200 OK" and after.body == b"OK\n"


@pytest.mark.parametrize("target", ["/healthcheck/", "/", "/Auth", "/token/x", "/nothing?x=1"])
def test_unknown_paths_get_404(relay, target):
    resp = relay.get(target)
    assert resp.status_line == b"HTTP/1.1 404 Not Found"
    assert resp.body == b"404 page not found\n"
    assert headers_without_date(resp) == [("Content-Type", TEXT), ("X-Content-Type-Options", "nosniff"),
                                          ("Content-Length", "19"), ("Connection", "close")]


@pytest.mark.parametrize("target", ["//auth?x=1", "/a/../auth?x=1", "/./auth?x=1"])
def test_unclean_paths_redirect_to_the_clean_path(relay, target):
    resp = relay.get(target)
    body = b'<a href="/auth?x=1">Moved Permanently</a>.\n\n'
    assert resp.status_line == b"HTTP/1.1 301 Moved Permanently"
    assert resp.body == body
    assert headers_without_date(resp) == [("Content-Type", "text/html; charset=utf-8"), ("Location", "/auth?x=1"),
                                          ("Content-Length", str(len(body))), ("Connection", "close")]


def test_unclean_path_redirect_for_head_and_post(relay):
    with relay.connect() as s:
        s.sendall(b"HEAD //auth?x=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        head = read_response(s, head_only=True)
    assert head.status == 301
    assert headers_without_date(head) == [("Content-Type", "text/html; charset=utf-8"), ("Location", "/auth?x=1"),
                                          ("Connection", "close")]
    post = relay.get("//auth?x=1", method="POST")
    assert post.status == 301 and post.body == b""
    assert headers_without_date(post) == [("Location", "/auth?x=1"), ("Content-Length", "0"), ("Connection", "close")]


def test_percent_encoded_path_reaches_auth(relay):
    resp = relay.get("/%61uth?client_id=c&state=s&redirect_uri=https://caller.example")
    assert resp.status == 302
    assert "/dataconnect/v1/oauth2/authorize?" in resp.header("Location")


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_every_loopback_address_is_served(relay, host):
    # A host without IPv6 is none of the relay's doing: that stays a skip, in CI too.
    if host == "::1" and not ipv6_loopback():
        pytest.skip("no IPv6 loopback on this host")
    with socket.create_connection((host, relay.port), timeout=10) as s:
        s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n")
        resp = read_response(s)
    assert resp.status == 200 and resp.body == b"OK\n"


@pytest.mark.parametrize("raw, reply", [
    (b"GET /healthcheck HTTP/1.1\r\n\r\n", b"400 Bad Request: missing required Host header"),
    (b"GARBAGE\r\n\r\n", b"400 Bad Request"),
])
def test_unreadable_requests_get_the_servers_own_400(relay, raw, reply):
    before = relay.log_lines()
    with relay.connect() as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data == (b"HTTP/1.1 " + reply + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    b"Connection: close\r\n\r\n" + reply)
    assert relay.log_lines() == before  # no handler ran, nothing was logged


def test_unsupported_transfer_coding_gets_501(relay):
    resp = relay.request(b"POST /token HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n")
    assert resp.status_line == b"HTTP/1.1 501 Not Implemented"
    assert resp.body == b"Unsupported transfer encoding"


def test_oversized_head_gets_431(relay):
    head = b"GET /healthcheck HTTP/1.1\r\nHost: t\r\nX-Fill: " + b"x" * (1048576 + 4096) + b"\r\n\r\n"
    with relay.connect() as s:
        s.sendall(head)
        resp = read_response(s)
    assert resp.status_line == b"HTTP/1.1 431 Request Header Fields Too Large"
    assert resp.body == b"431 Request Header Fields Too Large"


def test_port_in_use_ends_the_second_relay(relay):
    status, out, _ = run([], env={"HTTP_PORT": str(relay.port)})
    assert status == 1
    assert ("listen tcp :%d: bind: address already in use" % relay.port).encode() in out

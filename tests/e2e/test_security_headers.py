"""No reflected value adds or splits a header: CR, LF and NUL through every query
value and path that a reply copies into its Location (test_browser_flow.py has the
/auth state, the /redirect code, usage point and origin; these are the rest)."""

import pytest

from relay_harness import Relay

PAYLOADS = ["%0D%0ASet-Cookie:%20evil=1", "%0ASet-Cookie:%20evil=1", "%0DSet-Cookie:%20evil=1",
            "%00Set-Cookie:%20evil=1", "%0D%0A%0D%0A%3Chtml%3Eevil", "%E2%80%A8%C5%8D%C4%8ASet-Cookie:%20evil=1"]
TARGETS = [
    "/auth?client_id={}&state=s&redirect_uri=https://o.example",
    "/auth?client_id=c&state=s&redirect_uri=https://o.example/{}",
    "/auth?client_id=c&state=s&redirect_uri={}",
    "/redirect?code=c&state=s{}-https://o.example&usage_point_id=u",
    "/redirect?code=c&state=-https://o.example{}&usage_point_id=u",
    # The route table's 301 to the clean path: the path is percent-decoded.
    "//auth{}",
    "/x/..//auth{}?q=1",
    "//auth?q={}",
]
ALLOWED = {b"date", b"location", b"content-type", b"content-length", b"connection"}


@pytest.fixture(scope="module")
def relay():
    with Relay(env={"LOGLEVEL": "debug", "REDIRECT_URI": "https://relay.example/redirect"}) as r:
        yield r


@pytest.mark.parametrize("payload", PAYLOADS)
@pytest.mark.parametrize("template", TARGETS)
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_reflected_values_stay_inside_the_location(relay, template, payload, method):
    target = template.format(payload)
    with relay.connect() as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % (method, target)).encode())
        raw = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, raw
    lines = head.split(b"\r\n")
    assert lines[0] in (b"HTTP/1.1 302 Found", b"HTTP/1.1 301 Moved Permanently"), raw
    names = []
    for line in lines[1:]:
        assert b"\r" not in line and b"\n" not in line and b"\x00" not in line, line
        name, colon, _ = line.partition(b":")
        assert colon and name.lower() in ALLOWED, line
        names.append(name.lower())
    assert names.count(b"location") == 1 and len(names) == len(set(names)), head
    length = [line for line in lines if line.lower().startswith(b"content-length:")]
    if method == "GET":
        # The body is exactly the declared length: nothing after it reads as a reply.
        assert length and int(length[0].split(b":")[1]) == len(body), raw
        assert b"<html>" not in body
    else:
        assert body == b""

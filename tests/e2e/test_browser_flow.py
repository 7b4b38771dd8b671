"""The browser's two stops at the relay, /auth and /redirect, over raw HTTP."""

import re
import urllib.parse

import pytest

from relay_harness import Relay

CALLBACK = "https://relay.example/redirect"
CALLBACK_ENC = "https%3A%2F%2Frelay.example%2Fredirect"
AUTHORIZE = re.compile(r"^https://[^/?#]+/dataconnect/v1/oauth2/authorize\?")


@pytest.fixture(scope="module")
def relay():
    with Relay(env={"LOGLEVEL": "info", "REDIRECT_URI": CALLBACK}) as r:
        yield r


def authorize_query(resp):
    """The Location of an /auth reply without the authorize endpoint in front."""
    assert resp.status == 302, resp.raw
    location = resp.header("Location")
    m = AUTHORIZE.match(location)
    assert m, location
    return location[m.end():]


def auth_query(client_id, state):
    return ("client_id=%s&duration=P6M&redirect_uri=%s&response_type=code&state=%s"
            % (client_id, CALLBACK_ENC, state))


@pytest.mark.parametrize("target, client_id, state", [
    ("/auth", "", "-"),
    ("/auth?", "", "-"),
    ("/auth?client_id=X1&state=S1&redirect_uri=O1", "X1", "S1-O1"),
    ("/auth?client_id=first&client_id=second&state=s&state=t", "first", "s-"),
    ("/auth?client_id=a+b%26c%2Fd", "a+b%26c%2Fd", "-"),
    ("/auth?client_id=a%20b%26c%2fd", "a+b%26c%2Fd", "-"),
    ("/auth?state=a;b;redirect_uri=o", "", "a-o"),
    ("/auth?state=a-b&redirect_uri=https://c.example/x-y", "", "a-b-https%3A%2F%2Fc.example%2Fx-y"),
    ("/auth?client_id=%zz&state=s&&redirect_uri=", "", "s-"),
    ("/auth?redirect_uri=caf%C3%A9", "", "-caf%C3%A9"),
    ("/auth?redirect_uri=caf\xc3\xa9", "", "-caf%C3%A9"),
    ("/auth?state=%0D%0ASet-Cookie:+x%00", "", "%0D%0ASet-Cookie%3A+x%00-"),
])
def test_auth_location(relay, target, client_id, state):
    resp = relay.get(target)
    assert authorize_query(resp) == auth_query(client_id, state)
    assert resp.header("Set-Cookie") is None


def test_auth_reply_per_method(relay):
    get = relay.get("/auth?client_id=c&state=s&redirect_uri=o")
    location = get.header("Location")
    assert get.header("Content-Type") == "text/html; charset=utf-8"
    assert get.body == ('<a href="%s">Found</a>.\n\n' % location.replace("&", "&amp;")).encode()

    head = relay.get("/auth?client_id=c&state=s&redirect_uri=o", method="HEAD")
    assert head.status == 302 and head.body == b""
    assert head.header("Location") == location
    assert head.header("Content-Type") == "text/html; charset=utf-8"

    post = relay.get("/auth?client_id=c&state=s&redirect_uri=o", method="POST", body=b"ignored")
    assert post.status == 302 and post.body == b""
    assert post.header("Location") == location
    assert post.header("Content-Type") is None


@pytest.mark.parametrize("query, location", [
    ("code=C1&state=S1-https://caller.example/cb&usage_point_id=U1",
     "https://caller.example/cb?code=C1&state=S1&usage_point_id=U1"),
    ("code=C1;state=S1-https://caller.example/cb;usage_point_id=U1",
     "https://caller.example/cb?code=C1&state=S1&usage_point_id=U1"),
    ("code=1&code=2&state=s-https://o.example&state=t-https://p.example&usage_point_id=u&usage_point_id=v",
     "https://o.example?code=1&state=s&usage_point_id=u"),
    ("state=a-https://b-c.example/x-y", "https://b-c.example/x-y?code=&state=a&usage_point_id="),
    ("state=-https://o.example", "https://o.example?code=&state=&usage_point_id="),
    ("state=a-b-c", "/b-c?code=&state=a&usage_point_id="),
    ("state=s-&code=C", "/?code=C&state=s&usage_point_id="),
    ("state=-", "/?code=&state=&usage_point_id="),
    ("state=s-abc", "/abc?code=&state=s&usage_point_id="),
    ("state=s-https://o.example/cb?x=1", "https://o.example/cb?x=1?code=&state=s&usage_point_id="),
    ("code=a%26b+c&state=s-https://o.example&usage_point_id=%3D",
     "https://o.example?code=a%26b+c&state=s&usage_point_id=%3D"),
    ("error=access_denied&state=s-https://o.example", "https://o.example?code=&state=s&usage_point_id="),
    ("state=s-https://o.example/caf%C3%A9", "https://o.example/caf%c3%a9?code=&state=s&usage_point_id="),
    ("state=s-https://o.example/caf\xc3\xa9", "https://o.example/caf%c3%a9?code=&state=s&usage_point_id="),
    ("code=%0D%0A%00&state=s-https://o.example&usage_point_id=%0ASet-Cookie:+x",
     "https://o.example?code=%0D%0A%00&state=s&usage_point_id=%0ASet-Cookie%3A+x"),
])
def test_redirect_location(relay, query, location):
    resp = relay.get("/redirect?" + query)
    assert resp.status == 302, resp.raw
    assert resp.header("Location") == location


def test_redirect_origin_cannot_add_or_split_headers(relay):
    resp = relay.get("/redirect?state=s-https://o.example/%0D%0ASet-Cookie:%20evil=1%00%0D%0A%0D%0Abody")
    assert resp.status == 302
    head = resp.raw.split(b"\r\n\r\n", 1)[0]
    assert b"\x00" not in head
    assert resp.header("Set-Cookie") is None
    assert resp.header_names().count("Location") == 1
    location = resp.header("Location")
    assert re.fullmatch(r"https://o\.example/ +Set-Cookie: evil=1%00 +body\?code=&state=s&usage_point_id=",
                        location), location


@pytest.mark.parametrize("query", ["state=abc&code=C&usage_point_id=U", "state=", ""])
def test_redirect_without_origin_is_refused(relay, query):
    resp = relay.get("/redirect?" + query if query else "/redirect")
    assert resp.status == 400
    assert resp.header("Location") is None
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    assert resp.body == b"Bad Request\n"


def test_redirect_link_keeps_bytes_unescaped(relay):
    resp = relay.get("/redirect?state=s-https://o.example/caf%C3%A9&code=a%26b")
    assert resp.header("Location") == "https://o.example/caf%c3%a9?code=a%26b&state=s&usage_point_id="
    assert resp.body == (b'<a href="https://o.example/caf\xc3\xa9?code=a%26b&amp;state=s&amp;'
                         b'usage_point_id=">Found</a>.\n\n')


@pytest.mark.parametrize("caller_state, origin", [
    ("st123", "https://caller.example/back"),
    ("", "https://my-home.example:8123/api/cb-x"),
    ("abc", "http://192.168.1.10/caf\xc3\xa9"),
])
def test_consent_round_trip(relay, caller_state, origin):
    auth = relay.get("/auth?" + urllib.parse.urlencode(
        {"client_id": "cid", "state": caller_state, "redirect_uri": origin}, encoding="latin-1"))
    sent_upstream = urllib.parse.parse_qs(authorize_query(auth), keep_blank_values=True,
                                          encoding="latin-1")
    assert sent_upstream["client_id"] == ["cid"]
    assert sent_upstream["redirect_uri"] == [CALLBACK]
    composite = sent_upstream["state"][0]
    assert composite == caller_state + "-" + origin

    # The upstream hands the state back unchanged, with a code and the usage point.
    callback = relay.get("/redirect?" + urllib.parse.urlencode(
        {"code": "AUTH&CODE 1", "state": composite, "usage_point_id": "12345678901234"},
        encoding="latin-1"))
    assert callback.status == 302
    location = callback.header("Location")
    escaped_origin = "".join("%%%02x" % ord(c) if ord(c) >= 0x80 else c for c in origin)
    assert location == (escaped_origin + "?code=AUTH%26CODE+1&state=" + caller_state
                        + "&usage_point_id=12345678901234")
    back = urllib.parse.parse_qs(location.split("?", 1)[1], keep_blank_values=True)
    assert back == {"code": ["AUTH&CODE 1"], "state": [caller_state],
                    "usage_point_id": ["12345678901234"]}


def msgs(lines):
    out = []
    for line in lines:
        m = re.search(r' msg="((?:[^"\\]|\\.)*)"', line)
        out.append((re.search(r'level="?(\w+)', line).group(1), m.group(1) if m else None))
    return out


def test_log_entries_at_debug():
    with Relay(env={"LOGLEVEL": "debug", "REDIRECT_URI": CALLBACK}) as r:
        start = len(r.log_lines())
        auth = r.get("/auth?client_id=X&state=S&redirect_uri=O&client_secret=hush")
        r.get("/redirect?code=C&state=S-https://o.example&usage_point_id=U")
        r.get("/redirect?state=nohost")
        entries = msgs(r.log_lines()[start:])
    assert entries == [
        ("debug", "New auth request"),
        ("debug", "Query received - map[client_id:[X] client_secret:[[hidden]] redirect_uri:[O] state:[S]]"),
        ("debug", "Redirect to - " + auth.header("Location")),
        ("debug", "New redirect request"),
        ("debug", "map[code:[C] state:[S-https://o.example] usage_point_id:[U]]"),
        ("debug", "Redirect to -https://o.example?code=C&state=S&usage_point_id=U"),
        ("debug", "New redirect request"),
        ("debug", "map[state:[nohost]]"),
        ("warning", "No host found"),
    ]


@pytest.mark.parametrize("level, expected", [
    ("info", [("warning", "No host found")]),
    ("warning", [("warning", "No host found")]),
    ("error", []),
])
def test_log_entries_above_debug(level, expected):
    with Relay(env={"LOGLEVEL": level, "REDIRECT_URI": CALLBACK}) as r:
        start = len(r.log_lines())
        r.get("/auth?client_id=X&state=S&redirect_uri=O")
        r.get("/redirect?code=C&state=S-O&usage_point_id=U")
        r.get("/redirect?state=nohost")
        assert msgs(r.log_lines()[start:]) == expected

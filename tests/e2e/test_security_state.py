"""Signed states (STATE_SECRET, STATE_MAX_AGE) through the real binary: /redirect
follows only states that a relay holding the secret issued on /auth, and none
past its expiry; the caller gets its own state back byte for byte; without a
secret every reply and log line of /auth and /redirect is what it always was.

States are also made here, with Python's hmac over the same layout: a tag of
"1", the expiry in Unix seconds (6 characters) and the first 128 bits of an
HMAC-SHA256 (22 characters) over the version, the expiry and the composite
state, six bits a character; then the composite state."""

import hashlib
import hmac
import re
import time
from urllib.parse import unquote_to_bytes

import pytest

from admin_port import AdminRelay
from hostile_origins import HOSTILE_ORIGINS, query_value
from relay_harness import Relay, free_port, run

STATE_SECRET_A = "state-secret-a-0123456789abcdefghijk"
STATE_SECRET_B = "state-secret-b-0123456789abcdefghijk"
STATE_SECRET_C = "state-secret-c-0123456789abcdefghijk"
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._"
ORIGIN = "https://app.example.org/cb"
TAG_SIZE = 29


def sextets(number, count):
    return "".join(ALPHABET[(number >> (6 * i)) & 63] for i in reversed(range(count)))


def sign(secret, composite, expiry):
    """The signed form of `composite` (bytes), as a relay holding `secret` makes it."""
    covered = ("1" + sextets(expiry, 6)).encode()
    mac = hmac.new(secret.encode(), covered + composite, hashlib.sha256).digest()[:16]
    return covered + sextets(int.from_bytes(mac, "big") << 4, 22).encode() + composite


def query_bytes(text):
    return unquote_to_bytes(text.replace("+", " "))


def issue(relay, caller_state, origin=ORIGIN):
    """The state that `relay`'s /auth sends upstream for `caller_state` and `origin`."""
    resp = relay.get("/auth?client_id=c&state=%s&redirect_uri=%s" % (query_value(caller_state), query_value(origin)))
    assert resp.status == 302, resp.raw
    return query_bytes(resp.header("Location").rsplit("&state=", 1)[1])


def callback(relay, state):
    """(status, Location) of /redirect with `state` (bytes)."""
    resp = relay.get("/redirect?code=C&state=%s&usage_point_id=U" % query_value(state))
    return resp.status, resp.header("Location")


def refusal(relay, state, message):
    """Whether `relay` refused `state` with 400 and the error entry `message` quoting it."""
    status, location = callback(relay, state)
    if (status, location) != (400, None):
        return False
    entries = [line for line in relay.log_lines() if 'level="error"' in line]
    return bool(entries) and ('msg="%s: \\"' % message) in entries[-1]


@pytest.fixture(scope="module")
def signing():
    with Relay(env={"STATE_SECRET": STATE_SECRET_A, "LOGLEVEL": "error"}) as relay:
        yield relay


@pytest.fixture(scope="module")
def plain():
    with Relay(env={"LOGLEVEL": "error"}) as relay:
        yield relay


def altered(state, old, new):
    assert old in state
    return state.replace(old, new, 1)


# (case, how the state is made from the one `signing` issued for "s1" and ORIGIN
# and the current time, what `signing` answers: a Location, or the refusal entry)
STATES = [
    ("issued and untouched", lambda s, now: s, "https://app.example.org/cb?code=C&state=s1&usage_point_id=U"),
    ("made here with the secret", lambda s, now: sign(STATE_SECRET_A, b"s1-" + ORIGIN.encode(), now + 60),
     "https://app.example.org/cb?code=C&state=s1&usage_point_id=U"),
    ("caller state altered", lambda s, now: altered(s, b"s1-", b"s2-"), "not issued"),
    ("caller state cut", lambda s, now: altered(s, b"s1-", b"s-"), "not issued"),
    ("origin host altered", lambda s, now: altered(s, b"app.example.org", b"app.example.com"), "not issued"),
    ("origin port added", lambda s, now: altered(s, b".org/", b".org:444/"), "not issued"),
    ("origin path altered", lambda s, now: altered(s, b"/cb", b"/cc"), "not issued"),
    ("origin case altered", lambda s, now: altered(s, b"app.", b"APP."), "not issued"),
    ("MAC truncated", lambda s, now: s[:TAG_SIZE - 1] + s[TAG_SIZE:], "not issued"),
    ("MAC extended", lambda s, now: s[:TAG_SIZE] + b"A" + s[TAG_SIZE:], "not issued"),
    ("MAC of another secret", lambda s, now: sign(STATE_SECRET_C, b"s1-" + ORIGIN.encode(), now + 60),
     "not issued"),
    ("expired by one second", lambda s, now: sign(STATE_SECRET_A, b"s1-" + ORIGIN.encode(), now - 1), "expired"),
    ("expiry moved on", lambda s, now: s[:1] + sextets(now + 7200, 6).encode() + s[7:], "not issued"),
    ("not signed", lambda s, now: b"s1-" + ORIGIN.encode(), "not issued"),
    ("a link made up for evil.example", lambda s, now: b"x-https://evil.example/", "not issued"),
]


@pytest.mark.parametrize("case,make,outcome", STATES, ids=[c[0] for c in STATES])
def test_what_redirect_follows(signing, case, make, outcome):
    state = make(issue(signing, "s1"), int(time.time()))
    if outcome.startswith("https://"):
        assert callback(signing, state) == (302, outcome)
    else:
        message = "State expired" if outcome == "expired" else "State not issued by this relay"
        assert refusal(signing, state, message), (case, signing.log_lines()[-1:])


def test_refusal_entry_quotes_the_state(signing):
    signing.get("/redirect?state=x-https://evil.example/%1b[2J&code=C")
    assert signing.log_lines()[-1].endswith(
        r'level="error" msg="State not issued by this relay: \"x-https://evil.example/\\x1b[2J\""')
    expired = sign(STATE_SECRET_A, b"s-" + ORIGIN.encode(), int(time.time()) - 1)
    callback(signing, expired)
    assert signing.log_lines()[-1].endswith(
        r'level="error" msg="State expired: \"%s\""' % expired.decode())
    assert STATE_SECRET_A not in signing.stdout().decode("latin-1")


def test_every_byte_a_caller_state_may_hold_comes_back_whole(signing):
    caller_state = bytes(b for b in range(256) if b != ord("-"))
    origin = "https://app.example.org/a-b-c"
    state = issue(signing, caller_state, origin)
    assert len(state) == TAG_SIZE + len(caller_state) + 1 + len(origin)
    status, location = callback(signing, state)
    assert status == 302 and location.startswith(origin + "?code=C&state="), location
    assert query_bytes(location.split("&state=", 1)[1].split("&usage_point_id=", 1)[0]) == caller_state


def test_hostile_origins(signing, plain):
    # Issued on /auth, an origin comes back exactly as the relay without a
    # secret sends it, whatever its bytes: the signature does not vouch for it.
    for origin in HOSTILE_ORIGINS + ["https://a-b.example/-x-", ""]:
        assert callback(signing, issue(signing, "s", origin)) == callback(plain, b"s-" + origin.encode()), origin
        # Not issued: refused, as every state crafted for a link is.
        assert refusal(signing, b"x-" + origin.encode(), "State not issued by this relay"), origin


def test_beside_the_allowed_origins():
    env = {"STATE_SECRET": STATE_SECRET_A, "ALLOWED_ORIGINS": "https://app.example.org", "LOGLEVEL": "error"}
    with Relay(env=env) as relay:
        now = int(time.time())
        assert callback(relay, issue(relay, "s")) == (302, ORIGIN + "?code=C&state=s&usage_point_id=U")
        for origin in HOSTILE_ORIGINS:
            # Signed as if issued: the list still refuses it.
            state = sign(STATE_SECRET_A, b"s-" + origin.encode(), now + 60)
            assert callback(relay, state) == (400, None), origin
            assert relay.log_lines()[-1].endswith('msg="Caller origin not allowed: %s"' % quoted(origin)), origin
            assert relay.get("/auth?state=s&redirect_uri=%s" % query_value(origin)).status == 400, origin
        # Not signed: refused for that first, whatever the origin.
        assert refusal(relay, b"x-" + ORIGIN.encode(), "State not issued by this relay")


def quoted(text):
    """`text` as %q writes it and the layout then quotes the message."""
    return '\\"' + text.replace("\\", "\\\\\\\\").replace("\t", "\\\\t") + '\\"'


def test_rotation_instances_and_restart(signing, plain):
    old = issue(signing, "s")
    unsigned = issue(plain, "s")
    expected = (302, ORIGIN + "?code=C&state=s&usage_point_id=U")
    # A new process with the same secret: another instance, or this one restarted.
    with Relay(env={"STATE_SECRET": STATE_SECRET_A, "LOGLEVEL": "error"}) as again:
        assert callback(again, old) == expected
    # The new secret first: it signs, the old one still verifies.
    with Relay(env={"STATE_SECRET": STATE_SECRET_B + "," + STATE_SECRET_A, "LOGLEVEL": "error"}) as rotated:
        assert callback(rotated, old) == expected
        new = issue(rotated, "s")
        assert callback(rotated, new) == expected
    # The relay that only knows the old secret does not take the new one's states.
    assert refusal(signing, new, "State not issued by this relay")
    # Issued without a secret, offered to a relay with one: refused. The other
    # way round, the relay without a secret cuts the state at its first "-" as
    # always: the caller gets the tag in front of its state.
    assert refusal(signing, unsigned, "State not issued by this relay")
    assert callback(plain, old) == (302, ORIGIN + "?code=C&state=%s&usage_point_id=U" % old[:TAG_SIZE + 1].decode())


def test_a_state_lives_as_long_as_state_max_age_says():
    with Relay(env={"STATE_SECRET": STATE_SECRET_A, "STATE_MAX_AGE": "1s", "LOGLEVEL": "error"}) as relay:
        state = issue(relay, "s")
        assert callback(relay, state)[0] == 302
        # At least a second, less than two: the expiry is kept in whole seconds.
        time.sleep(2.05)
        assert refusal(relay, state, "State expired")


def test_refusals_are_counted_by_reason():
    with AdminRelay(env={"STATE_SECRET": STATE_SECRET_A, "LOGLEVEL": "error"}) as relay:
        for state in (b"x-https://evil.example/", b"-", sign(STATE_SECRET_A, b"s-x", int(time.time()) - 1)):
            callback(relay, state)
        text = relay.scrape()
    assert 'oauth_relay_state_refusals_total{reason="not_issued"} 2\n' in text
    assert 'oauth_relay_state_refusals_total{reason="expired"} 1\n' in text


@pytest.mark.parametrize("env,message", [
    ({"STATE_SECRET": ""}, "STATE_SECRET: secret 1 is empty"),
    ({"STATE_SECRET": "short-secret-of-31-bytes-123456"}, "STATE_SECRET: secret 1 is shorter than 32 bytes"),
    ({"STATE_SECRET": STATE_SECRET_A + ","}, "STATE_SECRET: secret 2 is empty"),
    ({"STATE_SECRET": STATE_SECRET_A + ",,x"}, "STATE_SECRET: secret 2 is empty"),
    ({"STATE_SECRET": STATE_SECRET_A, "STATE_MAX_AGE": "0"}, 'STATE_MAX_AGE: invalid duration \\"0\\"'),
    ({"STATE_MAX_AGE": "1 h"}, 'STATE_MAX_AGE: invalid duration \\"1 h\\"'),
])
def test_unusable_settings_are_fatal_at_start(env, message):
    status, out, err = run([], env={"HTTP_PORT": str(free_port()), **env})
    lines = out.decode().splitlines()
    assert status == 1 and len(lines) == 1 and lines[0].endswith('level="fatal" msg="%s"' % message), out
    assert STATE_SECRET_A.encode() not in out + err


# Without a secret, every byte /auth and /redirect write, replies and log lines
# alike, as before signed states existed (the Date header and the time of the
# entries aside). STATE_MAX_AGE alone changes nothing.
AUTH_BASE = ("https://mon-compte-particulier.enedis.fr/dataconnect/v1/oauth2/authorize?client_id=%s"
             "&duration=P6M&redirect_uri=https%%3A%%2F%%2Foauth-relay.example%%2Fredirect&response_type=code&state=%s")
FOUND = ("HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\nLocation: %s\r\nDate: *\r\n"
         "%sConnection: close\r\n\r\n%s")
UNCHANGED = [
    ("GET", "/auth?client_id=c1&state=s1&redirect_uri=https%3A%2F%2Fapp.example.org%2Fcb",
     AUTH_BASE % ("c1", "s1-https%3A%2F%2Fapp.example.org%2Fcb"), 258),
    ("GET", "/auth", AUTH_BASE % ("", "-"), 220),
    ("HEAD", "/auth?state=a%2Db%00%FF&redirect_uri=x-y", AUTH_BASE % ("", "a-b%00%FF-x-y"), None),
    ("GET", "/redirect?code=C&state=s1-https://app.example.org/cb&usage_point_id=U",
     "https://app.example.org/cb?code=C&state=s1&usage_point_id=U", 90),
    ("GET", "/redirect?code=C&state=1AAAAAAabcdefghijklmnopqrstuv-https://app.example.org/",
     "https://app.example.org/?code=C&state=1AAAAAAabcdefghijklmnopqrstuv&usage_point_id=", 114),
    ("GET", "/redirect?code=C&state=nodash", None, None),
    ("HEAD", "/redirect?state=-", "/?code=&state=&usage_point_id=", None),
]
UNCHANGED_LOG = [
    'level="debug" msg="New auth request"',
    'level="debug" msg="Query received - map[client_id:[c1] redirect_uri:[https://app.example.org/cb] state:[s1]]"',
    'level="debug" msg="Redirect to - %s"' % (AUTH_BASE % ("c1", "s1-https%3A%2F%2Fapp.example.org%2Fcb")),
    'level="debug" msg="New auth request"',
    'level="debug" msg="Query received - map[]"',
    'level="debug" msg="Redirect to - %s"' % (AUTH_BASE % ("", "-")),
    'level="debug" msg="New auth request"',
    'level="debug" msg="Query received - map[redirect_uri:[x-y] state:[a-b\\x00\\xff]]"',
    'level="debug" msg="Redirect to - %s"' % (AUTH_BASE % ("", "a-b%00%FF-x-y")),
    'level="debug" msg="New redirect request"',
    'level="debug" msg="map[code:[C] state:[s1-https://app.example.org/cb] usage_point_id:[U]]"',
    'level="debug" msg="Redirect to -https://app.example.org/cb?code=C&state=s1&usage_point_id=U"',
    'level="debug" msg="New redirect request"',
    'level="debug" msg="map[code:[C] state:[1AAAAAAabcdefghijklmnopqrstuv-https://app.example.org/]]"',
    'level="debug" msg="Redirect to -https://app.example.org/?code=C&state=1AAAAAAabcdefghijklmnopqrstuv'
    '&usage_point_id="',
    'level="debug" msg="New redirect request"',
    'level="debug" msg="map[code:[C] state:[nodash]]"',
    'level="warning" msg="No host found"',
    'level="debug" msg="New redirect request"',
    'level="debug" msg="map[state:[-]]"',
    'level="debug" msg="Redirect to -?code=&state=&usage_point_id="',
]
BAD_REQUEST = ("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
               "Bad Request\n")


def expected_reply(method, location, length):
    if location is None:
        return BAD_REQUEST
    if method == "HEAD":
        return FOUND % (location, "", "")
    body = '<a href="%s">Found</a>.\n\n' % location.replace("&", "&amp;")
    assert len(body) == length
    return FOUND % (location, "Content-Length: %d\r\n" % length, body)


@pytest.mark.parametrize("env", [{}, {"STATE_MAX_AGE": "5m"}])
def test_without_a_secret_every_byte_is_unchanged(env):
    with Relay(env={"LOGLEVEL": "debug", **env}) as relay:
        for method, target, location, length in UNCHANGED:
            raw = re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: *", relay.get(target, method=method).raw)
            assert raw.decode("latin-1") == expected_reply(method, location, length), target
        lines = relay.log_lines()
    assert lines[0].endswith('level="info" msg="Starting Server on port %d\\n"' % relay.port)
    assert [re.sub(r'^time="[^"]*" ', "", line) for line in lines[1:]] == UNCHANGED_LOG

"""The caller-origin allow-list (ALLOWED_ORIGINS) and the listen address
(LISTEN_ADDRESS) of the real binary: where /auth and /redirect send a browser
once the list is set, what they refuse, that a rule on the query in haproxy in
front is bypassed while the relay's list holds, and on which address the relay
listens."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from hostile_origins import HOSTILE_ORIGINS, query_value
from relay_harness import Relay, free_port, read_response, require_tool, run

ALLOWED = "https://app.example.org, https://*.example.net"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
CONFIGURED_TIME = r'time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"'


@pytest.fixture(scope="module")
def listed():
    with Relay(env={"ALLOWED_ORIGINS": ALLOWED, "LOGLEVEL": "error"}) as relay:
        yield relay


# (request target, Location or None for the 400 refusal)
CASES = [
    ("/redirect?code=C&state=s-https://app.example.org/cb&usage_point_id=U",
     "https://app.example.org/cb?code=C&state=s&usage_point_id=U"),
    ("/redirect?code=C&state=s-https://a.b.example.net", "https://a.b.example.net?code=C&state=s&usage_point_id="),
    ("/auth?client_id=c&state=s&redirect_uri=https%3A%2F%2Fapp.example.org%2Fcb", "state=s-https%3A%2F%2Fapp.example.org%2Fcb"),
    # The relay decodes keys and takes the first value: a proxy matching the
    # literal second "state=" would have let this one through.
    ("/redirect?%73tate=x-https://evil.example/&state=x-https://app.example.org/&code=C", None),
    ("/%72edirect?state=x-https://evil.example/&code=C", None),
    ("/auth?client_id=c&state=s&redirect_uri=https%3A%2F%2Fevil.example", None),
    ("/auth?client_id=c&state=s", None),
] + [("/redirect?state=x-%s&code=C" % query_value(origin), None) for origin in HOSTILE_ORIGINS]


@pytest.mark.parametrize("target,location", CASES)
def test_only_listed_origins_are_redirected_to(listed, target, location):
    resp = listed.get(target)
    if location is None:
        assert (resp.status, resp.header("Location"), resp.body) == (400, None, b"Bad Request\n"), target
    else:
        assert resp.status == 302, target
        assert location in resp.header("Location"), (target, resp.header("Location"))


def test_refusal_logs_the_origin_quoted(listed):
    listed.get("/redirect?state=x-https://evil.example/%1b[2J&code=C")
    entries = [l for l in listed.log_lines() if "not allowed" in l]
    # %q escapes the control, the layout then quotes the whole message.
    assert entries and entries[-1].endswith(
        r'level="error" msg="Caller origin not allowed: \"https://evil.example/\\x1b[2J\""'), entries
    assert "\x1b" not in listed.stdout().decode()


def test_without_the_list_every_origin_is_redirected_to():
    with Relay(env={"LOGLEVEL": "error"}) as relay:
        resp = relay.get("/redirect?%73tate=x-https://evil.example/&state=x-https://app.example.org/&code=C")
        assert (resp.status, resp.header("Location")) == (
            302, "https://evil.example/?code=C&state=x&usage_point_id=")


@pytest.mark.parametrize("value,entry", [
    ("http://app.example.org", "http://app.example.org"),
    ("https://app.example.org/cb", "https://app.example.org/cb"),
    ("https://a.example,,https://b.example", ""),
])
def test_invalid_list_is_fatal_at_start(value, entry):
    status, out, _ = run([], env={"ALLOWED_ORIGINS": value, "HTTP_PORT": str(free_port())})
    assert status == 1
    lines = out.decode().splitlines()
    assert len(lines) == 1 and re.fullmatch(
        CONFIGURED_TIME + r' level="fatal" msg="ALLOWED_ORIGINS: invalid origin \\"%s\\""' % re.escape(entry),
        lines[0]), out


def test_empty_list_is_fatal_at_start():
    status, out, _ = run([], env={"ALLOWED_ORIGINS": "", "HTTP_PORT": str(free_port())})
    assert status == 1 and b'msg="ALLOWED_ORIGINS: no origin listed \\"\\""' in out, out


# noreuseport: haproxy otherwise shares a port that another test's haproxy holds,
# and requests meant for this one go to the other's relay.
HAPROXY_CONFIG = """\
global
    log stderr format raw local0 err
    noreuseport
defaults
    mode http
    timeout connect 2s
    timeout client 10s
    timeout server 10s
frontend front
    bind 127.0.0.1:{port}
    # A rule on the path and the query, as it is tempting to write.
    http-request deny if {{ path /redirect }} !{{ url_param(state) -m reg ^[^-]*-https://app\\.example\\.org(/|$) }}
    http-response set-header X-Proxy-Tag {tag}
    default_backend relay
backend relay
    server r1 127.0.0.1:{relay}
"""


@pytest.mark.parametrize("target", [
    "/redirect?%73tate=x-https://evil.example/&state=x-https://app.example.org/&code=C",
    "/%72edirect?state=x-https://evil.example/&code=C",
    "/redirect?x=1;state=x-https://evil.example/&state=x-https://app.example.org/&code=C",
])
def test_a_proxy_rule_on_the_query_is_bypassed_and_the_list_holds(target):
    require_tool(HAPROXY)
    with tempfile.TemporaryDirectory() as d, \
            Relay(env={"LOGLEVEL": "error"}) as open_relay, \
            Relay(env={"LOGLEVEL": "error", "ALLOWED_ORIGINS": ALLOWED}) as listed_relay:
        results = {name: through_haproxy(d, name, relay, target)
                   for name, relay in (("open", open_relay), ("listed", listed_relay))}
        # haproxy let the request through: the relay without a list redirects to
        # the evil origin, the relay with the list refuses.
        assert results["open"][0] == 302 and results["open"][1].startswith("https://evil.example/"), results
        assert results["listed"] == (400, None), results


def through_haproxy(directory, name, relay, target):
    """(status, Location) of `target` through haproxy in front of `relay`, on a free
    port; on a port that another process took first, again on a new one."""
    for attempt in range(3):
        port = free_port()
        tag = "%s-%d" % (name, port)
        config = os.path.join(directory, name + ".cfg")
        with open(config, "w") as f:
            f.write(HAPROXY_CONFIG.format(port=port, relay=relay.port, tag=tag))
        proxy = subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            answer = proxied_get(port, proxy, target)
            if answer is not None and answer[2] == tag:
                return answer[:2]
        finally:
            proxy.kill()
            proxy.wait(timeout=10)
    raise AssertionError("haproxy found no port of its own in 3 tries")


def proxied_get(port, proxy, target):
    """(status, Location, X-Proxy-Tag) of `target` on `port`, or None when haproxy ended
    (it could not bind)."""
    deadline = time.monotonic() + 10
    while True:
        if proxy.poll() is not None:
            return None
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("haproxy did not listen")
            time.sleep(0.02)
    with s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: relay.example.org\r\nConnection: close\r\n\r\n" % target).encode())
        resp = read_response(s)
    return resp.status, resp.header("Location"), resp.header("X-Proxy-Tag")


def test_listen_address_limits_the_relay_to_one_address():
    with Relay(env={"LISTEN_ADDRESS": "127.0.0.1", "LOGLEVEL": "error"}) as relay:
        assert relay.get("/healthcheck").body == b"OK\n"
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("::1", relay.port), timeout=5).close()
    # Unset, or set but empty: every address, IPv6 too.
    for env in ({}, {"LISTEN_ADDRESS": ""}):
        with Relay(env={"LOGLEVEL": "error", **env}) as relay:
            socket.create_connection(("::1", relay.port), timeout=5).close()


def test_listen_address_that_is_not_an_ip_address_is_fatal():
    status, out, _ = run([], env={"LISTEN_ADDRESS": "localhost", "HTTP_PORT": str(free_port()),
                                  "LOGLEVEL": "error"})
    assert status == 1 and out.decode().endswith(
        'level="fatal" msg="listen tcp: lookup localhost: invalid address"\n'), out


def test_listen_address_names_itself_when_the_port_is_taken():
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        status, out, _ = run([], env={"LISTEN_ADDRESS": "127.0.0.1", "HTTP_PORT": str(port), "LOGLEVEL": "error"})
    assert status == 1 and out.decode().endswith(
        'msg="listen tcp 127.0.0.1:%d: bind: address already in use"\n' % port), out

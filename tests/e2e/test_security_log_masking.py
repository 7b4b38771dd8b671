"""No byte of a client_secret or refresh_token value reaches the log, whatever the
request, in the text and the JSON layouts; and a request cannot forge a line of
the coloured terminal log.

The secrets are made of bytes ("#", "~", "*") that nothing else in these requests
or in the relay's own entries holds, so any byte of one in the log shows. Every
request also goes through the final scan of all logs (test_security_log_scan.py).
"""

import os
import pty
import select
import subprocess
import time
import tty
import urllib.parse

import pytest

from mock_upstream import MockUpstream, json_reply
from relay_harness import BINARY, Relay, clean_env, free_port

SECRET = "#" * 36
REFRESH = "~" * 46
OTHER = "*" * 36  # a second client_secret value, or one under a key that is none
CLIENT_ID = "11111111-2222-3333-4444-555555555555"
CODE = "c0d3c0d3c0d3c0d3c0d3c0d3c0d3c0"
TAIL = "&grant_type=refresh_token&refresh_token=" + REFRESH
SECRET_BYTES = b"#~*"

# (name, body, client_id, code and grant_type as the result entry shows them)
HOSTILE_BODIES = [
    ("empty client_id and code swallow the next keys",
     "client_id=&client_secret=" + SECRET + "&grant_type=refresh_token&code=&refresh_token=" + REFRESH,
     ("[hidden]", "[hidden]", "refresh_token")),
    ("every key empty", "client_id=&client_secret=&code=&grant_type=&refresh_token=&" + "x" * 46,
     ("[hidden]", "[hidden]", "")),
    ("keys in reverse order",
     "refresh_token=" + REFRESH + "&grant_type=refresh_token&code=" + CODE + "&client_secret=" + SECRET +
     "&client_id=" + CLIENT_ID,
     (CLIENT_ID, CODE, "refresh_token")),
    ("a short secret runs on into client_id", "client_secret=" + "#" * 10 + "&client_id=" + CLIENT_ID + TAIL,
     ("[hidden]", "", "refresh_token")),
    ("keys repeated", "client_id=" + CLIENT_ID + "&client_secret=" + SECRET + "&client_secret=" + OTHER + TAIL +
     "&refresh_token=" + REFRESH,
     (CLIENT_ID, "", "refresh_token")),
    ("the only code= stands in a second client_secret",
     "client_id=" + CLIENT_ID + "&client_secret=" + SECRET + TAIL + "&client_secret=*****code=" + "*" * 30,
     (CLIENT_ID, "[hidden]", "refresh_token")),
    ("client_secret= inside client_id's value", "client_id=client_secret=" + "#" * 22 + TAIL,
     ("client_secret[hidden]", "", "[hidden]")),
    ("code= inside the secret", "client_id=" + CLIENT_ID + "&client_secret=####code=" + "#" * 27 + TAIL,
     (CLIENT_ID, "[hidden]", "refresh_token")),
    ("code= in a secret longer than its width",
     "client_id=" + CLIENT_ID + "&client_secret=" + SECRET + "####code=" + "#" * 30 + TAIL,
     (CLIENT_ID, "[hidden]", "refresh_token")),
    ("client_id= inside the refresh token",
     "client_secret=" + SECRET + "&grant_type=refresh_token&refresh_token=~~~~client_id=" + "~" * 40,
     ("[hidden]", "", "refresh_token")),
    ("percent-encoded keys are no keys in a body",
     "client_id=" + CLIENT_ID + "&client%5Fsecret=" + OTHER + "&client_secret=" + SECRET +
     "&refresh%5Ftoken=" + OTHER + TAIL,
     (CLIENT_ID, "", "refresh_token")),
]

# Query mode: every value of a key that decodes to client_secret or refresh_token.
HOSTILE_QUERIES = [
    "/token?client%5Fsecret=%23%23%23%23&client_id=a&refresh%5Ftoken=%7E%7E%7E%7E&grant_type=refresh_token",
    "/token?client_secret=%23%23%23%23;client_secret=%2A%2A%2A%2A&refresh_token=%7E%7E%7E%7E&refresh_token=",
    "/token?grant_type=x&client_secret=%23%0A%23%23&refresh_token=%7E%22%7E%5C%7E",
]

LAYOUTS = [pytest.param({}, id="text"), pytest.param({"LOG_FORMAT": "json"}, id="json")]


def cut_by_the_rule(body):
    """The parameters the fixed-width rule takes, as they go upstream."""
    def fixed(key, width):
        at = body.find(key + "=")
        return "" if at < 0 else body[at + len(key) + 1:at + len(key) + 1 + width]
    grant = body.find("grant_type=") + len("grant_type=")
    return {"client_id": fixed("client_id", 36), "client_secret": fixed("client_secret", 36),
            "code": fixed("code", 30), "grant_type": body[grant:body.find("&", grant)],
            "refresh_token": fixed("refresh_token", 46)}


def result_entry(lines):
    [line] = [l for l in lines if '"result"' in l]
    return line


@pytest.mark.parametrize("layout", LAYOUTS)
def test_hostile_bodies_log_no_byte_of_a_secret(certs, layout):
    token = {"access_token": "at", "token_type": "Bearer", "expires_in": 1, "refresh_token": "r"}
    with MockUpstream(certs, script=lambda req: json_reply(token)) as upstream, Relay(env={"LOGLEVEL": "debug", **upstream.relay_env(),
                                                     **layout}) as relay:
        for name, body, shown in HOSTILE_BODIES:
            before = len(relay.log_lines(settle=0))
            resp = relay.get("/token", method="POST", body=body.encode())
            assert resp.status == 200, name
            sent = urllib.parse.parse_qs(upstream.requests[-1].body.decode(), keep_blank_values=True)
            wanted = cut_by_the_rule(body)
            for key in ("client_id", "client_secret", "code", "refresh_token"):
                assert sent.get(key, [""])[0] == wanted[key], (name, key)
            line = result_entry(relay.log_lines()[before:])
            client_id, code, grant_type = shown
            if layout:
                want = ('"client_id":"%s","client_secret":"[hidden]","code":"%s","grant_type":"%s",'
                        '"refresh_token":"[hidden]"}' % (client_id, code, grant_type))
            else:
                want = ('client_id="%s" client_secret="[hidden]" code="%s" grant_type="%s" '
                        'refresh_token="[hidden]"' % (client_id, code, grant_type))
            assert line.endswith(want), (name, line)
        for target in HOSTILE_QUERIES:
            assert relay.get(target).status == 200, target
        time.sleep(0.1)
        log = relay.stdout() + relay.stderr()
    leaked = [line for line in log.splitlines() if any(b in line for b in (b"#", b"~", b"*"))]
    assert leaked == []
    assert log.count(b"[hidden]") >= 2 * (len(HOSTILE_BODIES) + len(HOSTILE_QUERIES))


def read_until_quiet(fd, quiet=0.3, limit=5.0):
    """What the pseudo-terminal received until it stayed silent for `quiet` seconds."""
    out = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], quiet)
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return out


def test_a_request_cannot_forge_a_terminal_line():
    """The coloured layout on a real terminal: the relay's own start-up entry, then
    one line per entry whatever the query holds."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # the bytes arrive as the relay wrote them
    port = free_port()
    proc = subprocess.Popen([BINARY], env=clean_env({"HTTP_PORT": str(port), "LOGLEVEL": "debug"}),
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    try:
        relay = Relay(port=port)  # a client of the running relay only
        deadline = time.monotonic() + 20
        while True:
            try:
                relay.connect().close()
                break
            except OSError:
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.02)
        start = read_until_quiet(master)
        message = b"Starting Server on port %d" % port  # its own line feed ends the line
        assert start.endswith(b"] " + message + b" " * (44 - len(message)) + b" \n"), start
        forged = "x%0AINFO%20%20%20[2026-12-21%2015:00:00]%20Fake%20forged%20line"
        resp = relay.get("/auth?client_id=c&redirect_uri=%E2%80%AEhttp://o&state=" + forged + "%9B2J%1B[2J")
        assert resp.status == 302
        # The caller origin goes into the redirect entry as it is.
        resp = relay.get("/redirect?code=c&state=s-http://o" + forged)
        assert resp.status == 302
        out = read_until_quiet(master)
    finally:
        proc.kill()
        proc.wait(timeout=10)
        os.close(master)
    lines = out.split(b"\n")
    assert lines[-1] == b""
    lines = lines[:-1]
    assert len(lines) == 6, out  # per request: arrival, query, redirect; one line each
    assert all(line.startswith(b"\x1b[37mDEBUG  \x1b[0m[") for line in lines), out
    shown = b"x\\nINFO   [2026-12-21 15:00:00] Fake forged line"
    assert b"state:[" + shown + b"\\x9b2J\\x1b[2J]" in lines[1]
    assert b"redirect_uri:[\\u202ehttp://o]" in lines[1]
    assert b"Redirect to -http://o" + shown + b"?code=c" in lines[5]
    assert b"\x9b" not in out and b"\xe2\x80\xae" not in out and out.count(b"\x1b") == 2 * len(lines)

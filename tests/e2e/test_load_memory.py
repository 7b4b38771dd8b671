"""Memory under load that comes and goes: clients that never read a large reply
hold one copy of it each, and give it back when they go; bursts of token
exchanges leave the relay's memory close to where it was after the first.
The figures are printed (pytest -s); the bounds are generous, to catch a
second copy or memory kept after every burst, not to measure."""

import os
import re
import socket
import struct
import subprocess
import tempfile
import time

import pytest

import relay_harness
from mock_upstream import Certificates, MockUpstream, json_reply
from relay_harness import Relay, read_response, require_tool

# A sanitizer's allocator holds freed memory in quarantine: the figures would be its own.
pytestmark = pytest.mark.skipif(not relay_harness.BINARY or relay_harness.sanitized(relay_harness.BINARY),
                                reason="needs a relay built without sanitizers")

# The reply to this /redirect is about 6 MB: the state's origin goes into the
# Location and, each quote HTML-escaped to 5 bytes, into the body.
LARGE_REDIRECT = (b"GET /redirect?state=-https://x/" + b'"' * 1040000 +
                  b" HTTP/1.1\r\nHost: x\r\n\r\n")
NON_READERS = int(os.environ.get("OAUTH_RELAY_NON_READERS", "20"))  # scripts/stress: more


def settled_rss(relay, timeout=15):
    """The relay's RSS in KiB once two readings 0.2 s apart differ by under 1 MiB."""
    previous = relay.rss_kib()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = relay.rss_kib()
        if abs(now - previous) < 1024:
            return now
        previous = now
    return previous


def non_reader(relay):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.connect(("127.0.0.1", relay.port))
    s.sendall(LARGE_REDIRECT)
    return s


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def test_clients_that_never_read_hold_one_copy_of_their_reply_until_they_go():
    with Relay(env={"LOGLEVEL": "warning"}) as relay:
        with relay.connect() as s:
            s.settimeout(30)
            s.sendall(LARGE_REDIRECT)
            reply_kib = len(read_response(s).raw) / 1024
        base = settled_rss(relay)
        clients = [non_reader(relay) for _ in range(NON_READERS)]
        held = settled_rss(relay)
        for c in clients:
            reset(c)
        after = settled_rss(relay)
    per_client = (held - base) / NON_READERS
    print("\nnon-readers: reply %.1f MiB; RSS %d MiB before, %d MiB with %d clients that never read "
          "(%.1f MiB each, %.2f replies), %d MiB once they are gone"
          % (reply_kib / 1024, base / 1024, held / 1024, NON_READERS, per_client / 1024,
             per_client / reply_kib, after / 1024))
    assert per_client < 1.4 * reply_kib, "a client that never reads holds more than one copy of its reply"
    assert after - base < 0.25 * (held - base), "the unsent replies were not given back"


TOKEN = {"access_token": "at-1", "token_type": "Bearer", "expires_in": 3600,
         "refresh_token": "rt-1", "scope": "openid", "refresh_token_issued_at": "1700000000",
         "issued_at": "1700000001", "usage_points_id": "12345678901234"}
CODE_QUERY = "/token?client_id=cid&client_secret=sec&code=c0de&grant_type=authorization_code"
ROUNDS = int(os.environ.get("OAUTH_RELAY_BURST_ROUNDS", "5"))
# Exchanges in flight at once: enough to spread them over many arenas.
CALLERS = int(os.environ.get("OAUTH_RELAY_BURST_CALLERS", "500"))


def burst(wrk, relay):
    """Two seconds of /token from CALLERS connections; (exchanges, not 200)."""
    out = subprocess.run([wrk, "-t2", "-c%d" % CALLERS, "-d2s", "--timeout", "10s",
                          "http://127.0.0.1:%d%s" % (relay.port, CODE_QUERY)],
                         capture_output=True, text=True, timeout=60).stdout
    done = int(re.search(r"(\d+) requests in", out).group(1))
    refused = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return done, int(refused.group(1)) if refused else 0


def test_memory_comes_back_after_each_burst_of_exchanges():
    wrk = require_tool("wrk")
    with tempfile.TemporaryDirectory() as d:
        certs = Certificates(d)
        with MockUpstream(certs, script=lambda req: json_reply(TOKEN)) as mock, \
                Relay(env={"LOGLEVEL": "error", **mock.relay_env()}) as relay:
            figures = []
            for _ in range(ROUNDS):
                done, refused = burst(wrk, relay)
                # Exchanges still in flight end, and the relay finds itself quiet.
                settled_rss(relay)
                time.sleep(3)
                figures.append((relay.rss_kib(), done, refused))
    print("\nbursts of %d callers: RSS after each %s MiB; exchanges %s (not 200: %s)"
          % (CALLERS, [f[0] // 1024 for f in figures], [f[1] for f in figures], [f[2] for f in figures]))
    first = figures[0][0]
    assert max(f[0] for f in figures[1:]) - first < 8 * 1024, "memory kept after every burst"

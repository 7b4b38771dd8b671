"""A soak: mixed requests over all four routes, /token against the mock upstream,
from keep-alive clients that now and then close and reconnect. Every reply is the
expected one, and resident memory at the end is within 10% of its level after
warm-up. OAUTH_RELAY_SOAK_REQUESTS sets the count (scripts/stress runs a million);
the figures are printed (pytest -s)."""

import json
import os
import tempfile
import threading
import time

from mock_upstream import Certificates, MockUpstream, json_reply
from relay_harness import Relay, SocketReader, read_response

REQUESTS = int(os.environ.get("OAUTH_RELAY_SOAK_REQUESTS", "20000"))
CLIENTS = 8
WARM_UP = 0.1  # the share of requests before the first memory reading
TIME_LIMIT = max(120, REQUESTS / 200)  # seconds; a bound on the run, not a speed goal
TOKEN = {"access_token": "at-soak", "token_type": "Bearer", "expires_in": 3600,
         "refresh_token": "rt-soak-new-1", "scope": "s", "refresh_token_issued_at": "1",
         "issued_at": "2", "usage_points_id": "12345678901234"}
# (route, target, expected status); one /token in every len(MIX) requests.
MIX = [
    ("healthcheck", "/healthcheck", 200),
    ("auth", "/auth?client_id=cid&state=st&redirect_uri=https://caller.example/cb", 302),
    ("redirect", "/redirect?code=C&state=st-https://caller.example/cb&usage_point_id=U", 302),
    ("healthcheck", "/healthcheck?x=1", 200),
    ("auth", "/auth?client_id=c%20id&state=s&redirect_uri=https://c.example", 302),
    ("redirect", "/redirect?code=a%26b&state=s-https://o.example&usage_point_id=1", 302),
    ("token", "/token?client_id=cid&client_secret=soak-client-secret-1&code=C0DE&grant_type=authorization_code", 200),
    ("healthcheck", "/healthcheck", 200),
    ("auth", "/auth?client_id=x&state=y&redirect_uri=https://z.example", 302),
    ("redirect", "/redirect?code=1&state=2-https://three.example&usage_point_id=4", 302),
    ("token", "/token?client_id=cid&client_secret=soak-client-secret-2&refresh_token=soak-refresh-token-1"
              "&grant_type=refresh_token", 200),
]


def uses_sanitizer(pid):
    # The binary itself says: sanitizer builds hold freed memory back on purpose.
    with open(os.readlink("/proc/%d/exe" % pid), "rb") as f:
        image = f.read()
    return b"__tsan_init" in image or b"__asan_init" in image


def test_soak():
    with tempfile.TemporaryDirectory() as d:
        certs = Certificates(d)
        with MockUpstream(certs, script=lambda req: json_reply(TOKEN)) as mock, \
                Relay(env={**mock.relay_env(), "LOGLEVEL": "info",
                           "REDIRECT_URI": "https://relay.example/redirect"}) as relay:
            run_soak(relay)


def run_soak(relay):
    lock = threading.Lock()
    next_index = [0]
    served = {}
    unexpected = []
    warm = {}
    deadline = time.monotonic() + TIME_LIMIT

    def take():
        with lock:
            i = next_index[0]
            if i >= REQUESTS or time.monotonic() > deadline:
                return None
            next_index[0] += 1
            if i == int(REQUESTS * WARM_UP):
                warm["rss"] = relay.rss_kib()
                warm["at"] = time.monotonic()
            return i

    def client():
        sock, reader = None, None
        while (i := take()) is not None:
            route, target, status = MIX[i % len(MIX)]
            close = i % 97 == 0
            if sock is None:
                sock = relay.connect()
                sock.settimeout(30)
                reader = SocketReader(sock)
            sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                          % (target, "Connection: close\r\n" if close else "")).encode())
            try:
                resp = read_response(sock, reader=reader)
                ok = resp.status == status
                if ok and route == "token":
                    ok = json.loads(resp.body)["access_token"] == "at-soak"
            except (OSError, EOFError, ValueError) as e:
                resp, ok = e, False
            with lock:
                served[route] = served.get(route, 0) + 1
                if not ok:
                    unexpected.append((i, target, getattr(resp, "raw", resp)))
            if close or not ok:
                sock.close()
                sock = None
        if sock is not None:
            sock.close()

    started = time.monotonic()
    threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=TIME_LIMIT + 60)
    elapsed = time.monotonic() - started
    time.sleep(0.2)
    end_rss = relay.rss_kib()
    total = sum(served.values())
    print("\nsoak: %d requests in %.1f s (%.0f/s) %s; unexpected %d; resident %d KiB after warm-up, "
          "%d KiB at the end (%+.1f%%)"
          % (total, elapsed, total / elapsed, dict(sorted(served.items())), len(unexpected),
             warm.get("rss", 0), end_rss, (end_rss - warm.get("rss", end_rss)) * 100 / max(1, warm.get("rss", 1))))
    assert unexpected[:5] == []
    assert total == REQUESTS, "stopped at %d of %d requests within %d s" % (total, REQUESTS, TIME_LIMIT)
    assert relay.proc.poll() is None
    if not uses_sanitizer(relay.proc.pid):  # sanitizers hold freed memory back on purpose
        assert end_rss <= warm["rss"] * 1.10, (warm["rss"], end_rss)

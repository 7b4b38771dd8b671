"""Many connections at once: held idle, silent or trickling, and more than the
open-file limit allows. The relay keeps answering a fresh client promptly; the
memory the connections cost is printed (pytest -s), never asserted."""

import os
import re
import resource
import socket
import threading
import time

from relay_harness import Relay, SocketReader, read_response, require_open_files

GOOD = b"GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n"
PROMPT = 10  # seconds: a liveness bound, not a speed goal


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def timed_healthcheck(relay):
    """A /healthcheck on a fresh connection; returns its latency in seconds."""
    started = time.monotonic()
    with relay.connect() as s:
        s.settimeout(PROMPT)
        s.sendall(GOOD)
        resp = read_response(s)
    assert resp.status == 200 and resp.body == b"OK\n"
    return time.monotonic() - started


def open_many(relay, n, send=None):
    """`n` connections, each having sent `send` and read its reply when given."""
    socks = []
    try:
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", relay.port), timeout=PROMPT)
            socks.append(s)
            if send:
                s.sendall(send)
                resp = read_response(s)
                assert resp.status == 200
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks


def test_ten_thousand_idle_keep_alive_connections():
    n = 10_000
    require_open_files(n + 200)
    with Relay() as relay:
        assert relay.request(GOOD).status == 200  # warm: every loop and buffer made
        before = relay.rss_kib()
        started = time.monotonic()
        socks = open_many(relay, n, send=GOOD)
        opened = time.monotonic() - started
        try:
            time.sleep(0.5)
            held = relay.rss_kib()
            assert open_files(relay.proc.pid) >= n
            latencies = [timed_healthcheck(relay) for _ in range(20)]
            # Every held connection is still usable.
            for s in socks[::500]:
                s.sendall(GOOD)
                assert read_response(s).status == 200
        finally:
            for s in socks:
                s.close()
        print("\n%d keep-alive connections opened in %.1f s; resident %d -> %d KiB: %.2f KiB each; "
              "fresh /healthcheck while held: median %.1f ms, max %.1f ms"
              % (n, opened, before, held, (held - before) / n,
                 sorted(latencies)[10] * 1000, max(latencies) * 1000))
        assert timed_healthcheck(relay) < PROMPT


def test_silent_and_trickling_connections_do_not_hold_up_others():
    silent_n, trickle_n = 1000, 1000
    require_open_files(silent_n + trickle_n + 200)
    with Relay() as relay:
        silent = open_many(relay, silent_n)
        trickling = open_many(relay, trickle_n)
        stop = threading.Event()
        sent = [0]

        def trickle():
            # One more byte of a request head on every trickling connection each second.
            head = b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100
            i = 0
            while not stop.is_set() and i < len(head):
                for s in trickling:
                    s.sendall(head[i:i + 1])
                sent[0] += 1
                i += 1
                stop.wait(1)

        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        try:
            latencies = []
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                latencies.append(timed_healthcheck(relay))
                # And a keep-alive client's second request, on the same connection.
                with relay.connect() as s:
                    s.settimeout(PROMPT)
                    reader = SocketReader(s)
                    for _ in range(2):
                        s.sendall(GOOD)
                        assert read_response(s, reader=reader).status == 200
        finally:
            stop.set()
            t.join(timeout=5)
            for s in silent + trickling:
                s.close()
        print("\n%d silent and %d trickling connections (%d bytes each so far): %d requests served "
              "alongside, median %.1f ms, max %.1f ms"
              % (silent_n, trickle_n, sent[0], len(latencies),
                 sorted(latencies)[len(latencies) // 2] * 1000, max(latencies) * 1000))
        assert relay.proc.poll() is None


def test_more_connections_than_the_open_file_limit():
    with Relay() as relay:
        assert relay.request(GOOD).status == 200
        base = open_files(relay.proc.pid)
        limit = base + 16
        resource.prlimit(relay.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
        socks = []
        try:
            # Beyond the limit, connections wait in the listen queue, and the
            # relay's accepts fail until descriptors come free.
            for _ in range(60):
                socks.append(socket.create_connection(("127.0.0.1", relay.port), timeout=PROMPT))
            deadline = time.monotonic() + PROMPT
            pattern = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp "
                                 rb"\S+: accept4: too many open files; retrying in \d+ms$", re.M)
            while not pattern.search(relay.stderr()):
                assert time.monotonic() < deadline, relay.stderr()[-2000:]
                time.sleep(0.05)
            assert relay.proc.poll() is None
        finally:
            for s in socks:
                s.close()
        retries = len(pattern.findall(relay.stderr()))
        # Service resumes once the connections are gone (the retry delay is at most 1 s).
        latency = timed_healthcheck(relay)
        print("\nopen-file limit %d: %d accept-retry lines; first request after %.1f ms"
              % (limit, retries, latency * 1000))
        assert relay.proc.poll() is None

"""Malformed and ambiguous requests: each ends in a refusal or a close, never in
a second request read from bytes another reader would frame differently, and
the relay keeps serving a well-behaved client on another connection throughout."""

import concurrent.futures
import random
import socket
import time

import pytest

from relay_harness import Relay, SocketReader, read_response

# Sent after every case on the same connection: a reply to it would mean the
# relay framed the case's bytes differently from a reader that refused them.
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
GOOD = b"GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.fixture(scope="module")
def relay():
    with Relay(env={"LOGLEVEL": "debug"}) as r:
        yield r


def exchange(relay, raw, timeout=10):
    """Sends `raw`, reads until the relay closes; returns (bytes, closed by the relay)."""
    with relay.connect() as s:
        s.settimeout(timeout)
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data, True
                data += chunk
        except ConnectionResetError:
            return data, True
        except (TimeoutError, socket.timeout):
            return data, False


def statuses(data):
    """The status codes of the replies in `data`, in order."""
    out = []
    for line in data.split(b"\r\n"):
        at = line.find(b"HTTP/1.")
        if at >= 0 and line[at + 8:at + 9] == b" " and line[at + 9:at + 12].isdigit():
            out.append(int(line[at + 9:at + 12]))
    return out


def healthy(relay):
    resp = relay.request(GOOD)
    return resp.status == 200 and resp.body == b"OK\n"


# Refused by the server itself, before any handler: (case, request head and body, status).
REFUSED = [
    ("content-length and transfer-encoding",
     b"POST /token HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("transfer-encoding and content-length",
     b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400),
    ("two different content-lengths",
     b"POST /token HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 38\r\n\r\n", 400),
    ("content-length with a sign", b"POST /token HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", 400),
    ("negative content-length", b"POST /token HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400),
    ("content-length past 64 bits",
     b"POST /token HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400),
    ("white space before the colon",
     b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400),
    ("chunked twice", b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 501),
    ("gzip then chunked", b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
    ("two transfer-encoding fields",
     b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n", 501),
    ("unknown coding", b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501),
    ("bare LF line ends", b"GET /healthcheck HTTP/1.1\nHost: x\n\n", 400),
    ("one bare LF", b"GET /healthcheck HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", 400),
    ("bare CR", b"GET /healthcheck HTTP/1.1\rHost: x\r\n\r\n", 400),
    ("NUL in a header value", b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", 400),
    ("NUL in a header name", b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nX\x00A: b\r\n\r\n", 400),
    ("NUL in the target", b"GET /health\x00check HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("space in a header name", b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nX A: b\r\n\r\n", 400),
    ("invalid method", b"G(T /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("empty method", b" /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("lower-case version", b"GET /healthcheck http/1.1\r\nHost: x\r\n\r\n", 400),
    ("HTTP/2.0 over text", b"GET /healthcheck HTTP/2.0\r\nHost: x\r\n\r\n", 400),
    ("space in the target", b"GET /health check HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("DEL in the target", b"GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("authority-form target", b"GET x:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("empty target", b"GET  HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("two Host fields", b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400),
    ("no Host field", b"GET /healthcheck HTTP/1.1\r\n\r\n", 400),
    ("oversized head", b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (1048576 + 4096) + b"\r\n\r\n", 431),
    ("oversized request line", b"GET /" + b"a" * (1048576 + 4096) + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
]


@pytest.mark.parametrize("name, raw, status", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals_end_the_connection_and_nothing_after_them_is_read(relay, name, raw, status):
    data, closed = exchange(relay, raw + SMUGGLED)
    assert statuses(data) == [status], data[:300]
    assert b"Connection: close\r\n" in data
    assert closed


# Heads the server accepts, with bodies that turn out broken or framed in a way
# that another reader could take differently: whatever the first reply, the
# connection ends after it.
BROKEN_BODIES = [
    ("chunk size not hexadecimal",
     b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"),
    ("chunk size past 64 bits",
     b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n"),
    ("negative chunk size",
     b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n"),
    ("chunk without its CRLF",
     b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX0\r\n\r\n"),
    ("bare LF after a chunk",
     b"POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n"),
    ("second chunk size broken, drained",
     b"POST /healthcheck HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n\r\n"),
    ("unread chunked body with a bad size",
     b"POST /healthcheck HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"),
    # HTTP/1.0 has no transfer codings: a reader of the version alone sees no
    # body and takes the chunk as the next request (RFC 9112, 6.1).
    ("chunked HTTP/1.0 keep-alive, drained",
     b"POST /healthcheck HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("chunked HTTP/1.0 keep-alive, read",
     b"POST /token HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
]


@pytest.mark.parametrize("name, raw", BROKEN_BODIES, ids=[c[0] for c in BROKEN_BODIES])
def test_broken_or_ambiguous_bodies_end_the_connection(relay, name, raw):
    data, closed = exchange(relay, raw + SMUGGLED)
    assert len(statuses(data)) == 1, data[:500]
    assert closed, data[:500]


@pytest.mark.parametrize("prefix", [
    # A chunk-size line, and the trailer section, are taken only whole: one that
    # never ends must not be buffered without bound.
    b"5;",
    b"0\r\nX-Trailer: ",
], ids=["endless chunk extension", "endless trailer"])
@pytest.mark.parametrize("target", ["/healthcheck", "/token"])
def test_an_endless_chunk_line_is_cut_off(relay, prefix, target):
    before = relay.rss_kib()
    limit = 16 << 20
    sent = 0
    with relay.connect() as s:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" % target.encode() + prefix)
        s.settimeout(10)
        try:
            while sent < limit:
                s.sendall(b"a" * 65536)
                sent += 65536
            data = s.recv(65536)
        except (BrokenPipeError, ConnectionResetError):
            data = b""
        except (TimeoutError, socket.timeout):
            data = None
    grown = relay.rss_kib() - before
    print("%s %s: cut off after %d KiB sent, resident memory grew %d KiB"
          % (prefix, target, sent // 1024, grown))
    # The relay replied and closed, or reset the connection, before 16 MiB.
    assert data is not None and sent < limit, "the relay kept reading %d bytes of one line" % sent
    assert healthy(relay)


def random_requests(rng, n):
    """Random bytes, and random bytes spliced into a valid request, with a head end."""
    out = []
    valid = GOOD
    for i in range(n):
        if i % 2:
            raw = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
        else:
            at = rng.randrange(len(valid))
            raw = valid[:at] + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 8))) + valid[at + 1:]
        out.append(raw + b"\r\n\r\n")
    return out


def test_a_storm_of_malformed_requests(relay):
    rng = random.Random(20261221)
    cases = [raw for _, raw, _ in REFUSED if len(raw) < 65536] + [raw for _, raw in BROKEN_BODIES]
    storm = [(raw, False) for raw in cases * 40] + [(raw, True) for raw in random_requests(rng, 3000)]
    rng.shuffle(storm)
    outcomes = {"4xx/5xx": 0, "closed": 0, "2xx/3xx then closed": 0, "random but valid, served": 0}
    unexpected = []
    good, good_failures, latencies = 0, 0, []

    def one(raw, fuzzed):
        # A random request may still be valid and keep its connection: no
        # smuggled request after those, and a shorter wait for the close.
        data, closed = exchange(relay, raw if fuzzed else raw + SMUGGLED, timeout=2 if fuzzed else 10)
        return raw, fuzzed, statuses(data), closed

    with relay.connect() as keep:  # a well-behaved keep-alive client throughout
        keep.settimeout(10)
        reader = SocketReader(keep)
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            futures = [pool.submit(one, raw, fuzzed) for raw, fuzzed in storm]
            pending = set(futures)
            while pending:
                done, pending = concurrent.futures.wait(pending, timeout=0.05)
                started = time.monotonic()
                keep.sendall(GOOD)
                resp = read_response(keep, reader=reader)
                latencies.append(time.monotonic() - started)
                good += 1
                good_failures += resp.status != 200
        for f in futures:
            raw, fuzzed, codes, closed = f.result()
            if codes and codes[0] >= 400 and len(codes) == 1 and closed:
                outcomes["4xx/5xx"] += 1
            elif not codes and closed:
                outcomes["closed"] += 1
            elif len(codes) == 1 and closed:
                outcomes["2xx/3xx then closed"] += 1  # a valid head whose body then broke
            elif fuzzed and codes:
                # Random bytes that still made a valid request, answered; what
                # followed it, refused or kept for the next request.
                outcomes["random but valid, served"] += 1
            else:
                unexpected.append((raw[:80], codes, closed))
    latencies.sort()
    print("malformed requests: %d %s; good requests alongside: %d, p50 %.1f ms, max %.1f ms"
          % (len(storm), outcomes, good, latencies[len(latencies) // 2] * 1000, latencies[-1] * 1000))
    assert unexpected == []
    assert good_failures == 0
    assert relay.proc.poll() is None
    assert healthy(relay)

"""Faults of the upstream, through the mock: a reset in mid-reply, no reply at all,
a trickle, broken gzip, a very large reply, a certificate for the wrong name.
Every caller gets its reply, the others are served meanwhile, and the relay's
memory comes back to where it was before the faults."""

import concurrent.futures
import gzip
import json
import os
import threading
import time

import pytest

from mock_upstream import MockUpstream, Reply, json_reply
from relay_harness import Relay, one_loop, read_response

TOKEN = {"access_token": "at-1", "token_type": "Bearer", "expires_in": 3600,
         "refresh_token": "rt-faults-1", "scope": "openid", "refresh_token_issued_at": "1",
         "issued_at": "2", "usage_points_id": "12345678901234"}
QUERY = ("/token?client_id=cid&client_secret=faults-client-secret-1&code=c0de"
         "&grant_type=authorization_code")
ERROR_ENTRY = 'level="error" msg="Post \\"https://'


def get(relay, target=QUERY, timeout=30):
    with relay.connect() as s:
        s.settimeout(timeout)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode())
        return read_response(s)


def token_ok(relay):
    resp = get(relay)
    return resp.status == 200 and json.loads(resp.body)["access_token"] == "at-1"


def uses_sanitizer(pid):
    # The binary itself says: sanitizer builds hold freed memory back on purpose.
    with open(os.readlink("/proc/%d/exe" % pid), "rb") as f:
        image = f.read()
    return b"__tsan_init" in image or b"__asan_init" in image


class Faults:
    """A script that answers a request by the fault named in its client_id."""

    def __init__(self):
        self.release = threading.Event()
        self.large = json.dumps({**TOKEN, "access_token": "L" * (4 << 20)}).encode()
        # 64 KiB on the wire, 64 MiB once inflated.
        self.bomb = gzip.compress(b'{"access_token":"' + b"B" * (64 << 20) + b'"}')

    def __call__(self, req):
        body = req.body.decode("latin-1")
        fault = body.split("client_id=", 1)[1].split("&", 1)[0]
        if fault == "reset-head":
            return json_reply(TOKEN, cut=20)
        if fault == "reset-body":
            return json_reply(TOKEN, cut=len(json.dumps(TOKEN)) // 2 + 100)
        if fault == "silent":
            return Reply(hold=self.release, hold_limit=60, close=True)
        if fault == "trickle":
            return Reply(body=b"null", trickle=1.0)
        if fault == "bad-gzip":
            return Reply(headers=[("content-type", "application/json"), ("content-encoding", "gzip")],
                         body=b"\x1f\x8b\x08\x00not gzip at all")
        if fault == "large":
            return Reply(body=self.large)
        if fault == "gzip-bomb":
            return Reply(headers=[("content-type", "application/json"), ("content-encoding", "gzip")],
                         body=self.bomb)
        return json_reply(TOKEN)


def fault_query(fault):
    return QUERY.replace("client_id=cid", "client_id=" + fault)


def warm(relay, pool, rounds=3):
    """Exchanges as many at once as the faults will run, so the pool has grown."""
    for _ in range(rounds):
        assert all(pool.map(lambda _: token_ok(relay), range(8)))


@pytest.mark.parametrize("h2", [True, False], ids=["h2", "http1.1"])
def test_an_exchange_without_reply_holds_up_no_other(certs, h2):
    faults = Faults()
    with MockUpstream(certs, h2=h2, script=faults) as mock, \
            Relay(env={**mock.relay_env(), "LOGLEVEL": "debug"}) as relay, \
            concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert token_ok(relay)
        silent = pool.submit(get, relay, fault_query("silent"), 60)
        mock.wait_requests(2)
        started = time.monotonic()
        assert all(pool.map(lambda _: token_ok(relay), range(32)))
        served = time.monotonic() - started
        assert not silent.done()
        faults.release.set()  # the upstream closes the connection without a reply
        assert silent.result(timeout=30).status == 502
        assert token_ok(relay)
        print("\n%s: 32 exchanges served in %.2f s beside one the upstream never answered"
              % ("h2" if h2 else "http/1.1", served))


@pytest.mark.parametrize("h2", [True, False], ids=["h2", "http1.1"])
def test_every_caller_gets_its_reply_and_memory_comes_back(certs, h2):
    faults = Faults()
    # One event loop: each loop grows a pool of its own, which the warm-up would
    # otherwise have to reach on every loop before the figure means anything.
    with MockUpstream(certs, h2=h2, script=faults) as mock, \
            Relay(env={**mock.relay_env(), "LOGLEVEL": "debug"}, preexec_fn=one_loop) as relay, \
            concurrent.futures.ThreadPoolExecutor(8) as pool:
        warm(relay, pool)
        before = relay.rss_kib()
        # A token reply is small: one past 1 MiB, decoded, is not relayed.
        expected = {"reset-head": 502, "reset-body": 502, "bad-gzip": 502, "large": 502, "gzip-bomb": 502}
        if not h2:
            expected["trickle"] = 200  # the mock trickles over HTTP/1.1 only
        rounds = 4
        after_rounds = []
        for _ in range(rounds):
            replies = dict(zip(expected, pool.map(lambda f: get(relay, fault_query(f), 60), expected)))
            for fault, resp in replies.items():
                assert resp.status == expected[fault], (fault, resp.raw[:300])
            warm(relay, pool, rounds=1)  # and the service goes on
            after_rounds.append(relay.rss_kib())
        time.sleep(0.2)
        after = relay.rss_kib()
        lines = relay.log_lines()
        if not h2:  # over HTTP/2 a reset may end the large replies' streams first
            assert sum("reply body larger than 1048576 bytes" in line for line in lines) == 2 * rounds, lines
        print("\n%s: %d faults survived; resident %d KiB before them, %s KiB after each round (%+.1f%%)"
              % ("h2" if h2 else "http/1.1", rounds * len(expected), before, after_rounds,
                 (after - before) * 100 / before))
        # The relay fixes glibc's thresholds, so the faults' large buffers go
        # back to the system: what stays is within a tenth (at least 2 MiB of
        # slack for a small heap). Keeping each fault's reply buffer (1 MiB, two
        # faults a round) would pass the bound within these rounds; smaller
        # leaks are the valgrind run's to find (test_load_leaks.py).
        if not uses_sanitizer(relay.proc.pid):  # sanitizers hold freed memory back on purpose
            assert after <= before + max(before // 10, 2048), (before, after_rounds)


def test_a_certificate_for_another_name_is_refused(certs):
    with MockUpstream(certs, server_pair=certs.wrong_name_pair()) as mock, \
            Relay(env={**mock.relay_env(), "LOGLEVEL": "debug"}) as relay:
        resp = get(relay)
        lines = relay.log_lines()
    assert resp.status == 502
    assert mock.requests == []
    [entry] = [line for line in lines if ERROR_ENTRY in line]
    assert "certificate" in entry and "gw.prd.api.enedis.fr" in entry, entry

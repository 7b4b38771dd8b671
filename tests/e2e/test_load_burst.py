"""A burst of /token calls on a cold pool: one warm-up exchange, then thousands
at once against an upstream that answers after a delay. Every caller gets the
upstream's answer; over HTTP/2 they share few connections, over HTTP/1.1 the
connections to the host are capped and the rest wait their turn.

The sizes and the delays can be raised (OAUTH_RELAY_BURST_CALLERS,
OAUTH_RELAY_BURST_DELAY, OAUTH_RELAY_BURST_DELAY_H1): scripts/stress runs
5,000 and 10,000 callers, 3 s over HTTP/2."""

import math
import os
import time

import pytest

from burst_client import burst
from mock_upstream import MockUpstream, json_reply
from relay_harness import Relay, require_open_files

TOKEN = {"access_token": "at-burst", "token_type": "Bearer", "expires_in": 3600}
QUERY = "/token?client_id=cid&client_secret=burst-secret&code=c0de&grant_type=authorization_code"
CALLERS = [int(n) for n in os.environ.get("OAUTH_RELAY_BURST_CALLERS", "5000").split(",")]
# The upstream's answer takes this long. Over HTTP/1.1 a connection carries one
# exchange at a time: 5,000 callers over 100 connections wait 50 delays.
DELAY = {True: float(os.environ.get("OAUTH_RELAY_BURST_DELAY", "0.5")),
         False: float(os.environ.get("OAUTH_RELAY_BURST_DELAY_H1", "0.05"))}
H2_STREAMS = 100  # the mock's HTTP/2 streams per connection
H1_CONNECTIONS = 100  # the relay's cap on connections to one host


@pytest.mark.parametrize("callers", CALLERS)
@pytest.mark.parametrize("h2", [True, False], ids=["h2", "http1.1"])
def test_a_burst_on_a_cold_pool_is_answered_in_full(certs, h2, callers):
    require_open_files(callers + 512)
    delay = {"value": 0.0}
    # The bound on exchanges in flight admits the whole burst. Under the default
    # (at most 4,096) whether the last callers pass it depends on how fast they
    # connect against how fast the upstream answers, which on 2 busy cores
    # refused some of 5,000 with 503; the bound itself is tested with an upstream
    # that never answers.
    with MockUpstream(certs, h2=h2, script=lambda req: json_reply(TOKEN, delay=delay["value"])) as mock, \
            Relay(env={**mock.relay_env(), "UPSTREAM_MAX_INFLIGHT": str(callers)}) as relay:
        assert burst(relay.port, QUERY, 1) == {200: 1}
        delay["value"] = DELAY[h2]
        started = time.monotonic()
        outcomes = burst(relay.port, QUERY, callers, timeout=120)
        took = time.monotonic() - started
        lines = relay.log_lines()
        connections = len(mock.connections())
    errors = [line for line in lines if 'level="error"' in line]
    print("\n%s, %d callers: %s in %.1f s over %d upstream connections"
          % ("h2" if h2 else "http/1.1", callers, dict(outcomes), took, connections))
    assert outcomes == {200: callers}, (dict(outcomes), errors[:3])
    assert errors == []
    if h2:
        # One connection per server's worth of streams, and a few to spare:
        # not one per exchange waiting when the first connection was set up.
        assert connections <= math.ceil((callers + 1) / H2_STREAMS) + 8, connections
    else:
        assert connections <= H1_CONNECTIONS, connections

"""SIGTERM and SIGINT drain the relay: it stops accepting, closes idle connections,
answers the requests in progress (a redeemed code's token reaches its caller), then
ends by the same signal. SHUTDOWN_GRACE bounds the drain; a second signal, or a
grace of 0, ends the process at once."""

import re
import signal
import socket
import threading
import time

import pytest

from mock_upstream import MockUpstream, json_reply
from relay_harness import free_port, read_response, Relay
from token_sample import CODE_QUERY, TOKEN, TOKEN_JSON


def slow_upstream(certs, delay):
    return MockUpstream(certs, script=lambda req: json_reply(TOKEN, delay=delay))


def relay_for(mock, **env):
    return Relay(env={"LOGLEVEL": "info", **mock.relay_env(), **env})


class Call:
    """One request on its own keep-alive connection, read in a thread; `behind`:
    what is sent right after it (requests pipelined behind it)."""

    def __init__(self, relay, target, behind=b""):
        self.sock = relay.connect()
        self.sock.settimeout(30)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: relay\r\n\r\n" % target).encode() + behind)
        self.response = None
        self.error = None
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            self.response = read_response(self.sock)
        except (OSError, EOFError) as e:
            self.error = e

    def result(self, timeout=30):
        self._thread.join(timeout)
        self.sock.close()
        return self.response, self.error


def idle_connection(relay):
    """A kept-alive connection that has carried one request."""
    s = relay.connect()
    s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: relay\r\n\r\n")
    assert read_response(s).status == 200
    return s


def closed_by_peer(sock, within):
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def wait_draining(relay, within=5):
    """Until the relay logs that its drain has begun: it has stopped accepting."""
    deadline = time.monotonic() + within
    while not any("Shutting down" in line for line in relay.log_lines(settle=0)):
        assert time.monotonic() < deadline, "the relay did not begin to drain"
        time.sleep(0.01)


def wait_exit(relay, timeout):
    start = time.monotonic()
    relay.proc.wait(timeout=timeout)
    return relay.proc.returncode, time.monotonic() - start


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_during_an_exchange_answers_it_then_ends_by_that_signal(certs, sig):
    with slow_upstream(certs, 3) as mock, relay_for(mock) as relay:
        idle = idle_connection(relay)
        call = Call(relay, CODE_QUERY)
        mock.wait_requests(1)
        time.sleep(1)
        relay.proc.send_signal(sig)
        # Idle connections close at once, and no new connection is accepted.
        assert closed_by_peer(idle, within=1)
        wait_draining(relay)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", relay.port), timeout=1)
        resp, error = call.result()
        status, _ = wait_exit(relay, 10)
        lines = relay.log_lines()
    assert error is None, error
    assert resp.status == 200 and resp.body == TOKEN_JSON
    assert resp.header("Connection") == "close"
    assert status == -sig
    entries = [line for line in lines if "Shutting down" in line]
    assert len(entries) == 1, lines
    assert entries[0].endswith('level="info" msg="Shutting down: draining 1 requests in progress"'), lines


def test_the_grace_bounds_the_drain(certs):
    with slow_upstream(certs, 8) as mock, relay_for(mock, SHUTDOWN_GRACE="1s") as relay:
        call = Call(relay, CODE_QUERY)
        mock.wait_requests(1)
        relay.proc.send_signal(signal.SIGTERM)
        status, took = wait_exit(relay, 10)
        resp, error = call.result()
    assert status == -signal.SIGTERM
    assert 0.9 < took < 3, took
    assert resp is None and error is not None


@pytest.mark.parametrize("env, second", [({}, signal.SIGINT), ({"SHUTDOWN_GRACE": "0"}, None)])
def test_a_second_signal_or_no_grace_ends_at_once(certs, env, second):
    with slow_upstream(certs, 8) as mock, relay_for(mock, **env) as relay:
        call = Call(relay, CODE_QUERY)
        mock.wait_requests(1)
        relay.proc.send_signal(signal.SIGTERM)
        if second:
            time.sleep(0.3)
            assert relay.proc.poll() is None, "the first signal only begins the drain"
            relay.proc.send_signal(second)
        status, took = wait_exit(relay, 5)
        resp, _ = call.result()
    assert status == -(second or signal.SIGTERM)
    assert took < 1, took
    assert resp is None


def test_requests_pipelined_behind_the_last_one_answered_do_not_hold_the_drain(certs):
    # The reply closes the connection with two requests unread behind it, and
    # the client keeps its socket open: the drain ends with that reply.
    healthcheck = b"GET /healthcheck HTTP/1.1\r\nHost: relay\r\n\r\n"
    with slow_upstream(certs, 1) as mock, relay_for(mock) as relay:
        call = Call(relay, CODE_QUERY, behind=healthcheck * 2)
        mock.wait_requests(1)
        relay.proc.send_signal(signal.SIGTERM)
        status, took = wait_exit(relay, 10)
        resp, error = call.result()
    assert status == -signal.SIGTERM
    assert took < 4, took
    assert error is None, error
    assert resp.status == 200 and resp.header("Connection") == "close"


def test_a_connection_that_has_sent_nothing_yet_is_served_during_the_drain(certs):
    with slow_upstream(certs, 1) as mock, relay_for(mock) as relay:
        fresh = relay.connect()
        call = Call(relay, CODE_QUERY)
        mock.wait_requests(1)
        relay.proc.send_signal(signal.SIGTERM)
        wait_draining(relay)
        fresh.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: relay\r\n\r\n")
        fresh.settimeout(5)
        resp = read_response(fresh)
        assert resp.status == 200 and resp.header("Connection") == "close"
        assert call.result()[0].status == 200
        status, _ = wait_exit(relay, 10)
    assert status == -signal.SIGTERM


def test_readiness_fails_on_the_admin_port_while_the_relay_drains(certs):
    admin = free_port()
    with slow_upstream(certs, 2) as mock, relay_for(mock, ADMIN_PORT=str(admin)) as relay:
        def get(target):
            with socket.create_connection(("127.0.0.1", admin), timeout=5) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n" % target)
                return read_response(s)

        def state():
            """/ready's status and the draining gauge."""
            gauge = re.search(r"(?m)^oauth_relay_draining (\S+)$", get(b"/metrics").body.decode())
            return get(b"/ready").status, gauge and gauge.group(1)

        assert state() == (200, "0")
        call = Call(relay, CODE_QUERY)
        mock.wait_requests(1)
        relay.proc.send_signal(signal.SIGTERM)
        wait_draining(relay)
        assert state() == (503, "1")
        assert call.result()[0].status == 200
        status, _ = wait_exit(relay, 10)
    assert status == -signal.SIGTERM

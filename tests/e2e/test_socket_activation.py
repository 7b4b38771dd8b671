"""Socket activation as systemd does it, without systemd: the test holds the listening
socket, as the service manager would, and starts each relay with it as descriptor 3,
LISTEN_FDS=1 and LISTEN_PID set to the relay's own pid (a shell that then executes
the relay). The relay serves on it and binds nothing itself; on SIGTERM it stops
accepting but leaves the socket as it was, so the connections that arrive while no
relay runs wait in its queue for the next one."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from relay_harness import BINARY, Relay, clean_env, free_port, read_response, run
from socket_activation import activation, passed


class ActivatedRelay(Relay):
    """A relay on the listening socket `listener`, which the test keeps open."""

    def __init__(self, listener, env=None):
        self._copies = passed(listener)
        command, activated, fds = activation(self._copies)
        # HTTP_PORT is the listener's own port unless `env` says otherwise: binding
        # it would fail.
        super().__init__(env={"LOGLEVEL": "info", **activated, **(env or {})},
                         port=listener.getsockname()[1], command=command, pass_fds=fds)
        self.host = listener.getsockname()[0]

    def __enter__(self):
        self.start()
        for fd in self._copies:
            os.close(fd)
        # The socket listens already: the relay is there once it answers.
        with socket.create_connection((self.host, self.port), timeout=20) as s:
            s.settimeout(20)
            s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n")
            assert read_response(s).status == 200
        return self


def listening(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return socket.create_server((host, 0), family=family, backlog=1024)


class Load:
    """Threads that each send one request per new connection until stopped, and
    keep how each one ended: ok, refused, reset or unanswered."""

    def __init__(self, port, threads=6):
        self.port = port
        self.results = []  # (connected at, ended at, outcome)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run) for _ in range(threads)]
        for t in self._threads:
            t.start()

    def _one(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except ConnectionRefusedError:
            return time.monotonic(), "refused"
        except OSError:
            return time.monotonic(), "unanswered"
        connected = time.monotonic()
        with s:
            s.settimeout(10)
            try:
                s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n")
                resp = read_response(s)
                return connected, "ok" if resp.status == 200 and resp.body == b"OK\n" else "unanswered"
            except (ConnectionResetError, BrokenPipeError):
                return connected, "reset"
            except (OSError, EOFError, ValueError, IndexError):
                return connected, "unanswered"

    def _run(self):
        while not self._stop.is_set():
            connected, outcome = self._one()
            with self._lock:
                self.results.append((connected, time.monotonic(), outcome))

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(30)

    def outcomes(self):
        counts = {"ok": 0, "refused": 0, "reset": 0, "unanswered": 0}
        for _, _, outcome in self.results:
            counts[outcome] += 1
        return counts


def access_entries(relay):
    return sum('msg="request"' in line for line in relay.log_lines())


def test_a_restart_under_load_refuses_resets_and_drops_nothing():
    with listening() as listener:
        env = {"ACCESS_LOG": "on"}
        first = ActivatedRelay(listener, env).__enter__()
        load = Load(listener.getsockname()[1])
        second = None
        try:
            time.sleep(0.5)
            signalled = time.monotonic()
            first.proc.send_signal(signal.SIGTERM)
            first.proc.wait(timeout=20)
            time.sleep(0.3)  # no relay at all: the socket queues what arrives
            starting = time.monotonic()
            second = ActivatedRelay(listener, env).__enter__()
            time.sleep(0.5)
        finally:
            load.stop()
            first.stop()
            if second:
                # Ended as the first was, so that the entry of its last reply,
                # written just after the reply was sent, is in its log.
                if second.proc.poll() is None:
                    second.proc.send_signal(signal.SIGTERM)
                    second.proc.wait(timeout=20)
                second.stop()
        counts = load.outcomes()
        # Connections made once the first relay had stopped accepting, answered
        # after the second one started: they waited in the socket's queue.
        queued = sum(1 for connected, ended, outcome in load.results
                     if signalled < connected < starting < ended and outcome == "ok")
        answered = access_entries(first), access_entries(second)
    assert first.proc.returncode == -signal.SIGTERM
    assert counts["refused"] == counts["reset"] == counts["unanswered"] == 0, counts
    assert counts["ok"] > 50, counts
    assert queued > 0, "no connection waited for the second relay"
    # Every request answered once, by one relay or the other (and the two
    # readiness requests of the harness).
    assert sum(answered) == counts["ok"] + 2, (answered, counts)


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_the_relay_serves_the_inherited_socket_and_binds_nothing(host):
    try:
        listener = listening(host)
    except OSError:
        pytest.skip("no %s here" % host)
    busy = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    with listener, busy:
        # Both would make binding fail: the port is taken, the address is no local one.
        env = {"HTTP_PORT": str(busy.getsockname()[1]), "LISTEN_ADDRESS": "192.0.2.1"}
        with ActivatedRelay(listener, env) as relay:
            lines = relay.log_lines()
    assert lines[0].endswith('msg="Starting Server on port %d\\n"' % port), lines


def run_activated(fds, count=None, extra=None):
    command, env, fds = activation(fds, count)
    p = subprocess.run(command + [BINARY], env=clean_env({"HTTP_PORT": str(free_port()), **env, **(extra or {})}),
                       pass_fds=fds, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    return p.returncode, p.stdout.decode()


def unix_listener(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen()
    return s


def not_a_socket():
    r, w = os.pipe()
    os.close(w)
    return os.fdopen(r, "rb")


@pytest.mark.parametrize("make, count, error", [
    (lambda d: [socket.socket(socket.AF_INET, socket.SOCK_DGRAM)], None,
     "LISTEN_FDS: descriptor 3 is not a TCP socket (IPv4 or IPv6, stream)"),
    (lambda d: [unix_listener(os.path.join(d, "s"))], None,
     "LISTEN_FDS: descriptor 3 is not a TCP socket (IPv4 or IPv6, stream)"),
    (lambda d: [socket.socket(socket.AF_INET, socket.SOCK_STREAM)], None, "LISTEN_FDS: descriptor 3 is not listening"),
    (lambda d: [not_a_socket()], None, "LISTEN_FDS: descriptor 3 is not a socket"),
    (lambda d: [], 1, "LISTEN_FDS: descriptor 3 cannot be used: Bad file descriptor"),
    (lambda d: [listening(), listening()], None, "LISTEN_FDS: 2 sockets passed; the relay takes one, for its HTTP port"),
    (lambda d: [listening()], "x", 'LISTEN_FDS: invalid value \\"x\\"'),
])
def test_a_descriptor_the_relay_cannot_serve_on_is_a_fatal_entry(tmp_path, make, count, error):
    things = make(str(tmp_path))
    try:
        status, out = run_activated(passed(*things), count)
    finally:
        for t in things:
            t.close()
    assert status == 1, out
    assert out.endswith('level="fatal" msg="%s"\n' % error), out


def test_variables_meant_for_another_process_are_ignored_and_bad_ones_are_fatal():
    with Relay(env={"LOGLEVEL": "info", "LISTEN_PID": "1", "LISTEN_FDS": "1"}) as relay:
        assert relay.get("/healthcheck").status == 200
    status, out, _ = run([], env={"LISTEN_PID": "x1", "LISTEN_FDS": "1", "HTTP_PORT": str(free_port())})
    assert status == 1
    assert out.decode().endswith('level="fatal" msg="LISTEN_PID: invalid value \\"x1\\""\n'), out

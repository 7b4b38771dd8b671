"""Three relays behind haproxy on loopback, health-checked on /healthcheck, round-robin.

The relay keeps no state, so a consent flow whose /auth, /redirect and /token land on
three different instances succeeds; and when one instance dies under a steady load,
haproxy's health check takes it out and no request fails from then on. The requests
that fail between the kill and haproxy marking the instance down are printed (run
pytest with -s to see the figures); they are the price of the health-check interval.
A rolling restart (SIGTERM, wait for the exit, start again, instance by instance)
under load loses no request: a draining relay answers what it has and refuses new
connections, which haproxy sends to another instance. The same holds behind the
shipped example, deploy/reverse-proxy/haproxy.cfg, which checks each relay's /ready
on its admin port; its plain-HTTP side refuses /token and sends the rest to HTTPS.
"""

import http.client
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from mock_upstream import Certificates, MockUpstream, json_reply
from relay_harness import Relay, free_port, require_tool

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "reverse-proxy",
                       "haproxy.cfg")

CALLBACK = "https://relay.example.org/redirect"
CALLER = "https://caller.example/back"
TOKEN = {"access_token": "at-1", "token_type": "Bearer", "expires_in": 3600,
         "refresh_token": "rt-1", "scope": "openid", "refresh_token_issued_at": "1700000000",
         "issued_at": "1700000001", "usage_points_id": "12345678901234"}
SERVED_BY = "X-Relay-Server"
CHECK_INTERVAL_MS = 100
CHECK_FALL = 2

# noreuseport in every configuration: haproxy otherwise shares a port that another
# test's haproxy holds, and each takes some of the other's connections.
CONFIG = """\
global
    noreuseport
    maxconn 2000
    stats socket {socket} mode 600 level admin

defaults
    mode http
    timeout connect 1s
    timeout client 10s
    timeout server 10s
    timeout check 3s
    # A connection the instance refuses (it is draining, or gone) is tried on
    # another instance at once. Only that is retried (retry-on conn-failure): a
    # request that reached an instance, such as a /token whose code is spent by
    # now, is never sent twice. Each request has a server connection of its own
    # (http-server-close), so there is no idle one that a draining instance
    # could close while haproxy sends on it.
    retries 3
    retry-on conn-failure
    option redispatch 1
    option http-server-close

frontend relays
    bind 127.0.0.1:{port}
    default_backend relays

backend relays
    balance roundrobin
    option httpchk
    http-check send meth GET uri /healthcheck ver HTTP/1.1 hdr Host localhost
    http-check expect string OK
    http-response set-header {served_by} %s
    default-server check inter {inter}ms fastinter {inter}ms downinter {inter}ms fall {fall} rise 1
{servers}
"""


def example_config(lb, relays):
    """deploy/reverse-proxy/haproxy.cfg on loopback: its HTTPS frontend on lb.port
    without TLS, its plain-HTTP one on lb.http_port, its servers the relays, each
    checked on its admin port, at the test's check interval; a stats socket."""
    with open(EXAMPLE, encoding="utf-8") as f:
        text = f.read()
    substitutions = [
        (r"(?m)^global\n", "global\n    noreuseport\n    stats socket %s mode 600 level admin\n" % lb.socket_path),
        (r"(?m)^    log /dev/log.*\n", ""),
        (r"(?m)^    bind :443 .*$", "    bind 127.0.0.1:%d" % lb.port),
        (r"(?m)^    bind :80$", "    bind 127.0.0.1:%d" % lb.http_port),
        (r"(?m)^    #? ?server .*\n", ""),
        (r"\b(inter|fastinter|downinter) \w+", r"\1 %dms" % CHECK_INTERVAL_MS),
        (r"(?m)^(backend relays\n)", r"\1    http-response set-header %s %%s\n" % SERVED_BY),
    ]
    for pattern, replacement in substitutions:
        text, n = re.subn(pattern, replacement, text)
        assert n, "deploy/reverse-proxy/haproxy.cfg: nothing matches %s" % pattern
    return text + "".join("    server %s 127.0.0.1:%d check port %s\n" % (n, r.port, r.env["ADMIN_PORT"])
                          for n, r in zip(lb.names, relays))


class Haproxy:
    """haproxy in the foreground in front of `relays`, named relay1, relay2, ...:
    with the test's own configuration, or with `config(haproxy, relays)`'s text."""

    def __init__(self, relays, directory, config=None):
        self.relays, self.make_config = relays, config
        self.socket_path = os.path.join(directory, "admin.sock")
        self.names = ["relay%d" % (i + 1) for i in range(len(relays))]
        self.config = os.path.join(directory, "haproxy.cfg")
        self._log = tempfile.TemporaryFile()
        self.proc = None

    def write_config(self):
        self.port = free_port()
        self.http_port = free_port()
        servers = "\n".join("    server %s 127.0.0.1:%d" % (n, r.port) for n, r in zip(self.names, self.relays))
        with open(self.config, "w") as f:
            f.write(self.make_config(self, self.relays) if self.make_config else
                    CONFIG.format(socket=self.socket_path, port=self.port, served_by=SERVED_BY,
                                  inter=CHECK_INTERVAL_MS, fall=CHECK_FALL, servers=servers))

    def __enter__(self):
        # A port that another process took between free_port() and haproxy's bind
        # ends haproxy at once: it starts again on new ports.
        for attempt in range(3):
            self.write_config()
            self._log.seek(0)
            self._log.truncate()
            self.proc = subprocess.Popen([HAPROXY, "-db", "-f", self.config], stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=subprocess.STDOUT)
            try:
                self.wait(lambda s: all(s.get(n) == ("UP", "L7OK") for n in self.names),
                          "all servers checked and UP")
                return self
            except RuntimeError:
                self.__exit__()
                if attempt == 2 or "cannot bind socket" not in self.log():
                    raise
            except BaseException:
                self.__exit__()
                raise

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def log(self):
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    def status(self):
        """{server name: (status, last check)} from the stats socket, e.g. ("UP", "L7OK"),
        ("DOWN", "L4CON"); a server is "UP" before its first check is done."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(self.socket_path)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        lines = data.decode().splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
        return {r["svname"]: (r["status"], r["check_status"].lstrip("* "))
                for r in rows if r["pxname"] == "relays"}

    def wait(self, condition, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("haproxy exited with %d:\n%s" % (self.proc.returncode, self.log()))
            try:
                if condition(self.status()):
                    return time.monotonic()
            except OSError:
                pass  # the stats socket is not there yet
            time.sleep(0.01)
        raise AssertionError("haproxy: no %s within %ds\n%s" % (what, timeout, self.log()))


def get(conn, target):
    conn.request("GET", target, headers={"Host": "relay.example.org"})
    resp = conn.getresponse()
    return resp, resp.read()


@pytest.fixture(scope="module")
def upstream():
    with tempfile.TemporaryDirectory() as d:
        certs = Certificates(d)
        with MockUpstream(certs, script=lambda req: json_reply(TOKEN)) as m:
            yield m


def relays_behind_haproxy(upstream, config=None):
    require_tool(HAPROXY)
    env = {"LOGLEVEL": "warning", "REDIRECT_URI": CALLBACK, **upstream.relay_env()}
    # The example checks /ready on each relay's admin port.
    admin = (lambda: {"ADMIN_PORT": str(free_port())}) if config else dict
    with tempfile.TemporaryDirectory() as d, \
            Relay(env={**env, **admin()}) as r1, Relay(env={**env, **admin()}) as r2, \
            Relay(env={**env, **admin()}) as r3, \
            Haproxy([r1, r2, r3], d, config) as lb:
        yield lb, [r1, r2, r3]


@pytest.fixture
def cluster(upstream):
    yield from relays_behind_haproxy(upstream)


@pytest.fixture
def example_cluster(upstream):
    yield from relays_behind_haproxy(upstream, example_config)


def test_a_consent_flow_across_three_instances(cluster, upstream):
    lb, _ = cluster
    conn = http.client.HTTPConnection("127.0.0.1", lb.port, timeout=10)
    served = []

    def on_new_instance(target):
        """GETs `target` until an instance that has not served this flow answers."""
        for _ in range(10):
            resp, body = get(conn, target)
            if resp.getheader(SERVED_BY) not in served:
                served.append(resp.getheader(SERVED_BY))
                return resp, body
        raise AssertionError("round-robin kept answering from %s" % served)

    query = urllib.parse.urlencode({"client_id": "cid", "state": "st42", "redirect_uri": CALLER})
    resp, _ = on_new_instance("/auth?" + query)
    assert resp.status == 302
    sent = urllib.parse.parse_qs(urllib.parse.urlsplit(resp.getheader("Location")).query)
    assert sent["redirect_uri"] == [CALLBACK]
    assert sent["state"] == ["st42-" + CALLER]

    # The upstream sends the browser back with the state it was given.
    callback = urllib.parse.urlencode({"code": "c0de", "state": sent["state"][0],
                                       "usage_point_id": "up1"})
    resp, _ = on_new_instance("/redirect?" + callback)
    assert resp.status == 302
    assert resp.getheader("Location") == CALLER + "?code=c0de&state=st42&usage_point_id=up1"

    resp, body = on_new_instance(
        "/token?client_id=cid&client_secret=sec&code=c0de&grant_type=authorization_code")
    assert resp.status == 200, body
    assert b'"access_token":"at-1"' in body
    form = upstream.wait_requests(1)[-1].body
    assert b"code=c0de" in form and b"grant_type=authorization_code" in form
    assert sorted(served) == lb.names
    conn.close()


class Load:
    """`workers` clients, each sending requests one after another on a keep-alive
    connection to haproxy, about one every `pause` seconds, until stopped."""

    TARGETS = ["/healthcheck",
               "/auth?client_id=cid&state=s&redirect_uri=https%3A%2F%2Fcaller.example"]
    TOKEN_TARGET = "/token?client_id=cid&client_secret=sec&code=c0de&grant_type=authorization_code"

    def __init__(self, port, workers=4, pause=0.002, targets=TARGETS):
        self.port = port
        self.targets = targets
        self.pause = pause
        self.results = []   # (start, end, ok, served_by or failure text, target)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(i,), daemon=True) for i in range(workers)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=15)

    def wait_for(self, n, since=0.0, timeout=10):
        """Waits until `n` requests that started after `since` have ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if sum(1 for r in self.results if r[0] >= since) >= n:
                    return
            time.sleep(0.02)

    def _run(self, worker):
        conn = None
        n = worker
        while not self._stop.is_set():
            target = self.targets[n % len(self.targets)]
            n += 1
            start = time.monotonic()
            try:
                conn = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                resp, body = get(conn, target)
                if target == "/healthcheck":
                    ok = resp.status == 200 and body == b"OK\n"
                elif target == self.TOKEN_TARGET:
                    ok = resp.status == 200 and b'"access_token":"at-1"' in body
                else:
                    ok = resp.status == 302
                what = resp.getheader(SERVED_BY) if ok else "%d %r" % (resp.status, body[:80])
                if resp.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                ok, what = False, "%s: %s" % (type(e).__name__, e)
                if conn:
                    conn.close()
                conn = None
            with self._lock:
                self.results.append((start, time.monotonic(), ok, what, target))
            self._stop.wait(self.pause)
        if conn:
            conn.close()


def test_an_instance_killed_under_load_is_taken_out_without_failures(cluster):
    lb, relays = cluster
    victim_name, victim = lb.names[1], relays[1]
    with Load(lb.port) as load:
        load.wait_for(600)
        killed_at = time.monotonic()
        victim.stop()  # SIGKILL: no orderly shutdown
        down_at = lb.wait(lambda s: s[victim_name][0] == "DOWN", victim_name + " DOWN", timeout=10)
        load.wait_for(600, since=down_at)
    results = sorted(load.results)

    before = [r for r in results if r[1] < killed_at]
    window = [r for r in results if r[1] >= killed_at and r[0] < down_at]
    after = [r for r in results if r[0] >= down_at]
    failed = lambda rs: [r for r in rs if not r[2]]  # noqa: E731
    print("\nscale-out: %d requests before the kill, %d failed; %d between the kill and "
          "haproxy marking %s down (%.0f ms later), %d failed; %d after, %d failed"
          % (len(before), len(failed(before)), len(window), victim_name,
             (down_at - killed_at) * 1000, len(failed(window)), len(after), len(failed(after))))
    for r in failed(window):
        print("  failed in the window: %s" % r[3])

    assert len(before) >= 100 and len(after) >= 100, "the load was too thin to show anything"
    assert not failed(before), failed(before)[:5]
    assert not failed(after), failed(after)[:5]
    assert {r[3] for r in before} == set(lb.names)
    assert {r[3] for r in after} == set(lb.names) - {victim_name}


def rolling_restart(lb, relays, upstream, what):
    """Restarts every instance in turn under a load of /token exchanges and
    browser routes; no request fails."""
    # Exchanges long enough that every SIGTERM finds some in progress.
    upstream.script = lambda req: json_reply(TOKEN, delay=0.15)
    restarted = []
    try:
        with contextlib.ExitStack() as stack, \
                Load(lb.port, workers=6, targets=Load.TARGETS + [Load.TOKEN_TARGET] * 2) as load:
            load.wait_for(300)
            for name, old in zip(lb.names, relays):
                old.proc.send_signal(signal.SIGTERM)
                assert old.proc.wait(timeout=30) == -signal.SIGTERM
                old.stop()
                lb.wait(lambda s: s[name][0] == "DOWN", name + " DOWN")
                restarted.append(stack.enter_context(Relay(env=old.env, port=old.port)))
                up_at = lb.wait(lambda s: s[name] == ("UP", "L7OK"), name + " UP again")
                load.wait_for(200, since=up_at)
    finally:
        upstream.script = lambda req: json_reply(TOKEN)
    results = load.results
    failed = [r for r in results if not r[2]]
    tokens = sum(1 for r in results if r[4] == Load.TOKEN_TARGET)
    print("\nrolling restart%s: %d requests (%d /token), %d failed" % (what, len(results), tokens, len(failed)))
    assert len(restarted) == 3
    assert len(results) >= 900, "the load was too thin to show anything"
    assert not failed, failed[:5]


def test_a_rolling_restart_under_load_loses_no_request(cluster, upstream):
    rolling_restart(*cluster, upstream, "")


def test_the_haproxy_example_through_a_rolling_restart(example_cluster, upstream):
    lb, relays = example_cluster
    rolling_restart(lb, relays, upstream, " behind deploy/reverse-proxy/haproxy.cfg")
    # Plain HTTP: /token refused, not redirected with its query; the rest sent to HTTPS.
    conn = http.client.HTTPConnection("127.0.0.1", lb.http_port, timeout=10)
    resp, _ = get(conn, Load.TOKEN_TARGET)
    assert (resp.status, resp.getheader("Location")) == (403, None)
    conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", lb.http_port, timeout=10)
    resp, _ = get(conn, "/auth?client_id=cid")
    assert (resp.status, resp.getheader("Location")) == (301, "https://relay.example.org/auth?client_id=cid")
    conn.close()

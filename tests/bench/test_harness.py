"""The benchmark harness's port checks and its goals table, on small fixtures: a wrong
port or a misread figure would make the benchmark measure or judge the wrong thing."""

import os
import socket
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))

import harness  # noqa: E402 (after the path is set)
import ports  # noqa: E402


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


def test_a_taken_port_is_replaced_and_a_listener_of_another_process_refused():
    said = []
    with listener() as held:
        port = held.getsockname()[1]
        assert ports.bind_error(port)
        other = ports.claim(port, said.append)
        assert other != port and ports.bind_error(other) is None
        assert "WARNING" in said[0] and str(port) in said[0]
        ports.check_served_by(port, [os.getpid()])
        # The fallback where the kernel's socket diagnostics are not to be had reads the same.
        assert {i for lp, _, _, i in ports._proc_sockets(ports._LISTEN) if lp == port} == ports.listener_inodes(port)
        with pytest.raises(RuntimeError, match="another process"):
            ports.check_served_by(port, [])
    with pytest.raises(RuntimeError, match="nothing listens"):
        ports.check_served_by(port, [os.getpid()])


def test_time_wait_of_a_server_that_closed_first_is_counted_but_leaves_its_port_free():
    room = not time_wait_table_full()
    with listener() as srv:
        port = srv.getsockname()[1]
        client = socket.create_connection(("127.0.0.1", port))
        accepted, _ = srv.accept()
        accepted.close()  # the server's side closes first and keeps the TIME_WAIT
        assert client.recv(1) == b""
        client.close()
    assert ports.bind_error(port) is None  # the servers bind with address reuse
    if room and not time_wait_table_full():  # a full table closes sockets without TIME_WAIT
        assert ports.time_wait_on({port}) >= 1


def time_wait_table_full():
    with open("/proc/sys/net/ipv4/tcp_max_tw_buckets") as f:
        limit = int(f.read())
    with open("/proc/net/sockstat") as f:
        fields = next(line for line in f if line.startswith("TCP:")).split()
    return int(fields[fields.index("tw") + 1]) >= limit


def load(rps, cpu):
    return [{"rps": rps, "cpu_us_per_request": cpu, "p99_us": 1000}]


def verdicts(p):
    args = SimpleNamespace(startups=10)
    rows = [line.split(" | ") for line in harness.goals(p, args).splitlines()[2:]]
    return {r[0].lstrip("| "): r[-1].rstrip(" |") for r in rows}


@pytest.mark.parametrize("relay, nginx, verdict", [
    (load(110, 9.0), load(100, 10.0), "met"),
    (load(120, 9.5), load(100, 10.0), "NOT met (CPU)"),
    (load(105, 8.0), load(100, 10.0), "NOT met (rate)"),
    (load(90, 12.0), load(100, 10.0), "NOT met (rate, CPU)"),
    (load(120, 8.0), None, "not measured"),
])
def test_a_load_goal_needs_both_the_rate_and_the_cpu_per_request(relay, nginx, verdict):
    by = {"relay": relay} if nginx is None else {"relay": relay, "nginx": nginx}
    got = verdicts({"server_cores": [1, 2], "load": {"auth-info-1024": by}})
    assert got["/auth keep-alive at info, 1024 conns"] == verdict
    assert got["/healthcheck keep-alive, 64 conns"] == "not measured"


def test_missing_or_partial_figures_read_as_not_measured():
    p = {"server_cores": [1, 2], "load": {},
         "startup": {"relay": [1.5, 1.6, 1.7]},  # a list, as older results hold it
         "memory": {"relay": {"kib_per_connection": 0.56}},
         "token": {"rows": [{"callers": 1024, "exchanges_per_second": 20000, "errors": 0,
                             "nginx_cores_busy": 0.7, "relay_cores_busy": 1.9, "relay_cpu_us": 60.0,
                             "nginx_cpu_us": 50.0, "cpu_ratio": 1.2, "upstream_connections_peak": 3,
                             "upstream_connections_opened": 3, "p50_us": 300, "p99_us": 900,
                             "rss_kib": 40000}]}}
    got = verdicts(p)
    assert got["exec to first answer, measured alone (median of 10)"] == (
        "met; not alone: uncounted sockets in TIME_WAIT at the start")
    assert got["memory per idle keep-alive connection"] == "NOT met (over)"
    assert got["instructions per /healthcheck"] == "not measured"
    assert got["/token 1024 callers: CPU per exchange"] == "1.20× met"
    assert got["/token 1024 callers: p50 / p99"] == "3.0×"
    assert "/token instructions per exchange" not in got  # not measured in this pass
    assert verdicts({"server_cores": [1], "token": None})["/token against an nginx upstream"] == "not measured"


def token_row(callers, user, system, upstream):
    return {"callers": callers, "exchanges_per_second": 1000, "errors": 0, "nginx_cores_busy": 0.5,
            "relay_cores_busy": 1.0, "relay_cpu_us": user + system, "relay_user_us": user,
            "relay_system_us": system, "nginx_cpu_us": upstream, "cpu_ratio": (user + system) / upstream,
            "upstream_connections_peak": 2, "upstream_connections_opened": 0, "p50_us": 1000, "p99_us": 2000,
            "rss_kib": 1000}


@pytest.mark.parametrize("relay, peer, cpu, upstream", [
    ((10.0, 10.0, 6.0), (5.0, 5.0, 6.0), "2.00× not met", "1.00× met"),
    ((4.0, 5.0, 5.0), (5.0, 5.0, 6.0), "0.90× met", "0.83× met"),
])
def test_the_token_rows_judge_the_relay_beside_haproxy_on_h2(relay, peer, cpu, upstream):
    import token_upstream
    tok = {"rows": [token_row(256, *relay)],
           "peers": {"haproxy-h2": [token_row(256, *peer)], "haproxy-h1": [token_row(256, 50.0, 50.0, 60.0)]}}
    got = {label: (beside, verdict) for label, _, beside, _, verdict in token_upstream.report_rows(tok)}
    beside, verdict = got["/token 256 callers: CPU µs per exchange, user+system"]
    assert verdict == cpu
    assert beside == "haproxy-h1 50.0+50.0; haproxy-h2 %.1f+%.1f" % peer[:2]
    assert got["/token 256 callers: upstream CPU µs per request while serving it"][1] == upstream

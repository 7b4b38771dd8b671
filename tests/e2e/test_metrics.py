"""The admin port: exact metrics after a known mix of requests, checked by promtool
and scraped by a real Prometheus server; readiness; and nothing more listening
without ADMIN_PORT."""

import json
import re
import socket
import subprocess
import time
import urllib.request

from admin_port import AdminRelay, family, samples
from mock_upstream import MockUpstream, Reply, json_reply
from relay_harness import Relay, free_port, read_response, run, tcp_sockets

TOKEN = {"access_token": "at-m", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "rt-m",
         "scope": "openid", "refresh_token_issued_at": "1", "issued_at": "2", "usage_points_id": "3"}
CODE_QUERY = "/token?client_id=cid&client_secret=metrics-secret-1&code=c0de&grant_type=authorization_code"


def listening(pid):
    """The (table, address, port) of each TCP socket the process listens on."""
    return {(table, address, port) for table, state, address, port, _ in tcp_sockets(pid) if state == "0A"}


def send_mix(relay, upstream):
    """A known mix of requests of every kind; returns the expected request counts
    {(route, code): n}, the expected exchange counts {outcome: n}, and a socket
    left open and idle after one request."""
    expected, exchanges = {}, {}

    def sent(route, response):
        key = (route, str(response.status))
        expected[key] = expected.get(key, 0) + 1

    for method in ("GET", "POST", "DELETE"):
        sent("/healthcheck", relay.get("/healthcheck", method=method))
    sent("/auth", relay.get("/auth?client_id=a&state=s&redirect_uri=https://c.example/cb"))
    sent("/auth", relay.get("/%61uth"))  # matched after decoding
    sent("/redirect", relay.get("/redirect?code=c&state=s-https://c.example/cb"))
    for target in ("/nope", "/auth/", "/metrics", "//auth?x=1", "*"):
        sent("other", relay.get(target))
    sent("other", relay.request(b"GARBAGE\r\n\r\n"))
    sent("other", relay.request(b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"))

    for reply, outcome, status in ((json_reply(TOKEN), "200", 200),
                                   (Reply(status=400, body=b"refused"), "400", 400),
                                   (Reply(status=200, body=b"not json"), "json", 500)):
        upstream.script = lambda req, reply=reply: reply
        r = relay.get(CODE_QUERY)
        assert r.status == status
        sent("/token", r)
        exchanges[outcome] = exchanges.get(outcome, 0) + 1
    sent("/token", relay.get("/token"))  # refused by the intake (500, nothing to send): no exchange

    idle = relay.connect()
    idle.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n")
    sent("/healthcheck", read_response(idle))
    return expected, exchanges, idle


def wait_for(predicate, what, limit=10.0):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def test_exact_counts_after_a_known_mix_pass_promtool(certs):
    with MockUpstream(certs) as upstream, AdminRelay(env=upstream.relay_env()) as relay:
        expected, exchanges, idle = send_mix(relay, upstream)
        with idle:
            # The clients' connections are closed; the relay notices each soon after.
            # A request is counted once its reply is sent, so its client can read
            # the reply (and scrape) a moment before the count is there.
            def settled():
                s = samples(relay.scrape())
                counted = sum(family(s, "oauth_relay_http_requests_total").values())
                done = s[("oauth_relay_http_connections_open", ())] == 2 and counted >= sum(expected.values())
                return s if done else None
            s = wait_for(settled, "the closed connections to go and every request to be counted")
            text = relay.scrape()

        every = {dict(l)["route"] + " " + dict(l)["code"]: v
                 for l, v in family(s, "oauth_relay_http_requests_total").items()}
        requests = {k: v for k, v in every.items() if v}
        assert requests == {"%s %s" % k: n for k, n in expected.items()}
        # Each route's own statuses are there from the start, at 0 until they happen.
        assert {every[k] for k in ("/auth 400", "/redirect 400", "/token 502", "/token 503",
                                   "/token 504", "other 431")} == {0}
        assert {"/healthcheck 200": 4, "/auth 302": 2, "/redirect 302": 1, "other 404": 3, "other 301": 1,
                "other 400": 2, "other 501": 1, "/token 200": 1, "/token 400": 1,
                "/token 500": 2} == requests
        for route in ("/healthcheck", "/auth", "/redirect", "/token", "other"):
            counted = sum(n for (r, _), n in expected.items() if r == route)
            labels = (("route", route),)
            assert s[("oauth_relay_http_request_duration_seconds_count", labels)] == counted
            assert s[("oauth_relay_http_request_duration_seconds_bucket", (("le", "+Inf"),) + labels)] == counted

        outcomes = {dict(l)["outcome"]: v for l, v in family(s, "oauth_relay_upstream_exchanges_total").items()}
        assert {k: v for k, v in outcomes.items() if v} == exchanges
        assert {outcomes[k] for k in ("connect", "tls", "timeout", "too_large", "rejected", "other")} == {0}
        assert s[("oauth_relay_upstream_exchange_duration_seconds_count", ())] == 3
        # The scrape itself is busy; the idle keep-alive connection is parked.
        assert s[("oauth_relay_http_connections_busy", ())] == 1
        assert s[("oauth_relay_http_connections_parked", ())] == 1
        assert s[("oauth_relay_log_write_failures_total", ())] == 0
        assert s[("oauth_relay_build_info", (("revision", family_label(s, "revision")),
                                             ("version", family_label(s, "version"))))] == 1
        assert re.fullmatch(r"\d+\.\d+\.\d+", family_label(s, "version"))
        assert s[("process_open_fds", ())] > 0
        assert s[("process_max_fds", ())] >= s[("process_open_fds", ())]
        assert abs(s[("process_start_time_seconds", ())] - time.time()) < 120

        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True,
                               timeout=30)
        assert check.returncode == 0, check.stdout + check.stderr
        assert check.stdout + check.stderr == b""  # not even a lint remark

        # Requests on the admin port are not counted among the relay's.
        assert relay.admin("/healthcheck").status == 200
        assert family(samples(relay.scrape()), "oauth_relay_http_requests_total") == \
            family(s, "oauth_relay_http_requests_total")


def test_origin_refusals_counted_by_route_from_zero():
    with AdminRelay(env={"ALLOWED_ORIGINS": "https://ok.example"}) as relay:
        refusals = lambda: {dict(l)["route"]: v for l, v in  # noqa: E731
                            family(samples(relay.scrape()), "oauth_relay_origin_refusals_total").items()}
        assert refusals() == {"/auth": 0, "/redirect": 0}
        for target, status in (("/auth?redirect_uri=https://bad.example/cb", 400),
                               ("/auth?redirect_uri=https://ok.example/cb", 302),
                               ("/redirect?code=c&state=s-https://bad.example", 400),
                               ("/redirect?code=c&state=s-https://bad.example", 400)):
            assert relay.get(target).status == status, target
        assert wait_for(lambda: refusals() == {"/auth": 1, "/redirect": 2}, "the refusals to be counted")


def test_bounds_and_draining_gauges():
    with AdminRelay(env={"UPSTREAM_TIMEOUT": "7s", "UPSTREAM_MAX_INFLIGHT": "12"}) as relay:
        s = samples(relay.scrape())
        assert (s[("oauth_relay_upstream_timeout_seconds", ())], s[("oauth_relay_upstream_max_inflight", ())],
                s[("oauth_relay_draining", ())]) == (7, 12, 0)


def family_label(s, name):
    (labels,) = family(s, "oauth_relay_build_info")
    return dict(labels)[name]


def test_admin_routes():
    with AdminRelay() as relay:
        r = relay.admin("/metrics")
        assert r.header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
        head = relay.admin("/metrics", method="HEAD")
        assert head.status == 200 and head.body == b""
        for target, status, body in (("/ready", 200, b"OK\n"), ("/healthcheck", 200, b"OK\n"),
                                     ("/nope", 404, b"404 page not found\n"), ("/auth", 404, None),
                                     ("/token", 404, None), ("/metrics/", 404, None)):
            r = relay.admin(target)
            assert (target, r.status) == (target, status)
            if body is not None:
                assert r.body == body
        # The admin routes are not on the main port.
        assert relay.get("/ready").status == 404
        assert relay.get("/metrics").status == 404


def test_listeners_with_and_without_admin_port():
    with Relay() as relay:
        assert listening(relay.proc.pid) == {("tcp6", "0" * 32, relay.port)}
    with AdminRelay() as relay:
        assert listening(relay.proc.pid) == {("tcp6", "0" * 32, relay.port),
                                             ("tcp", "0100007F", relay.admin_port)}  # 127.0.0.1
    with AdminRelay(env={"ADMIN_ADDRESS": ""}) as relay:  # every local address, like the main port
        assert ("tcp6", "0" * 32, relay.admin_port) in listening(relay.proc.pid)


def test_admin_port_in_use_is_fatal():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status, out, _ = run([], env={"HTTP_PORT": str(free_port()), "ADMIN_PORT": str(port), "LOGLEVEL": "info"})
    assert status == 1
    lines = out.decode().splitlines()
    assert lines[-1].endswith('level="fatal" msg="listen tcp 127.0.0.1:%d: bind: address already in use"' % port)


def test_prometheus_scrapes_the_request_count(tmp_path):
    with AdminRelay() as relay:
        for _ in range(7):
            assert relay.get("/healthcheck").status == 200
        web = free_port()
        (tmp_path / "prometheus.yml").write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: relay\n    static_configs:\n"
            "      - targets: ['127.0.0.1:%d']\n" % relay.admin_port)
        with open(tmp_path / "prometheus.log", "wb") as log:
            server = subprocess.Popen(
                ["prometheus", "--config.file=%s" % (tmp_path / "prometheus.yml"),
                 "--storage.tsdb.path=%s" % (tmp_path / "data"), "--web.listen-address=127.0.0.1:%d" % web],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            url = ("http://127.0.0.1:%d/api/v1/query?query=" % web
                   + "oauth_relay_http_requests_total%7Broute%3D%22%2Fhealthcheck%22%7D")

            def answered():
                try:
                    with urllib.request.urlopen(url, timeout=2) as r:
                        result = json.load(r)["data"]["result"]
                except OSError:
                    return None
                return result or None
            result = wait_for(answered, "Prometheus to scrape the relay", limit=30)
            assert len(result) == 1
            assert result[0]["metric"]["code"] == "200"
            assert result[0]["metric"]["job"] == "relay"
            assert float(result[0]["value"][1]) == 7
        finally:
            server.terminate()
            server.wait(timeout=20)

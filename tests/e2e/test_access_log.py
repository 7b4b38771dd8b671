"""ACCESS_LOG=on: one info entry, "request", after each reply of the main port, with
the method, the path as received (never its query), the status, the body bytes, the
duration from the request's first byte, the peer, a request id and, for a /token
exchange, its outcome as the metrics name it. Nothing of a query or a body."""

import json
import re
import time

import pytest

from mock_upstream import MockUpstream, Reply, json_reply
from relay_harness import Relay, SocketReader, read_response, run
from token_sample import TOKEN

SECRET = "S3CRET"  # in every query and body sent: never in an entry
ORIGIN = "https://caller.example"


def by_client(req):
    """The mock's reply, chosen by the client_id of the token form."""
    form = dict(p.split("=", 1) for p in req.body.decode().split("&") if "=" in p)
    client = form.get("client_id")
    if client == "refused":
        return Reply(status=400, body=b'{"error":"invalid_grant"}')
    if client == "notjson":
        return Reply(status=200, body=b"<html>")
    if client == "close":
        return Reply(close=True)
    return json_reply(TOKEN)


@pytest.fixture(scope="module")
def mock(certs):
    with MockUpstream(certs, script=by_client) as m:
        yield m


@pytest.fixture(scope="module")
def relay(mock):
    env = {"ACCESS_LOG": "on", "LOG_FORMAT": "json", "LOGLEVEL": "info", **mock.relay_env()}
    with Relay(env=env) as r:
        yield r


def entries(relay):
    return [json.loads(line) for line in relay.stdout().decode().splitlines()
            if '"msg":"request"' in line]


def wait_entries(relay, count, timeout=5):
    """The access entries, once there are `count` of them (the entry follows the reply)."""
    deadline = time.monotonic() + timeout
    while True:
        got = entries(relay)
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.01)


def exchange(relay, raw, pause_after=None):
    """Sends `raw` on a new connection (pausing `pause_after` = (bytes, seconds) midway);
    returns the response (None when the relay closed without one) and the local port."""
    with relay.connect() as s:
        if pause_after:
            s.sendall(raw[:pause_after[0]])
            time.sleep(pause_after[1])
            raw = raw[pause_after[0]:]
        s.sendall(raw)
        head = raw.split(b"\r\n", 1)[0]
        return read_response(s, head_only=head.startswith(b"HEAD ")), s.getsockname()[1]


def req(line, *fields, body=b""):
    head = [line] + list(fields)
    if body:
        head.append("Content-Length: %d" % len(body))
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


HOST = "Host: relay"
CLOSE = "Connection: close"
AUTH_QUERY = "client_id=cid&state=st&redirect_uri=%s/cb&client_secret=%s" % (ORIGIN, SECRET)
TOKEN_QUERY = "client_secret=%s&code=c0de&grant_type=authorization_code&client_id=" % SECRET

# (request, method, path, status, upstream outcome or None); the id given is the
# X-Request-Id sent, or None when the relay makes one.
CASES = [
    (req("GET /healthcheck?k=%s HTTP/1.1" % SECRET, HOST, CLOSE, "X-Request-Id: hc.1_A-z"),
     "GET", "/healthcheck", 200, None),
    (req("HEAD /healthcheck HTTP/1.1", HOST, CLOSE), "HEAD", "/healthcheck", 200, None),
    (req("GET /auth?%s HTTP/1.1" % AUTH_QUERY, HOST, CLOSE, "X-Request-Id: " + "x" * 65),
     "GET", "/auth", 302, None),
    (req("POST /redirect?code=c&state=st-%s&usage_point_id=1 HTTP/1.1" % ORIGIN, HOST, CLOSE,
         body=("client_secret=" + SECRET).encode()), "POST", "/redirect", 302, None),
    (req("GET /%61uth?" + AUTH_QUERY + " HTTP/1.1", HOST, CLOSE), "GET", "/%61uth", 302, None),
    (req("GET //auth?x=%s HTTP/1.1" % SECRET, HOST, CLOSE), "GET", "//auth", 301, None),
    (req("DELETE /nope?x=%s HTTP/1.1" % SECRET, HOST, CLOSE), "DELETE", "/nope", 404, None),
    (req("OPTIONS * HTTP/1.1", HOST, CLOSE), "OPTIONS", "*", 200, None),
    (req("GET * HTTP/1.1", HOST, CLOSE), "GET", "*", 400, None),
    (req("GET /healthcheck?k=%s HTTP/1.1" % SECRET, CLOSE), "GET", "/healthcheck", 400, None),
    (b"NOT A REQUEST\r\n\r\n", "", "", 400, None),
    (req("GET /a?x=%s HTTP/1.1" % SECRET, HOST, "X-Big: " + "b" * (1100 * 1024)), "GET", "/a", 431, None),
    (req("POST /token?k=%s HTTP/1.1" % SECRET, HOST, "Transfer-Encoding: gzip"), "POST", "/token", 501, None),
    (req("GET /token?%sok HTTP/1.1" % TOKEN_QUERY, HOST, CLOSE, "X-Request-Id: tok-1"),
     "GET", "/token", 200, "200"),
    (req("GET /token?%srefused HTTP/1.1" % TOKEN_QUERY, HOST, CLOSE), "GET", "/token", 400, "400"),
    (req("GET /token?%snotjson HTTP/1.1" % TOKEN_QUERY, HOST, CLOSE), "GET", "/token", 500, "json"),
    (req("GET /token?%sclose HTTP/1.1" % TOKEN_QUERY, HOST, CLOSE), "GET", "/token", 502, "other"),
    (req("POST /token HTTP/1.1", HOST, CLOSE, body=("client_secret=%s&client_id=" % SECRET).encode()),
     "POST", "/token", 500, None),
]

DURATION = re.compile(r"^\d+\.\d{6}$")


def test_one_entry_per_reply_over_every_route_and_refusal(relay):
    before = len(entries(relay))
    for i, (raw, method, path, status, upstream) in enumerate(CASES):
        resp, port = exchange(relay, raw)
        assert resp.status == status, (i, resp.status_line)
        got = wait_entries(relay, before + i + 1)
        assert len(got) == before + i + 1, (i, got[before:])
        e = got[-1]
        case = (i, e)
        assert (e["level"], e["method"], e["path"], e["status"]) == ("info", method, path, str(status)), case
        assert e["bytes"] == str(len(resp.body)), case
        assert DURATION.match(e["duration"]), case
        assert e["remote"] == "127.0.0.1:%d" % port, case
        sent_id = re.search(rb"X-Request-Id: ([^\r]*)", raw)
        if sent_id and len(sent_id.group(1)) <= 64:
            assert e["request_id"] == sent_id.group(1).decode(), case
        else:
            assert re.fullmatch(r"[0-9a-f]{16}", e["request_id"]), case
        assert e.get("upstream") == upstream, case
        assert (upstream is None) == ("upstream_duration" not in e), case
        if upstream:
            assert DURATION.match(e["upstream_duration"]), case
            assert float(e["upstream_duration"]) <= float(e["duration"]), case
    lines = relay.stdout().decode()
    assert SECRET not in lines and "c0de" not in lines
    made = [e["request_id"] for e in entries(relay)[before:] if len(e["request_id"]) == 16]
    assert len(made) == len(set(made))


def test_keep_alive_requests_each_get_an_entry_and_the_duration_starts_at_the_first_byte(relay):
    before = len(entries(relay))
    pair = req("GET /healthcheck HTTP/1.1", HOST) + req("GET /nope HTTP/1.1", HOST, CLOSE)
    with relay.connect() as s:
        s.sendall(pair[:10])
        time.sleep(0.3)
        s.sendall(pair[10:])
        reader = SocketReader(s)
        assert [read_response(s, reader=reader).status for _ in range(2)] == [200, 404]
        port = s.getsockname()[1]
    first, second = wait_entries(relay, before + 2)[before:]
    assert (first["path"], second["path"]) == ("/healthcheck", "/nope")
    assert first["remote"] == second["remote"] == "127.0.0.1:%d" % port
    assert first["request_id"] != second["request_id"]
    # From the first byte, not the end of the head: it spans the pause, give or
    # take when the relay's reads of either half happened to run.
    assert 0.2 <= float(first["duration"]) < 5, first
    assert float(second["duration"]) < 0.2, second


def plain_entries(relay):
    return [line for line in relay.log_lines() if 'msg="request"' in line]


@pytest.mark.parametrize("env, written", [
    ({}, False), ({"ACCESS_LOG": "off"}, False),
    ({"ACCESS_LOG": "on", "LOGLEVEL": "warning"}, False), ({"ACCESS_LOG": "on"}, True)])
def test_only_on_writes_entries_and_only_at_info(env, written):
    with Relay(env={"LOGLEVEL": "info", **env}) as relay:
        relay.get("/healthcheck?x=" + SECRET)
        # The entry follows the reply: waited for where there is one.
        deadline = time.monotonic() + (5 if written else 0.1)
        while not plain_entries(relay) and time.monotonic() < deadline:
            time.sleep(0.01)
        lines = plain_entries(relay)
    if not written:
        assert lines == []
        return
    assert len(lines) == 1, lines
    assert re.fullmatch(
        r'time="[^"]+" level="info" msg="request" bytes="3" duration="\d+\.\d{6}" method="GET" '
        r'path="/healthcheck" remote="127\.0\.0\.1:\d+" request_id="[0-9a-f]{16}" status="200"', lines[0])


@pytest.mark.parametrize("value", ["yes", "ON", ""])
def test_any_other_value_is_a_fatal_entry_naming_the_variable(value):
    status, out, _ = run([], env={"ACCESS_LOG": value, "HTTP_PORT": "0"})
    assert status == 1
    assert out.decode().endswith(
        'level="fatal" msg="ACCESS_LOG: invalid value (on or off) \\"%s\\""\n' % value), out

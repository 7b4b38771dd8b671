"""LOG_FORMAT=json: one JSON object per line for every entry of a run that takes
every route, body mode and hostile values, fatal entries included; the values
are those the text layout shows."""

import datetime
import json
import re

import pytest

from mock_upstream import MockUpstream, Reply, json_reply
from relay_harness import Relay, free_port, run

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)")
LEVELS = {"debug", "info", "warning", "error", "fatal"}
TOKEN = {"access_token": "at", "token_type": "Bearer", "expires_in": 1, "refresh_token": "rt-json"}
CLIENT_ID = "11111111-2222-3333-4444-555555555555"
SECRET = "j50nSecretj50nSecretj50nSecretj50nSe"  # 36 bytes
REFRESH = "j50nRefreshj50nRefreshj50nRefreshj50nRefreshj5"  # 46 bytes
# Quotes, backslashes, controls, a line feed, invalid UTF-8 (a lone 0x9B too),
# U+2028, a C1 control, U+202E and a character from beyond the first plane.
HOSTILE = "%22q%5Cb%01c%0Aline%FFbad%9B2J%E2%80%A8ls%C2%9Bcsi%E2%80%AErlo%F0%9F%98%80%00nul"
HOSTILE_TEXT = bytes.fromhex(
    "22715c6201630a6c696e65ff626164""9b324a""e280a86c73""c29b637369""e280ae726c6f""f09f9880""006e756c"
).decode("utf-8", "replace")


def parse(stdout):
    """Every line of `stdout` as one JSON object with the three members."""
    text = stdout.decode("utf-8")  # strict: nothing but UTF-8 is written
    assert text.endswith("\n"), text[-200:]
    entries = []
    for line in text[:-1].split("\n"):
        assert line.isprintable(), line
        entry = json.loads(line)
        assert isinstance(entry, dict), line
        assert all(isinstance(v, str) for v in entry.values()), line
        assert TIME.fullmatch(entry["time"]), line
        datetime.datetime.fromisoformat(entry["time"])
        assert entry["level"] in LEVELS, line
        assert "msg" in entry, line
        entries.append(entry)
    return entries


def upstream_script(req):
    """The token JSON, a refusal, or a connection closed without a reply, as the client asks."""
    if b"client_id=refuse" in req.body:
        return json_reply({"error": "invalid_grant"}, status=400)
    if b"client_id=close" in req.body:
        return Reply(close=True)
    return json_reply(TOKEN)


REQUESTS = [
    ("GET", "/healthcheck", b"", 200),
    ("GET", "/auth?client_id=c&redirect_uri=https://o.example&state=s", b"", 302),
    ("GET", "/auth?client_id=" + HOSTILE + "&redirect_uri=" + HOSTILE + "&state=" + HOSTILE, b"", 302),
    ("GET", "/redirect?code=c&state=s-https://o.example&usage_point_id=1", b"", 302),
    ("GET", "/redirect?code=" + HOSTILE + "&state=x-https://o" + HOSTILE, b"", 302),
    ("GET", "/redirect?state=" + HOSTILE, b"", 400),
    ("GET", "/token?client_id=c&client_secret=" + SECRET + "&code=k&grant_type=authorization_code", b"", 200),
    ("GET", "/token?client_id=refuse&client_secret=" + HOSTILE + "&grant_type=" + HOSTILE, b"", 400),
    ("GET", "/token?client_id=close&refresh_token=" + REFRESH, b"", 502),
    ("POST", "/token", ("client_id=" + CLIENT_ID + "&client_secret=" + SECRET +
                        "&grant_type=refresh_token&refresh_token=" + REFRESH).encode(), 200),
    ("POST", "/token", ("client_id=&client_secret=" + SECRET + "&grant_type=refresh_token&code=&refresh_token=" +
                        REFRESH).encode(), 200),
    ("POST", "/token", b"client_id=\"\\\x01\n\xff\x9b\xe2\x80\xa8" + b"x" * 30 + b"&client_secret=", 500),
    ("POST", "/token", b"no parameters at all", 500),
    ("GET", "/nowhere", b"", 404),
    ("GET", "//auth", b"", 301),
]


def test_every_entry_of_a_mixed_run_is_one_json_object(certs):
    with MockUpstream(certs, script=upstream_script) as upstream, \
            Relay(env={"LOGLEVEL": "debug", "LOG_FORMAT": "json", **upstream.relay_env()}) as relay:
        for method, target, body, status in REQUESTS:
            assert relay.get(target, method=method, body=body).status == status, target
        relay.log_lines()
        entries = parse(relay.stdout())
    assert entries[0]["msg"] == "Starting Server on port %d\n" % relay.port
    assert {e["level"] for e in entries} == {"debug", "info", "warning", "error"}
    msgs = [e["msg"] for e in entries]
    # Decoded query values come back whole, each invalid byte as U+FFFD.
    assert ("Query received - map[client_id:[%s] redirect_uri:[%s] state:[%s]]"
            % (HOSTILE_TEXT, HOSTILE_TEXT, HOSTILE_TEXT)) in msgs
    assert "Redirect to -https://o" + HOSTILE_TEXT + "?code=%22q%5Cb%01c%0Aline%FFbad%9B2J%E2%80%A8ls%C2%9Bcsi" \
           "%E2%80%AErlo%F0%9F%98%80%00nul&state=x&usage_point_id=" in msgs
    results = [e for e in entries if e["msg"] == "result"]
    assert len(results) == 5
    assert all(r["client_secret"] == "[hidden]" and r["refresh_token"] == "[hidden]" for r in results)
    assert results[-1]["client_id"] == results[-1]["code"] == "[hidden]"
    assert any(e["level"] == "error" and e["msg"].startswith('Post "https://') for e in entries)
    stdout = relay.stdout()
    assert SECRET.encode() not in stdout and REFRESH.encode() not in stdout


@pytest.mark.parametrize("env, args, msg", [
    ({"LOGLEVEL": "warn"}, [], "Unknown logging level warn. Choose between debug, info, warning or error."),
    ({"UPSTREAM_TIMEOUT": "soon"}, [], 'UPSTREAM_TIMEOUT: invalid duration "soon"'),
    ({"ADMIN_PORT": "70000"}, [], 'ADMIN_PORT: invalid value "70000"'),
    ({"UPSTREAM_MAX_INFLIGHT": "0"}, [], 'UPSTREAM_MAX_INFLIGHT: invalid value "0"'),
    ({}, ["-loglevel", "Fatal"], "Unknown logging level Fatal. Choose between debug, info, warning or error."),
])
def test_fatal_entries_are_json_lines_too(env, args, msg):
    status, out, err = run(args, env={"LOG_FORMAT": "json", "HTTP_PORT": str(free_port()), **env})
    assert status == 1
    [entry] = parse(out)
    assert (entry["level"], entry["msg"]) == ("fatal", msg)


def test_listener_failure_is_a_json_line():
    with Relay(env={"LOG_FORMAT": "json"}) as first:
        status, out, _ = run([], env={"LOG_FORMAT": "json", "HTTP_PORT": str(first.port)})
    assert status == 1
    start, fatal = parse(out)
    assert start["msg"] == "Starting Server on port %d\n" % first.port
    assert (fatal["level"], fatal["msg"]) == ("fatal", "listen tcp :%d: bind: address already in use" % first.port)


def test_an_unknown_format_is_fatal_in_the_text_layout():
    status, out, _ = run([], env={"LOG_FORMAT": "JSON", "HTTP_PORT": str(free_port())})
    assert status == 1
    assert re.fullmatch(rb'time="[^"]+" level="fatal" msg="LOG_FORMAT: unknown log format \(text or json\) '
                        rb'\\"JSON\\""\n', out), out


TEXT_PAIR = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def text_entries(stdout):
    """(level, msg, fields) of each plain line of the configured layout; ASCII values only."""
    out = []
    for line in stdout.decode().splitlines():
        pairs = {k: re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), v)
                 for k, v in TEXT_PAIR.findall(line)}
        pairs.pop("time")
        out.append(pairs)
    return out


def test_json_values_are_those_of_the_text_layout():
    """The same requests to a relay of each format give the same members."""
    # Nothing here reaches the upstream; a closed loopback port stands in for any proxy.
    env = {"LOGLEVEL": "debug", "HTTPS_PROXY": "http://127.0.0.1:%d" % free_port()}
    requests = [r for r in REQUESTS if r[3] not in (200, 400, 502) and HOSTILE not in r[1] and b"\xff" not in r[2]] + [
        ("GET", "/auth?client_id=a%22b%5Cc&redirect_uri=http://o/%3Fx%3D1&state=s+t", b"", 302),
        ("POST", "/token", ("client_id=" + CLIENT_ID + "&client_secret=" + SECRET + "&code=" + "k" * 30 +
                            "&grant_type=refresh_token").encode(), 500),
    ]
    seen = {}
    for fmt in ("text", "json"):
        with Relay(env={**env, "LOG_FORMAT": fmt}) as relay:
            for method, target, body, status in requests:
                assert relay.get(target, method=method, body=body).status == status, target
            relay.log_lines()
            out = relay.stdout()
        seen[fmt] = text_entries(out) if fmt == "text" else [
            {k: v for k, v in e.items() if k != "time"} for e in parse(out)]
    seen["json"][0]["msg"] = seen["text"][0]["msg"]  # the port differs
    assert seen["json"] == seen["text"]

"""A short mixed run under valgrind's leak check: every route, token exchanges
that succeed and fail, malformed requests, connections left idle and dropped.
The relay has no orderly exit and its tests end it with a signal, before
LeakSanitizer could look; valgrind checks at a fatal signal too. Runs on a build
without sanitizers (the sanitizer builds cannot run under valgrind)."""

import gzip
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import relay_harness
from mock_upstream import Certificates, MockUpstream, Reply, json_reply
from relay_harness import Relay, read_response

VALGRIND = shutil.which("valgrind") or "/usr/bin/valgrind"
TOKEN = {"access_token": "at-leak", "refresh_token": "rt-leak-new-1"}
TOKEN_QUERY = "/token?client_id=cid&client_secret=leak-client-secret-1&code=%s&grant_type=authorization_code"


# The sanitizer builds run the rest of the suite; this one is left to the plain build.
pytestmark = pytest.mark.skipif(not relay_harness.BINARY or relay_harness.sanitized(relay_harness.BINARY),
                                reason="needs a relay built without sanitizers")


class ValgrindRelay(Relay):
    """The relay under valgrind; ended with SIGTERM so that the leak check runs."""

    def __init__(self, log_file, **kw):
        super().__init__(**kw)
        self.log_file = log_file

    def __enter__(self):
        self.proc = subprocess.Popen(
            [VALGRIND, "--leak-check=full", "--show-leak-kinds=definite,indirect",
             "--log-file=" + self.log_file, relay_harness.BINARY],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, self.stderr()
            try:
                with self.connect() as s:
                    s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n")
                    if read_response(s).status == 200:
                        return self
            except (OSError, EOFError):
                time.sleep(0.2)
        raise RuntimeError("relay under valgrind did not answer")

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)


def test_a_mixed_run_leaks_nothing(tmp_path):
    relay_harness.require_tool(VALGRIND)
    log_file = str(tmp_path / "valgrind.log")
    with tempfile.TemporaryDirectory() as d:
        certs = Certificates(d)

        bomb = gzip.compress(b"B" * (16 << 20))
        gzipped = [("content-type", "application/json"), ("content-encoding", "gzip")]

        def script(req):
            code = req.body.decode().split("code=")[1].split("&")[0]
            return {"reset": lambda: json_reply(TOKEN, cut=30),
                    "refused": lambda: Reply(status=400, body=b"no"),
                    "large": lambda: Reply(body=b'"' + b"L" * (2 << 20) + b'"'),
                    "bomb": lambda: Reply(headers=gzipped, body=bomb),
                    "bad-gzip": lambda: Reply(headers=gzipped, body=b"\x1f\x8bnot gzip"),
                    }.get(code, lambda: json_reply(TOKEN))()

        with MockUpstream(certs, script=script) as mock, \
                ValgrindRelay(log_file, env={**mock.relay_env(), "LOGLEVEL": "debug",
                                             "REDIRECT_URI": "https://relay.example/redirect"}) as relay:
            idle = [relay.connect() for _ in range(20)]
            for i in range(10):
                assert relay.get("/healthcheck").status == 200
                assert relay.get("/auth?client_id=c&state=s&redirect_uri=https://o.example").status == 302
                assert relay.get("/redirect?code=c&state=s-https://o.example&usage_point_id=u").status == 302
                assert relay.get("/nothing").status == 404
                assert relay.get(TOKEN_QUERY % "good").status == 200
                assert relay.get(TOKEN_QUERY % "refused").status == 400
                for fault in ("reset", "large", "bomb", "bad-gzip"):
                    assert relay.get(TOKEN_QUERY % fault).status == 502
                assert relay.get("/token", method="POST", body=b"client_id=short").status == 500
                for raw in (b"GARBAGE\r\n\r\n", b"POST /token HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\n", b"GET /x HTTP/1.1\r\n\x00\r\n\r\n"):
                    with relay.connect() as s:
                        s.sendall(raw)
                        assert read_response(s).status == 400
            for s in idle:
                s.close()
            time.sleep(0.5)
            relay.terminate()
    with open(log_file) as f:
        report = f.read()
    summary = re.search(r"LEAK SUMMARY:.*?definitely lost: ([\d,]+) bytes.*?indirectly lost: ([\d,]+) bytes",
                        report, re.S)
    print("\n" + "\n".join(line for line in report.splitlines() if "lost:" in line or "reachable:" in line))
    assert summary, report[-3000:]
    assert (summary.group(1), summary.group(2)) == ("0", "0"), report[-6000:]

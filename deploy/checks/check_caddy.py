"""Runs the Caddy example, deploy/reverse-proxy/Caddyfile: check_caddy.py BINARY.

`caddy validate` accepts the example as it stands. Then Caddy runs it on loopback
ports, with a throw-away certificate in place of the one it would obtain, in front
of the relay: it ends TLS and passes the relay's replies back; on plain HTTP it
refuses /token and sends the other routes to HTTPS with their query. In front of an
instance that passes its health checks but resets every other connection once it
has read the request, a /token is
answered 502 and reaches that instance once, never twice. Nothing Caddy writes holds
a value sent in a query, its error entries for those 502s included.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_nginx import (HOST, SECRET, LoopbackHTTPS, check_browser_routes, free_port, plain_head,  # noqa: E402
                         resetter, start_relay, stop, wait_port)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SITE = os.path.join(ROOT, "deploy", "reverse-proxy", "Caddyfile")
CADDY = shutil.which("caddy") or "/usr/bin/caddy"


def site(text, d, ports, backend):
    """The example on loopback: its HTTP and HTTPS sites on ports[80] and ports[443],
    the throw-away certificate, the one backend, and no admin endpoint."""
    out, n = re.subn(r"(?m)^\{\n", "{\n\tadmin off\n\thttp_port %d\n\thttps_port %d\n\tdefault_bind 127.0.0.1\n"
                     "\tskip_install_trust\n\tstorage file_system %s/storage\n" % (ports[80], ports[443], d), text, 1)
    out, m = re.subn(r"(?m)^%s \{\n" % re.escape(HOST),
                     "https://%s:%d {\n\ttls %s/cert.pem %s/key.pem\n" % (HOST, ports[443], d, d), out)
    out, k = re.subn(r"(?m)^http://%s \{\n" % re.escape(HOST), "http://%s:%d {\n" % (HOST, ports[80]), out)
    out, b = re.subn(r"(?m)^(\s*reverse_proxy) 127\.0\.0\.1:\d+", r"\1 127.0.0.1:%d" % backend, out)
    if (n, m, k, b) != (1, 1, 1, 1):
        raise AssertionError("Caddyfile: expected global options, one https and one http site, one reverse_proxy")
    return out


def run_caddy(d, text, log):
    path = os.path.join(d, "Caddyfile")
    with open(path, "w") as f:
        f.write(text)
    env = {"PATH": "/usr/bin:/bin", "HOME": d, "XDG_DATA_HOME": d, "XDG_CONFIG_HOME": d}
    return subprocess.Popen([CADDY, "run", "--adapter", "caddyfile", "--config", path], env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def plain(port, target):
    """(status, Location or None) of a GET of `target` over plain HTTP."""
    head = plain_head(port, target)
    location = re.search(r"(?mi)^Location: (.*)$", head)
    return int(head.split(" ", 2)[1]), location.group(1).strip() if location else None


def run_checks(text, d, binary):
    ca = os.path.join(d, "cert.pem")
    ports = {80: free_port(), 443: free_port()}
    relay_port = free_port()
    log = open(os.path.join(d, "caddy.log"), "wb")
    relay = start_relay(binary, relay_port)
    proxy = None
    try:
        wait_port(relay_port, relay, "the relay")
        proxy = run_caddy(d, site(text, d, ports, relay_port), log)
        wait_port(ports[443], proxy, "caddy")
        check_browser_routes(LoopbackHTTPS(ports[443], ca), 5)
        assert plain(ports[80], "/token?client_secret=%s" % SECRET) == (403, None)
        assert plain(ports[80], "/auth?x=1") == (301, "https://%s/auth?x=1" % HOST)
    finally:
        stop(proxy)
        stop(relay)

    heads = []
    reset_port, stop_reset = resetter(heads, healthy=True)
    proxy = None
    try:
        proxy = run_caddy(d, site(text, d, ports, reset_port), log)
        wait_port(ports[443], proxy, "caddy")
        conn = LoopbackHTTPS(ports[443], ca)
        resp, _ = conn.get("/token?client_id=c&client_secret=%s&grant_type=refresh_token&refresh_token=%s"
                           % (SECRET, SECRET))
        assert resp.status == 502, "a /token to a resetting instance: %d" % resp.status
        resp, _ = conn.get("/redirect?code=%s&state=s-https://a.example" % SECRET)
        conn.close()
    finally:
        stop(proxy)
        stop_reset()
        log.close()
    tokens = [h for h in heads if h.startswith("GET /token")]
    assert len(tokens) == 1, "the instance received /token %d times: %s" % (len(tokens), heads)
    with open(os.path.join(d, "caddy.log"), "rb") as f:
        data = f.read()
    assert b"502" in data or b"error" in data, "caddy logged no error for the 502s:\n%s" % data.decode("latin-1")
    assert SECRET.encode() not in data, "caddy's log holds a query value:\n%s" % data.decode("latin-1")


def main(argv):
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    with tempfile.TemporaryDirectory() as d:
        env = {"PATH": "/usr/bin:/bin", "HOME": d, "XDG_DATA_HOME": d, "XDG_CONFIG_HOME": d}
        subprocess.run([CADDY, "validate", "--adapter", "caddyfile", "--config", SITE], env=env, check=True,
                       capture_output=True, timeout=60)
        print("caddy validate accepts the example")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=" + HOST, "-addext", "subjectAltName=DNS:" + HOST,
                        "-keyout", os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem")],
                       check=True, capture_output=True, timeout=60)
        if len(argv) > 1:
            run_checks(text, d, argv[1])
            print("caddy ends TLS in front of the relay, refuses /token on plain HTTP and sends the rest "
                  "to HTTPS, never retries /token and logs no query value")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Checks the nginx example, deploy/reverse-proxy/nginx.conf: check_nginx.py [BINARY].

`nginx -t` accepts the site as it stands, with a throw-away certificate in place of
the real one. With BINARY, the site then runs on loopback ports in front of a relay:
TLS ends at nginx (TLS 1.2 with forward-secret AEAD ciphers only), the relay's replies
come back through it over kept-alive upstream connections, logged with the instance,
its status and both times; plain HTTP is sent to HTTPS, but for /token, which is
refused; no reply names nginx's version; and in front of a server that echoes what it
receives, the original Host and the X-Forwarded-* headers arrive. In front of an
instance that resets every connection and a second one that counts what it gets, a
/token is answered 502 and never sent to the second instance, while /auth is. Under
Debian's own http-level access log, no log nginx writes holds a query value sent
through it (secrets on /token, codes on /redirect), failed exchanges included.
"""

import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SITE = os.path.join(ROOT, "deploy", "reverse-proxy", "nginx.conf")
HOST = "relay.example.org"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
MAIN = """\
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{}}
http {{
    # As Debian's /etc/nginx/nginx.conf: every request logged, query included,
    # unless the site says otherwise.
    access_log {d}/access.log;
    client_body_temp_path {d}/tmp;
    proxy_temp_path {d}/tmp;
    fastcgi_temp_path {d}/tmp;
    uwsgi_temp_path {d}/tmp;
    scgi_temp_path {d}/tmp;
    include {d}/site.conf;
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def site(text, d, ports=None, upstream=None):
    """The example with the throw-away certificate; with `ports` ({80: p, 443: q}),
    listening on loopback there, and with `upstream`, proxying to that port."""
    out, n = re.subn(r"(?m)^(\s*ssl_certificate)\s.*;", r"\1 %s/cert.pem;" % d, text)
    out, m = re.subn(r"(?m)^(\s*ssl_certificate_key)\s.*;", r"\1 %s/key.pem;" % d, out)
    if n != 1 or m != 1:
        raise AssertionError("nginx.conf: expected one ssl_certificate and one ssl_certificate_key")
    if ports:
        out = re.sub(r"(?m)^\s*listen \[::\]:.*\n", "", out)  # loopback IPv4 is enough here
        for public, local in ports.items():
            out, k = re.subn(r"(?m)^(\s*listen )%d\b" % public, r"\g<1>127.0.0.1:%d" % local, out)
            if k != 1:
                raise AssertionError("nginx.conf: expected one listen %d" % public)
    if upstream:
        # One port, or several: the first takes the example's line, the others
        # stand by as backups, so the order of tries is fixed.
        ports = upstream if isinstance(upstream, list) else [upstream]
        servers = r"\g<1>127.0.0.1:%d\2" % ports[0] + "".join(
            "\n    server 127.0.0.1:%d backup;" % p for p in ports[1:])
        out, k = re.subn(r"(?m)^(\s*server )127\.0\.0\.1:\d+(.*)$", servers, out)
        if k != 1:
            raise AssertionError("nginx.conf: expected one upstream server")
    out = out.replace("/var/log/nginx/", d + "/")
    return out


def nginx(d, conf_text, run=False):
    with open(os.path.join(d, "site.conf"), "w") as f:
        f.write(conf_text)
    args = [NGINX, "-p", d, "-e", os.path.join(d, "error.log"), "-c", os.path.join(d, "nginx.conf")]
    if not run:
        subprocess.run(args + ["-t", "-q"], check=True, timeout=30)
        return None
    return subprocess.Popen(args + ["-g", "daemon off;"], stdin=subprocess.DEVNULL)


def wait_port(port, proc, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc and proc.poll() is not None:
            raise AssertionError("%s exited with %d" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError("%s did not listen on %d" % (what, port))


def stop(proc):
    """SIGTERM: nginx's master stops its workers, which hold the listening sockets."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class LoopbackHTTPS(http.client.HTTPSConnection):
    """HTTPS to relay.example.org (the name the certificate is checked against) at a
    loopback port."""

    def __init__(self, port, ca):
        super().__init__(HOST, port, context=ssl.create_default_context(cafile=ca), timeout=10)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=HOST)

    def get(self, target):
        self.request("GET", target, headers={"Host": HOST})
        resp = self.getresponse()
        return resp, resp.read()


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = json.dumps(dict(self.headers.items())).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Counting(http.server.BaseHTTPRequestHandler):
    """Answers 200 and records each request's target in `seen`."""
    protocol_version = "HTTP/1.1"
    seen = []

    def do_GET(self):
        Counting.seen.append(self.path)
        self.send_response(200)
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"OK\n")

    def log_message(self, *args):
        pass



def start_relay(binary, port):
    """The packaged relay on loopback `port`, logging errors only."""
    return subprocess.Popen([binary], env={"PATH": "/usr/bin:/bin", "HTTP_PORT": str(port), "LOGLEVEL": "error",
                                           "REDIRECT_URI": "https://%s/redirect" % HOST},
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def check_browser_routes(conn, probes):
    """`probes` health checks and an /auth through the proxy on `conn`, then closes it."""
    for _ in range(probes):
        resp, body = conn.get("/healthcheck")
        assert (resp.status, body) == (200, b"OK\n"), (resp.status, body)
    resp, _ = conn.get("/auth?client_id=c&state=s&redirect_uri=https%3A%2F%2Fcaller.example")
    assert resp.status == 302 and "state=s-https%3A%2F%2Fcaller.example" in resp.getheader("Location", ""), \
        (resp.status, resp.getheader("Location"))
    conn.close()

def resetter(heads=None, healthy=False):
    """A listener that reads each request head (appended to `heads`) and resets the
    connection, as an instance does that fails after the request reached it; with
    `healthy`, it answers its health checks (GET /healthcheck) first. Returns
    (port, stop)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while b"\r\n\r\n" not in data and (chunk := conn.recv(65536)):
                        data += chunk
                except OSError:
                    pass
                if heads is not None and data:
                    heads.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
                if healthy and data.startswith(b"GET /healthcheck "):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n")
                    continue
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1], done.set


SECRET = "TOPSECRET-4c1f"


def check_no_retry_and_no_logged_query(text, d, ca, ports):
    """/token through nginx to an instance that resets the connection: 502, and the
    backup instance never sees it; /auth is retried there. Then every log holds no
    query value."""
    reset_port, stop_reset = resetter()
    Counting.seen = []
    counter = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Counting)
    threading.Thread(target=counter.serve_forever, daemon=True).start()
    proxy = None
    try:
        proxy = nginx(d, site(text, d, ports, [reset_port, counter.server_address[1]]), run=True)
        wait_port(ports[443], proxy, "nginx")
        conn = LoopbackHTTPS(ports[443], ca)
        resp, _ = conn.get("/token?client_id=c&client_secret=%s&grant_type=refresh_token&refresh_token=%s"
                           % (SECRET, SECRET))
        assert resp.status == 502, "a /token to a resetting instance: %d" % resp.status
        assert not [p for p in Counting.seen if "token" in p], \
            "nginx sent /token to a second instance: %s" % Counting.seen
        resp, _ = conn.get("/auth?state=%s" % SECRET)
        assert resp.status == 200 and any(p.startswith("/auth") for p in Counting.seen), \
            "nginx did not retry /auth on the second instance: %d %s" % (resp.status, Counting.seen)
        resp, _ = conn.get("/redirect?code=%s&state=s-https://a.example" % SECRET)
        conn.close()
        with socket.create_connection(("127.0.0.1", ports[80]), timeout=10) as s:
            s.sendall(b"GET /token?client_secret=%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                      % (SECRET.encode(), HOST.encode()))
            s.recv(65536)
    finally:
        stop(proxy)
        stop_reset()
        counter.shutdown()
    logs = [os.path.join(d, n) for n in os.listdir(d) if n.endswith(".log")]
    assert any(os.path.getsize(p) for p in logs), "nginx wrote no log at all: %s" % logs
    for path in logs:
        with open(path, "rb") as f:
            data = f.read()
        assert SECRET.encode() not in data, "%s holds a query value:\n%s" % (path, data.decode("latin-1"))


def plain_head(port, target):
    """The reply head to a GET of `target` over plain HTTP."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target.encode(), HOST.encode()))
        return s.recv(65536).split(b"\r\n\r\n")[0].decode()


def check_tls_ciphers(port, ca):
    """TLS 1.2 with a forward-secret AEAD cipher is taken; a static-RSA CBC one is not."""
    for cipher, taken in (("ECDHE-RSA-AES128-GCM-SHA256", True), ("AES128-SHA", False),
                          ("ECDHE-RSA-AES128-SHA", False)):
        context = ssl.create_default_context(cafile=ca)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers(cipher)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw, \
                    context.wrap_socket(raw, server_hostname=HOST):
                ok = True
        except ssl.SSLError:
            ok = False
        assert ok == taken, "nginx %s TLS 1.2 with %s" % ("refuses" if taken else "accepts", cipher)


def run_checks(text, d, binary):
    ca = os.path.join(d, "cert.pem")
    p80, p443, relay_port = free_port(), free_port(), free_port()
    ports = {80: p80, 443: p443}

    relay = start_relay(binary, relay_port)
    proxy = None
    try:
        wait_port(relay_port, relay, "the relay")
        proxy = nginx(d, site(text, d, ports, relay_port), run=True)
        wait_port(p443, proxy, "nginx")
        # One TLS connection, its requests over kept-alive upstream ones.
        check_browser_routes(LoopbackHTTPS(p443, ca), 20)
        check_tls_ciphers(p443, ca)
        head = plain_head(p80, "/auth?x=1")
        assert head.startswith("HTTP/1.1 301") and "\r\nLocation: https://%s/auth?x=1" % HOST in head, head
        assert "\r\nServer: nginx\r\n" in head, "nginx tells its version: %s" % head
        # A /token sent in clear is refused, never redirected with its query.
        head = plain_head(p80, "/token?client_id=c&grant_type=refresh_token")
        assert head.startswith("HTTP/1.1 403") and "Location:" not in head, head
    finally:
        stop(proxy)
        stop(relay)
    with open(os.path.join(d, "oauth-relay.access.log"), encoding="utf-8") as f:
        health = [l for l in f if '"GET /healthcheck ' in l]
    pattern = r" upstream=127\.0\.0\.1:%d upstream_status=200 upstream_time=\d+\.\d{3}$" % relay_port
    assert health and all(re.search(r'" 200 3 \d+\.\d{3} ', l) and re.search(pattern, l) for l in health), \
        "the access log does not give the request time, instance, status and its time: %s" % health[:2]

    echo = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    proxy = None
    try:
        proxy = nginx(d, site(text, d, ports, echo.server_address[1]), run=True)
        wait_port(p443, proxy, "nginx")
        conn = LoopbackHTTPS(p443, ca)
        resp, body = conn.get("/healthcheck")
        conn.close()
        seen = {k.lower(): v for k, v in json.loads(body).items()}
        want = {"host": HOST, "x-forwarded-host": HOST, "x-forwarded-proto": "https"}
        wrong = {k: seen.get(k) for k, v in want.items() if seen.get(k) != v}
        assert not wrong, "the upstream received %s, expected %s" % (wrong, want)
        assert "127.0.0.1" in seen.get("x-forwarded-for", ""), seen
    finally:
        stop(proxy)
        echo.shutdown()

    check_no_retry_and_no_logged_query(text, d, ca, ports)


def main(argv):
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "tmp"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=" + HOST, "-addext", "subjectAltName=DNS:" + HOST,
                        "-keyout", os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem")],
                       check=True, capture_output=True, timeout=60)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(MAIN.format(d=d))
        nginx(d, site(text, d))
        print("nginx -t accepts the example")
        if len(argv) > 1:
            run_checks(text, d, argv[1])
            print("nginx ends TLS in front of the relay with forward-secret AEAD ciphers, logs the instance, "
                  "its status and both times, names no version, sends plain HTTP to HTTPS but refuses a "
                  "plain /token, and passes Host, X-Forwarded-Host, -Proto and -For on")
            print("nginx never retries /token (it retries /auth) and logs no query value")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Runs the real relay binary on a free loopback port and speaks raw HTTP to it."""

import itertools
import os
import re
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("OAUTH_RELAY_BINARY", "")
# When set, every relay's stdout and stderr, and the requests sent through
# Relay.request, are kept there as files, for the scan of all logs for secrets.
LOG_DIR = os.environ.get("OAUTH_RELAY_LOG_DIR", "")
_record_ids = itertools.count(1)
# Between two requests in a "sent" record: requests hold line feeds of their own.
SENT_SEPARATOR = b"\n\0-- next request --\0\n"


def _record(kind, data):
    """Keeps `data` in LOG_DIR as <test>.<pid>.<n>.<kind>; does nothing without LOG_DIR."""
    if not LOG_DIR or not data:
        return
    test = os.environ.get("PYTEST_CURRENT_TEST", "no-test").split(" ")[0]
    name = "%s.%d.%d.%s" % (re.sub(r"[^A-Za-z0-9_.-]+", "_", test)[:100], os.getpid(),
                            next(_record_ids), kind)
    os.makedirs(LOG_DIR, exist_ok=True)
    with open(os.path.join(LOG_DIR, name), "wb") as f:
        f.write(data)


def sanitized(binary):
    """Whether `binary` was built with a sanitizer, whose allocator keeps memory of its own."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"libasan.so" in data or b"libtsan.so" in data


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Every variable the relay reads, so that none set where the tests run changes what they see.
RELAY_VARIABLES = ("HTTP_PORT", "LOGLEVEL", "REDIRECT_URI", "LISTEN_ADDRESS", "ALLOWED_ORIGINS",
                   "UPSTREAM_TIMEOUT", "UPSTREAM_MAX_INFLIGHT", "UPSTREAM_MAX_CONNECTIONS", "SHUTDOWN_GRACE",
                   "ADMIN_PORT", "ADMIN_ADDRESS", "LOG_FORMAT", "SSL_CERT_FILE", "SSL_CERT_DIR")


def clean_env(extra=None):
    """The test's environment without the relay's own variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if k not in RELAY_VARIABLES and not k.lower().endswith("_proxy")}
    env.setdefault("TZ", "UTC")
    env.update(extra or {})
    return env


def run(args, env=None, timeout=20):
    """Runs the binary to its end; returns (status, stdout bytes, stderr bytes)."""
    p = subprocess.run([BINARY] + list(args), env=clean_env(env), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    _record("stdout", p.stdout)
    _record("stderr", p.stderr)
    return p.returncode, p.stdout, p.stderr


def one_loop():
    """A preexec_fn that leaves the relay one CPU, so one event loop: each loop has its
    own pool of upstream connections, and a test of how a pool is reused or shared
    sees one pool."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


class Relay:
    """A running relay. Use as a context manager; stdout and stderr go to files."""

    def __init__(self, args=(), env=None, port=None, preexec_fn=None):
        self.port = port or free_port()
        self.args = list(args)
        self.env = clean_env({"HTTP_PORT": str(self.port), **(env or {})})
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self._sent = []
        self._preexec_fn = preexec_fn  # runs in the child before exec, e.g. to lower its limits
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen([BINARY] + self.args, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err,
                                     preexec_fn=self._preexec_fn)
        # The admin port, when there is one, is opened just after the main one.
        ports = [self.port] + ([int(self.env["ADMIN_PORT"])] if self.env.get("ADMIN_PORT", "").isdigit() else [])
        deadline = time.monotonic() + 20
        for port in ports:
            while True:
                if self.proc.poll() is not None:
                    raise RuntimeError("relay exited with %d: %r" % (self.proc.returncode, self.stderr()))
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError("relay did not listen on port %d" % port)
                    time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.proc and LOG_DIR:
            _record("stdout", self.stdout())
            _record("stderr", self.stderr())
            _record("sent", SENT_SEPARATOR.join(self._sent))
            self._sent = []

    def rss_kib(self):
        """The relay's resident memory now, in KiB (VmRSS)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS for pid %d" % self.proc.pid)

    def _read(self, f):
        f.flush()
        f.seek(0)
        return f.read()

    def stdout(self):
        return self._read(self._out)

    def stderr(self):
        return self._read(self._err)

    def log_lines(self, settle=0.05):
        """The log lines written so far (a short wait lets the last entries arrive)."""
        time.sleep(settle)
        return self.stdout().decode("utf-8", "replace").splitlines()

    def connect(self, host="127.0.0.1"):
        return socket.create_connection((host, self.port), timeout=10)

    def request(self, raw, host="127.0.0.1"):
        """Sends `raw` on a new connection and returns one parsed Response."""
        if LOG_DIR:
            self._sent.append(raw[:65536])
        with self.connect(host) as s:
            s.sendall(raw)
            return read_response(s)

    def get(self, target, method="GET", headers=None, body=b"", version="HTTP/1.1"):
        lines = ["%s %s %s" % (method, target, version), "Host: 127.0.0.1"]
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        if body:
            lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: close")
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        return self.request(raw)


class Response:
    def __init__(self, status_line, headers, body, raw):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # list of (name, value) as bytes, in wire order
        self.body = body
        self.raw = raw

    def header(self, name):
        name = name.lower().encode() if isinstance(name, str) else name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v.decode("latin-1")
        return None

    def header_names(self):
        return [k.decode("latin-1") for k, _ in self.headers]


class SocketReader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.raw = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        self.raw += line + b"\r\n"
        return line

    def exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        self.raw += data
        return data

    def rest(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            pass
        data, self.buf = self.buf, b""
        self.raw += data
        return data


def read_response(sock, head_only=False, reader=None):
    """Reads one response from `sock` (Content-Length, chunked or close-delimited)."""
    r = reader or SocketReader(sock)
    status_line = r.line()
    headers = []
    while True:
        line = r.line()
        if not line:
            break
        k, v = line.split(b":", 1)
        headers.append((k, v.strip()))
    resp = Response(status_line, headers, b"", b"")
    te = resp.header("Transfer-Encoding")
    cl = resp.header("Content-Length")
    if head_only or resp.status in (204, 304) or 100 <= resp.status < 200:
        body = b""
    elif te and "chunked" in te.lower():
        body = b""
        while True:
            size = int(r.line().split(b";")[0], 16)
            if size == 0:
                while r.line():
                    pass
                break
            body += r.exactly(size)
            r.line()
    elif cl is not None:
        body = r.exactly(int(cl))
    else:
        body = r.rest()
    resp.body = body
    resp.raw = r.raw
    return resp

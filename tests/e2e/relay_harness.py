"""Runs the real relay binary on a free loopback port and speaks raw HTTP to it."""

import itertools
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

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


def skip_or_fail(reason):
    """Ends a test that cannot run here for want of a tool the project installs or
    an open-file limit it raises. Outside CI that is a skip; with CI=true it is a
    failure that gives the reason, since a file whose cases all skip counts as
    passed. A host without what the project cannot provide (IPv6, say) is a
    plain pytest.skip."""
    if os.environ.get("CI", "").lower() in ("true", "1"):
        pytest.fail("%s (CI=true: a missing prerequisite fails the run)" % reason, pytrace=False)
    pytest.skip(reason)


def require_tool(program):
    """The path of `program` (a name looked up on PATH, or an absolute path), one
    that scripts/install-deps installs; skip_or_fail when it is not there."""
    path = program if os.path.isabs(program) else shutil.which(program)
    if not path or not os.access(path, os.X_OK):
        skip_or_fail("%s is not installed (scripts/install-deps installs it)" % os.path.basename(program))
    return path


def require_open_files(needed):
    """Raises this process's soft open-file limit to its hard one (the processes it
    starts inherit it); skip_or_fail when the hard limit is below `needed`."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard != resource.RLIM_INFINITY and hard < needed:
        skip_or_fail("the open-file hard limit %d is below the %d this test needs "
                     "(raise it where the tests run, e.g. ulimit -Hn %d)" % (hard, needed, needed))


def ipv6_loopback():
    """Whether this host has the IPv6 loopback address ::1."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
            return True
    except OSError:
        return False


def sanitized(binary):
    """Whether `binary` was built with a sanitizer, whose allocator keeps memory of its own."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"libasan.so" in data or b"libtsan.so" in data


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_sockets(pid):
    """(table, state, local address, local port, remote port) of each TCP socket that
    process `pid` holds, from /proc/net/tcp and tcp6: the state in hex ("0A" listening,
    "01" established), the address as the table writes it."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    # The tables are read a page at a time, and a row can come twice when other
    # sockets open and close meanwhile: one row per socket (inode).
    found = {}
    for table in ("tcp", "tcp6"):
        with open("/proc/net/" + table) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                if cols[9] in inodes:
                    address, port = cols[1].split(":")
                    found[cols[9]] = (table, cols[3], address, int(port, 16), int(cols[2].split(":")[1], 16))
    return list(found.values())


def peer_sockets(pid, ports):
    """How many of process `pid`'s TCP sockets lead to a port of `ports`."""
    return sum(1 for *_, remote in tcp_sockets(pid) if remote in ports)


# Every variable the relay reads, so that none set where the tests run changes what they see.
RELAY_VARIABLES = ("HTTP_PORT", "LOGLEVEL", "REDIRECT_URI", "LISTEN_ADDRESS", "ALLOWED_ORIGINS",
                   "UPSTREAM_TIMEOUT", "UPSTREAM_MAX_INFLIGHT", "UPSTREAM_MAX_CONNECTIONS", "SHUTDOWN_GRACE",
                   "ADMIN_PORT", "ADMIN_ADDRESS", "LOG_FORMAT", "STATE_SECRET", "STATE_MAX_AGE", "ACCESS_LOG",
                   "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "SSL_CERT_FILE", "SSL_CERT_DIR")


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


def loops(n):
    """A preexec_fn that leaves the relay at most `n` CPUs, so at most `n` event loops:
    each loop has its own pool of upstream connections, and a test of how a pool is
    reused or shared sees one pool with one loop."""
    def apply():
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:n]))
    return apply


one_loop = loops(1)


def descriptor_limit(n, then=None):
    """A preexec_fn that sets the relay's limit of open files to `n`, then runs `then`."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        if then:
            then()
    return apply


class Relay:
    """A running relay. Use as a context manager; stdout and stderr go to files."""

    def __init__(self, args=(), env=None, port=None, preexec_fn=None, command=(), pass_fds=()):
        self._port_chosen = port is None and "HTTP_PORT" not in (env or {})
        self.port = port or free_port()
        self.args = list(args)
        self.command = list(command)  # run in front of the binary, which it executes
        self.pass_fds = tuple(pass_fds)
        self.env = clean_env({"HTTP_PORT": str(self.port), **(env or {})})
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self._sent = []
        self._preexec_fn = preexec_fn  # runs in the child before exec, e.g. to lower its limits
        self.proc = None

    def __enter__(self):
        # A free port may be taken again before the relay binds it, by another
        # test's socket; a relay on a port of its own choosing then tries another.
        for attempt in range(3):
            self.start()
            try:
                self.wait_listening()
                return self
            except RuntimeError:
                if not (self._port_chosen and attempt < 2 and self.proc.poll() is not None
                        and b"address already in use" in self.stdout() + self.stderr()):
                    raise
            self.port = free_port()
            self.env["HTTP_PORT"] = str(self.port)
            for f in (self._out, self._err):
                f.seek(0)
                f.truncate()

    def start(self):
        self.proc = subprocess.Popen(self.command + [BINARY] + self.args, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err,
                                     preexec_fn=self._preexec_fn, pass_fds=self.pass_fds)

    def wait_listening(self):
        # The admin port, when there is one, is opened just after the main one.
        ports = [self.port] + ([int(self.env["ADMIN_PORT"])] if self.env.get("ADMIN_PORT", "").isdigit() else [])
        deadline = time.monotonic() + 20
        for port in ports:
            while True:
                if self.proc.poll() is not None:
                    raise RuntimeError("relay exited with %d: %r %r"
                                       % (self.proc.returncode, self.stdout()[-500:], self.stderr()))
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError("relay did not listen on port %d" % port)
                    time.sleep(0.02)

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
        # pread leaves the file offset, which the relay shares, alone: a seek
        # back to the start would make its next line overwrite the first ones.
        f.flush()
        return os.pread(f.fileno(), os.fstat(f.fileno()).st_size, 0)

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

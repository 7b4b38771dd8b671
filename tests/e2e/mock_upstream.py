"""A mock of the upstream token endpoint, reached through a local HTTP CONNECT proxy.

The relay finds it through HTTPS_PROXY=http://127.0.0.1:<port> and trusts it
through SSL_CERT_FILE, so the product's fixed upstream address stays fixed. The
proxy ends every tunnel in its own TLS server (ALPN h2 and http/1.1, or
http/1.1 alone), speaks HTTP/1.1 or HTTP/2, records every request and answers
from a script: a function from the recorded request to a Reply.

Everything runs in daemon threads of the calling process; every wait is
bounded. Run as a program, it serves `path_script` until its standard input
closes, after printing one JSON line with the proxy address and the CA file.
"""

import gzip as gzip_module
import itertools
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

TOKEN_HOST = "gw.prd.api.enedis.fr"
HOLD_LIMIT = 10
REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other",
           307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 407: "Proxy Authentication Required",
           500: "Internal Server Error", 502: "Bad Gateway"}


# --- certificates -------------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _make_ca(directory, name):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", name + "-ca.key", "-out", name + "-ca.pem", "-days", "2",
             "-subj", "/CN=oauth-relay test CA " + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)


def _make_server_cert(directory, name, host, ca=None, days=2, san=None):
    """A certificate for `host` signed by the CA <ca>-ca.* (<name>-ca.* by default);
    `days` -1 gives one that expired as it was made."""
    ca = ca or name
    ext = os.path.join(directory, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n" % (san or "DNS:" + host))
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + host,
             cwd=directory)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + "-ca.pem",
             "-CAkey", ca + "-ca.key", "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
             "-out", name + ".pem", "-days", str(days), "-extfile", ext, cwd=directory)


class Certificates:
    """A test CA with a server certificate for `host`, and a second, untrusted CA
    that signed another certificate for the same host. Files live in `directory`."""

    def __init__(self, directory, host=TOKEN_HOST):
        self.directory = directory
        for name in ("trusted", "rogue"):
            _make_ca(directory, name)
            _make_server_cert(directory, name, host)
        self.ca_file = os.path.join(directory, "trusted-ca.pem")
        # The same CA as a hashed certificate directory, for SSL_CERT_DIR.
        self.ca_dir = os.path.join(directory, "ca-dir")
        os.mkdir(self.ca_dir)
        with open(self.ca_file, "rb") as src, open(os.path.join(self.ca_dir, "ca.pem"), "wb") as dst:
            dst.write(src.read())
        _openssl("rehash", self.ca_dir, cwd=directory)

    def server_pair(self, trusted=True):
        name = "trusted" if trusted else "rogue"
        return (os.path.join(self.directory, name + ".pem"),
                os.path.join(self.directory, name + ".key"))

    def wrong_name_pair(self, host="wrong-name.example"):
        """A certificate from the trusted CA, but for another host than the upstream's."""
        return self._trusted_pair("trusted-" + host, host)

    def expired_pair(self, host=TOKEN_HOST):
        """A certificate from the trusted CA for the upstream's host, expired."""
        return self._trusted_pair("trusted-expired", host, days=-1)

    def loopback_pair(self):
        """A certificate from the trusted CA for the address 127.0.0.1 (an https proxy)."""
        return self._trusted_pair("trusted-loopback", "127.0.0.1", san="IP:127.0.0.1")

    def _trusted_pair(self, name, host, **kw):
        if not os.path.exists(os.path.join(self.directory, name + ".pem")):
            _make_server_cert(self.directory, name, host, ca="trusted", **kw)
        return (os.path.join(self.directory, name + ".pem"),
                os.path.join(self.directory, name + ".key"))


# --- script ---------------------------------------------------------------------

@dataclass
class Reply:
    status: int = 200
    headers: list = field(default_factory=lambda: [("content-type", "application/json")])
    body: bytes = b""
    gzip: bool = False
    delay: float = 0.0      # seconds before the reply is sent
    close: bool = False     # close the connection instead of replying
    hold: threading.Event = None  # sent once this is set (or after hold_limit seconds)
    hold_limit: float = HOLD_LIMIT
    reason: str = None      # HTTP/1.1 reason phrase; the standard one when None
    cut: int = None         # send only this many bytes of the reply, then reset the connection
    trickle: float = 0.0    # seconds between the body's bytes, after the head (HTTP/1.1 only)
    reset: bool = False     # reset the stream with NO_ERROR instead of replying (HTTP/2 only)
    after: bytes = b""      # (HTTP/1.1) sent right behind the reply, in the same write
    freeze: bool = False    # (HTTP/2) the whole connection goes silent, reading and writing
                            # nothing, until hold is set (or after hold_limit seconds)
    frame: int = None       # the body in DATA frames (HTTP/2) or chunks (HTTP/1.1, chunked in
                            # place of Content-Length) of at most this many bytes, each its own write


@dataclass
class Request:
    method: str
    path: str
    headers: list           # (lower-case name, value) in arrival order, no pseudo-headers
    body: bytes
    protocol: str           # "h2" or "HTTP/1.1"
    connection: int         # which upstream connection (TLS tunnel) carried it
    authority: str = ""

    def header(self, name):
        values = [v for k, v in self.headers if k == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return [k for k, _ in self.headers]


def json_reply(obj, status=200, **kw):
    return Reply(status=status, body=json.dumps(obj).encode(), **kw)


def echo(req):
    """The request as JSON: what the mock saw."""
    return json_reply({"method": req.method, "path": req.path, "body": req.body.decode("latin-1"),
                       "protocol": req.protocol, "connection": req.connection})


def redirect(status, location):
    return Reply(status=status, headers=[("location", location)], body=b"moved")


def path_script(mock):
    """Answers by path; used when the mock runs as a program.

    /status/<code>           that status, body "refused"
    /gzip                    a gzip-compressed echo
    /redirect/<code>/<n>     a chain of n redirects with that code, then an echo
    /loop/<n>                302 to /loop/<n+1>, forever
    /close                   the connection closed without a reply
    /delay/<ms>              an echo after that delay
    /_recorded               the requests recorded so far, as JSON
    anything else            an echo
    """
    def script(req):
        parts = req.path.split("?")[0].strip("/").split("/")
        if parts[0] == "status":
            return Reply(status=int(parts[1]), body=b"refused")
        if parts[0] == "gzip":
            r = echo(req)
            r.gzip = True
            return r
        if parts[0] == "redirect":
            code, n = int(parts[1]), int(parts[2])
            if n > 0:
                return redirect(code, "/redirect/%d/%d" % (code, n - 1))
        if parts[0] == "loop":
            return redirect(302, "/loop/%d" % (int(parts[1]) + 1))
        if parts[0] == "close":
            return Reply(close=True)
        if parts[0] == "delay":
            r = echo(req)
            r.delay = int(parts[1]) / 1000
            return r
        if parts[0] == "_recorded":
            return json_reply([vars(r) | {"body": r.body.decode("latin-1")}
                               for r in mock.requests if r.path != "/_recorded"])
        return echo(req)
    return script


# --- the mock -------------------------------------------------------------------

class MockUpstream:
    """Use as a context manager. `script(request) -> Reply` may be replaced at any time."""

    def __init__(self, certs, h2=True, trusted=True, script=None, refuse_connect=False,
                 tls_stall=0.0, server_pair=None, answer_on_headers=False, refuse_streams=0,
                 goaway_after=None, proxy_tls=False, forward_to=None, max_streams=None):
        self.certs = certs
        self.h2 = h2
        self.trusted = trusted
        self.server_pair = server_pair  # (certificate, key) files in place of certs.server_pair(trusted)
        self.script = script or echo
        # True or a status code: the proxy answers CONNECT with that status (502 for True).
        self.refuse_connect = refuse_connect
        self.tls_stall = tls_stall  # seconds the tunnel stays silent before its TLS handshake
        # Over HTTP/2: the first `refuse_streams` streams of all are reset with
        # REFUSED_STREAM as their headers arrive, unanswered and not recorded.
        self.refuse_streams = refuse_streams
        # Over HTTP/2: once a connection has carried `goaway_after` requests, the
        # next stream on it gets a GOAWAY whose last stream id is the one before:
        # that stream and any later one go unanswered and unrecorded, and the
        # connection closes once the streams below the id are answered.
        self.goaway_after = goaway_after
        # Over HTTP/2: the streams a connection may carry at once (SETTINGS), h2's
        # own 100 when None.
        self.max_streams = max_streams
        self.proxy_tls = proxy_tls  # the proxy itself speaks TLS (an https:// proxy URL)
        # (host, port): tunnels go there instead of to the mock's TLS server (a plain proxy only).
        self.forward_to = forward_to
        assert not (proxy_tls and forward_to)
        self.refused = 0        # streams reset with REFUSED_STREAM
        self.beyond_goaway = 0  # streams that arrived above a GOAWAY's last stream id
        self.goaway_sent = threading.Event()
        self.tunnel_heads = []  # the CONNECT requests' heads, whole
        # Over HTTP/2, answer a request as soon as its headers are in, before its
        # body, and then reset the stream with NO_ERROR, as a server with a fixed
        # reply does (nginx): the request's recorded body is then empty.
        self.answer_on_headers = answer_on_headers
        self.requests = []
        self.tunnels = []       # CONNECT targets, in order
        self.handshake_failures = 0
        # One entry per TLS handshake with the upstream that succeeded, in order:
        # whether the client resumed a session of an earlier one.
        self.resumed = []
        self.open_connections = 0  # upstream TLS connections not yet ended
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._ids = itertools.count(1)
        self._stop = threading.Event()
        self._threads = []
        self._sockets = set()
        self._listener = None

    @property
    def ca_file(self):
        return self.certs.ca_file

    @property
    def proxy_port(self):
        return self._listener.getsockname()[1]

    @property
    def proxy_url(self):
        scheme = "https" if self.proxy_tls else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.proxy_port)

    def relay_env(self):
        """The variables that point a relay at this mock."""
        return {"HTTPS_PROXY": self.proxy_url, "SSL_CERT_FILE": self.ca_file}

    def connections(self):
        return sorted({r.connection for r in self.requests})

    def wait_requests(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("mock saw %d requests, expected %d" % (len(self.requests), n))
                self._cond.wait(left)
            return list(self.requests)

    def __enter__(self):
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(*(self.server_pair or self.certs.server_pair(self.trusted)))
        self._tls.set_alpn_protocols(["h2", "http/1.1"] if self.h2 else ["http/1.1"])
        if self.proxy_tls:
            self._proxy_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._proxy_tls.load_cert_chain(*self.certs.loopback_pair())
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self._spawn(self._accept_loop)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._listener.close()
        with self._lock:
            for s in list(self._sockets):
                _close_quietly(s)
        for t in self._threads:
            t.join(timeout=5)

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except (TimeoutError, socket.timeout):
                continue
            except OSError:
                return
            with self._lock:
                self._sockets.add(conn)
            self._spawn(self._tunnel, conn)

    def _record(self, req):
        with self._cond:
            self.requests.append(req)
            self._cond.notify_all()

    def _tunnel(self, conn):
        tls = None
        try:
            conn.settimeout(10)
            if self.proxy_tls:
                try:
                    conn = self._proxy_tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                with self._lock:
                    self._sockets.add(conn)
            head = _read_head(conn)
            if head is None:
                return
            target = head.split(b"\r\n")[0].decode("latin-1")
            with self._lock:
                self.tunnels.append(target)
                self.tunnel_heads.append(head.decode("latin-1"))
            if self.refuse_connect or not target.startswith("CONNECT "):
                status = 502 if self.refuse_connect is True or not self.refuse_connect else self.refuse_connect
                conn.sendall(("HTTP/1.1 %d %s\r\nContent-Length: 0\r\n\r\n"
                              % (status, REASONS.get(status, ""))).encode())
                return
            if self.forward_to:
                self._forward(conn)
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if self.tls_stall and self._stop.wait(self.tls_stall):
                return
            try:
                if self.proxy_tls:
                    tls = _InnerTLS(conn, self._tls)
                else:
                    tls = self._tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError, EOFError):
                with self._lock:
                    self.handshake_failures += 1
                return
            with self._lock:
                self._sockets.add(tls)
                self.resumed.append(tls.session_reused)
                self.open_connections += 1
            cid = next(self._ids)
            if tls.selected_alpn_protocol() == "h2":
                _H2Server(self, tls, cid).run()
            else:
                _H1Server(self, tls, cid).run()
        except OSError:
            pass
        finally:
            _close_quietly(tls or conn)
            if tls is not None:
                with self._lock:
                    self.open_connections -= 1

    def _forward(self, conn):
        """Pipes the tunnel to `forward_to`, a thread each way, until either side ends it."""
        try:
            far = socket.create_connection(self.forward_to, timeout=10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with self._lock:
            self._sockets.add(far)
        try:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=_pipe, args=(far, conn, self._stop), daemon=True)
            back.start()
            _pipe(conn, far, self._stop)
            back.join(10)
        finally:
            _close_quietly(far)

    def _answer(self, req):
        self._record(req)
        try:
            return self.script(req)
        except Exception as e:  # a broken script shows up as a 500 the test can see
            return Reply(status=500, body=repr(e).encode())


def _pipe(src, dst, stop):
    """Copies `src` to `dst` until `src` ends, then ends `dst`'s sending side."""
    try:
        while not stop.is_set():
            # Waits here, not in recv: each socket's own timeout bounds the other
            # direction's sends as well.
            if not select.select([src], [], [], 0.2)[0]:
                continue
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class _InnerTLS:
    """A TLS server over an already encrypted stream (the tunnel of an https proxy),
    with the few socket methods the servers below use."""

    def __init__(self, outer, context):
        self.outer = outer
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._in, self._out, server_side=True)
        self._until_read(self._tls.do_handshake)

    def _until_read(self, step):
        while True:
            try:
                result = step()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                data = self.outer.recv(65536)
                if not data:
                    raise EOFError
                self._in.write(data)

    def _flush(self):
        data = self._out.read()
        if data:
            self.outer.sendall(data)

    def recv(self, n):
        try:
            return self._until_read(lambda: self._tls.read(n))
        except (EOFError, ssl.SSLZeroReturnError):
            return b""

    def sendall(self, data):
        self._tls.write(data)
        self._flush()

    def selected_alpn_protocol(self):
        return self._tls.selected_alpn_protocol()

    @property
    def session_reused(self):
        return self._tls.session_reused

    def __getattr__(self, name):  # settimeout, setsockopt, shutdown, close
        return getattr(self.outer, name)


def _close_quietly(s):
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        s.close()
    except OSError:
        pass


def _read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data


def _reset(sock):
    """Closes `sock` with a TCP reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


def _encoded_body(reply):
    return gzip_module.compress(reply.body) if reply.gzip else reply.body


def _reply_headers(reply, body, chunked=False):
    headers = [(k.lower(), v) for k, v in reply.headers]
    if reply.gzip:
        headers.append(("content-encoding", "gzip"))
    headers.append(("transfer-encoding", "chunked") if chunked else ("content-length", str(len(body))))
    return headers


def _pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


class _H1Server:
    def __init__(self, mock, sock, cid):
        self.mock, self.sock, self.cid = mock, sock, cid
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def _request(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers.append((k.strip().lower(), v.strip()))
        req = Request(method, path, headers, b"", "HTTP/1.1", self.cid)
        length = int(req.header("content-length") or 0)
        while len(self.buf) < length:
            self._fill()
        req.body, self.buf = self.buf[:length], self.buf[length:]
        req.authority = req.header("host") or ""
        return req

    def run(self):
        self.sock.settimeout(10)
        while not self.mock._stop.is_set():
            try:
                req = self._request()
            except (EOFError, OSError, ValueError):
                return
            reply = self.mock._answer(req)
            time.sleep(reply.delay)
            if reply.hold:
                reply.hold.wait(reply.hold_limit)
            if reply.close:
                return
            body = _encoded_body(reply)
            reason = reply.reason if reply.reason is not None else REASONS.get(reply.status, "")
            out = ["HTTP/1.1 %d %s" % (reply.status, reason)]
            out += ["%s: %s" % kv for kv in _reply_headers(reply, body, chunked=reply.frame is not None)]
            head = ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")
            if reply.frame is not None:
                self.sock.sendall(head)
                for piece in _pieces(body, reply.frame):
                    self.sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.sock.sendall(b"0\r\n\r\n")
                continue
            wire = head + body + reply.after
            if reply.cut is not None:
                self.sock.sendall(wire[:reply.cut])
                _reset(self.sock)
                return
            if reply.trickle:
                head = len(wire) - len(body)
                self.sock.sendall(wire[:head])
                for i in range(head, len(wire)):
                    if self.mock._stop.wait(reply.trickle):
                        return
                    self.sock.sendall(wire[i:i + 1])
                continue
            self.sock.sendall(wire)


class _H2Server:
    def __init__(self, mock, sock, cid):
        self.mock, self.sock, self.cid = mock, sock, cid
        config = h2.config.H2Configuration(client_side=False, header_encoding=None)
        self.conn = h2.connection.H2Connection(config=config)
        self.streams = {}
        self.due = []  # (when, stream id, reply), in arrival order
        self.answered_early = set()  # streams answered before their request ended
        self.sending = {}  # stream id -> [body left to send, frame size], in flow-control order
        self.carried = 0  # requests this connection carried
        self.highest = 0  # the highest stream id of those
        self.last_stream = None  # the last stream id of the GOAWAY sent, once sent
        self.closing = None  # when the connection ends after its GOAWAY

    def _flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.settimeout(10)
            self.sock.sendall(data)

    def run(self):
        self.conn.initiate_connection()
        if self.mock.max_streams is not None:
            self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.mock.max_streams})
        self._flush()
        while not self.mock._stop.is_set():
            wait = 0.05
            if self.due:
                # A held reply is due at its hold limit; a released one shows
                # within the 50 ms of the longest wait.
                soonest = min(when if reply.hold is None or reply.hold.is_set() else when + reply.hold_limit
                              for when, _, reply in self.due)
                wait = max(0.001, min(wait, soonest - time.monotonic()))
            self.sock.settimeout(wait)
            try:
                data = self.sock.recv(65536)
                if not data:
                    return
                if not self._receive(data):
                    return
            except (TimeoutError, socket.timeout, ssl.SSLWantReadError):
                pass
            except (OSError, h2.exceptions.ProtocolError):
                return
            if not self._send_due():
                return
            self._pump()
            self._flush()
            if self.last_stream is not None and not self.streams and not self.due and not self.sending:
                # After a GOAWAY, every stream below its id answered: the connection
                # ends once the client closes it, or a second later, as a server
                # that lingers does, so that no reset takes the last replies with it.
                self.closing = self.closing or time.monotonic() + 1
                if time.monotonic() >= self.closing:
                    return

    def _refuse(self, stream_id):
        """Whether the stream is reset with REFUSED_STREAM or is above a GOAWAY (and so unanswered)."""
        mock = self.mock
        with mock._lock:
            refuse = mock.refused < mock.refuse_streams
            mock.refused += refuse
        if refuse:
            self.conn.reset_stream(stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
            return True
        if self.last_stream is None and mock.goaway_after is not None and self.carried >= mock.goaway_after:
            # Written as a frame of its own: h2 would take no other frame after it,
            # while the streams below its id are still to be answered.
            self.last_stream = self.highest
            self._flush()
            self.sock.sendall(struct.pack(">I", 8)[1:] + b"\x07\x00" + struct.pack(">III", 0, self.last_stream, 0))
            mock.goaway_sent.set()
        if self.last_stream is not None and stream_id > self.last_stream:
            with mock._lock:
                mock.beyond_goaway += 1
            return True
        self.carried += 1
        self.highest = max(self.highest, stream_id)
        return False

    def _receive(self, data):
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                if self._refuse(ev.stream_id):
                    continue
                self.streams[ev.stream_id] = [ev.headers, b""]
                if self.mock.answer_on_headers and ev.stream_ended is None:
                    self.answered_early.add(ev.stream_id)
                    self._dispatch(ev.stream_id)
            elif isinstance(ev, h2.events.DataReceived):
                if ev.stream_id in self.streams:
                    self.streams[ev.stream_id][1] += ev.data
                try:
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                except h2.exceptions.StreamClosedError:
                    pass  # a stream refused or reset meanwhile
            elif isinstance(ev, h2.events.StreamEnded):
                if ev.stream_id in self.streams and ev.stream_id not in self.answered_early:
                    self._dispatch(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                self.answered_early.discard(ev.stream_id)
                self.sending.pop(ev.stream_id, None)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                return False
        return True

    def _dispatch(self, stream_id):
        raw, body = self.streams.pop(stream_id)
        pseudo = {k.decode(): v.decode("latin-1") for k, v in raw if k.startswith(b":")}
        headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in raw if not k.startswith(b":")]
        req = Request(pseudo.get(":method", ""), pseudo.get(":path", ""), headers, body, "h2",
                      self.cid, pseudo.get(":authority", ""))
        reply = self.mock._answer(req)
        if reply.freeze:
            reply.hold.wait(reply.hold_limit)
        self.due.append((time.monotonic() + reply.delay, stream_id, reply))

    @staticmethod
    def _ready(when, reply, now):
        if now < when:
            return False
        return reply.hold is None or reply.hold.is_set() or now >= when + reply.hold_limit

    def _send_due(self):
        now = time.monotonic()
        ready, waiting = [], []
        for d in self.due:
            (ready if self._ready(d[0], d[2], now) else waiting).append(d)
        self.due = waiting
        for _, stream_id, reply in ready:
            if reply.close:
                return False
            if reply.reset:
                self.conn.reset_stream(stream_id, h2.errors.ErrorCodes.NO_ERROR)
                continue
            body = _encoded_body(reply)
            self.conn.send_headers(stream_id, [(":status", str(reply.status))] + _reply_headers(reply, body),
                                   end_stream=not body)
            if reply.cut is not None:
                self.conn.send_data(stream_id, body[:reply.cut])
                self._flush()
                _reset(self.sock)
                return False
            if body:
                self.sending[stream_id] = [body, reply.frame]
            else:
                self._ended(stream_id)
        return True

    def _pump(self):
        """Sends what the flow-control windows let through; the rest waits for the
        client's WINDOW_UPDATE frames."""
        for stream_id, (body, frame) in list(self.sending.items()):
            while body:
                try:
                    window = self.conn.local_flow_control_window(stream_id)
                except h2.exceptions.StreamClosedError:
                    body = b""  # reset by the client
                    break
                size = min(window, self.conn.max_outbound_frame_size, frame or len(body))
                if size <= 0:
                    break
                piece, body = body[:size], body[size:]
                try:
                    self.conn.send_data(stream_id, piece, end_stream=not body)
                except h2.exceptions.StreamClosedError:
                    body = b""  # reset by the client
                    break
                if frame:
                    self._flush()
            if body:
                self.sending[stream_id][0] = body
            else:
                del self.sending[stream_id]
                self._ended(stream_id)

    def _ended(self, stream_id):
        if stream_id in self.answered_early:
            self.answered_early.discard(stream_id)
            try:
                self.conn.reset_stream(stream_id, h2.errors.ErrorCodes.NO_ERROR)
            except h2.exceptions.StreamClosedError:
                pass  # its request ended meanwhile: nothing to reset


def main():
    with tempfile.TemporaryDirectory() as d:
        certs = Certificates(d)
        mock = MockUpstream(certs, h2="--no-h2" not in sys.argv)
        mock.script = path_script(mock)
        with mock:
            print(json.dumps({"proxy": mock.proxy_url, "ca_file": mock.ca_file}), flush=True)
            while select.select([sys.stdin], [], [], 1)[0] == [] or sys.stdin.read(1):
                pass


if __name__ == "__main__":
    main()

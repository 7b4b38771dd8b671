"""/token against real HTTPS servers from Debian as the upstream: nginx, Apache
httpd with mod_http2, h2o and nghttpd, each over every protocol it offers, each
serving a fixed token record at the token path with the test CA's certificate
for the token host on a loopback port. The relay reaches it through the mock's
proxy, which forwards the tunnel there: no name is looked up.

For each: one exchange, then 200 at once, with a small record and with one
beyond an HTTP/2 flow-control window; every reply is the record."""

import concurrent.futures
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

import pytest

from mock_upstream import TOKEN_HOST, MockUpstream
from relay_harness import Relay, free_port, require_tool
from test_token import slow_get
from token_sample import CODE_QUERY, TOKEN

TOKEN_PATH = "/v1/oauth2/token"
RECORDS = {"small": TOKEN, "beyond-one-window": {**TOKEN, "access_token": "W" * 100000}}
CONCURRENT = 200
PROGRAMS = {"nginx": "nginx", "apache": "apache2", "h2o": "h2o", "nghttpd": "nghttpd"}
# The protocols each server offers the relay; h2o offers both whenever it has TLS,
# so the relay, which offers h2, always speaks h2 to it.
CASES = [("nginx", "h2"), ("nginx", "http/1.1"), ("apache", "h2"), ("apache", "http/1.1"),
         ("h2o", "h2"), ("nghttpd", "h2")]
ROOT = os.geteuid() == 0


def program(name):
    return shutil.which(PROGRAMS[name]) or shutil.which(PROGRAMS[name], path="/usr/sbin:/usr/bin")


def nginx(d, port, protocol, pem, key):
    conf = os.path.join(d, "nginx.conf")
    temp = "\n".join("  %s_temp_path %s/%s;" % (k, d, k) for k in ("client_body", "proxy", "fastcgi",
                                                                     "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("""daemon off;
master_process on;
worker_processes 2;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
%(temp)s
  server {
    listen 127.0.0.1:%(port)d ssl%(http2)s;
    ssl_certificate %(pem)s;
    ssl_certificate_key %(key)s;
    root %(d)s/htdocs;
    # The static files refuse POST with 405: served as the record all the same.
    location = %(path)s { default_type application/json; error_page 405 =200 $uri; }
  }
}
""" % dict(d=d, temp=temp, port=port, http2=" http2" if protocol == "h2" else "", pem=pem, key=key,
           path=TOKEN_PATH))
    return [program("nginx"), "-c", conf, "-p", d, "-e", os.path.join(d, "error.log")]


def apache(d, port, protocol, pem, key):
    conf = os.path.join(d, "apache.conf")
    modules = "\n".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so" % (m, m)
                        for m in ("mpm_event", "authz_core", "ssl", "http2"))
    with open(conf, "w") as f:
        f.write("""ServerRoot %(d)s
%(modules)s
%(user)s
Listen 127.0.0.1:%(port)d https
PidFile %(d)s/apache.pid
DefaultRuntimeDir %(d)s
ErrorLog %(d)s/error.log
ServerName %(host)s
DocumentRoot %(d)s/htdocs
Protocols %(protocols)s
<Directory %(d)s/htdocs>
  Require all granted
</Directory>
SSLEngine on
SSLCertificateFile %(pem)s
SSLCertificateKeyFile %(key)s
""" % dict(d=d, modules=modules, user="User nobody\nGroup nogroup" if ROOT else "", port=port, host=TOKEN_HOST,
           protocols="h2 http/1.1" if protocol == "h2" else "http/1.1", pem=pem, key=key))
    return [program("apache"), "-f", conf, "-DFOREGROUND"]


def h2o(d, port, protocol, pem, key):
    conf = os.path.join(d, "h2o.conf")
    with open(conf, "w") as f:
        f.write("""%(user)s
error-log: %(d)s/error.log
listen:
  host: 127.0.0.1
  port: %(port)d
  ssl:
    certificate-file: %(pem)s
    key-file: %(key)s
    ocsp-update-interval: 0
hosts:
  default:
    paths:
      %(path)s:
        # Its file handler refuses POST: the record is the handler's own.
        mruby.handler: |
          record = File.open("%(record)s") { |f| f.read }
          Proc.new { |env| [200, {"content-type" => "application/json"}, [record]] }
""" % dict(user="user: nobody" if ROOT else "", d=d, port=port, pem=pem, key=key, path=TOKEN_PATH,
           record=os.path.join(d, "htdocs" + TOKEN_PATH)))
    return [program("h2o"), "-c", conf]


def nghttpd(d, port, protocol, pem, key):
    return [program("nghttpd"), "-a", "127.0.0.1", "-d", os.path.join(d, "htdocs"), str(port), key, pem]


STARTERS = {"nginx": nginx, "apache": apache, "h2o": h2o, "nghttpd": nghttpd}


def negotiated(port):
    """The protocol the server picks for a client that offers what the relay offers."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2", "http/1.1"])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw, \
            context.wrap_socket(raw, server_hostname=TOKEN_HOST) as tls:
        return tls.selected_alpn_protocol() or "http/1.1"


class Server:
    """One server in the foreground, with its configuration in a folder of its own
    that its unprivileged workers can read."""

    def __init__(self, name, protocol, record, certs):
        self.name, self.protocol, self.record, self.certs = name, protocol, record, certs
        self.port = free_port()

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="upstream-" + self.name + "-")
        os.chmod(self.dir, 0o755)
        token = os.path.join(self.dir, "htdocs" + TOKEN_PATH)
        os.makedirs(os.path.dirname(token))
        with open(token, "w") as f:
            f.write(json.dumps(self.record))
        for root, dirs, _ in os.walk(self.dir):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
        os.chmod(token, 0o644)
        pem, key = self.certs.server_pair()
        cmd = STARTERS[self.name](self.dir, self.port, self.protocol, pem, key)
        self.log = open(os.path.join(self.dir, "output.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    output = self.output()
                    self.__exit__()
                    raise RuntimeError("%s did not listen: %s" % (self.name, output))
                time.sleep(0.05)

    def output(self):
        with open(os.path.join(self.dir, "output.log"), "rb") as f:
            text = f.read().decode(errors="replace")
        error_log = os.path.join(self.dir, "error.log")
        if os.path.exists(error_log):
            with open(error_log, "rb") as f:
                text += f.read().decode(errors="replace")
        return text[-2000:]

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def exchanges(relay, n):
    """`n` /token calls at once; each its (status, body)."""
    def one(_):
        # An exchange takes milliseconds; 200 records of 100 KB through the proxy take
        # seconds under a sanitizer on two cores. One that has not ended in 30 s is lost.
        r = slow_get(relay, CODE_QUERY, timeout=30)
        return r.status, r.body
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        return list(pool.map(one, range(n)))


@pytest.mark.parametrize("record", list(RECORDS))
@pytest.mark.parametrize("name, protocol", CASES, ids=["%s-%s" % c for c in CASES])
def test_every_reply_is_the_record(certs, name, protocol, record):
    require_tool(program(name) or PROGRAMS[name])
    expected = json.dumps(RECORDS[record], separators=(",", ":")).encode() + b"\n"
    with Server(name, protocol, RECORDS[record], certs) as server:
        assert negotiated(server.port) == protocol
        with MockUpstream(certs, forward_to=("127.0.0.1", server.port)) as proxy, \
                Relay(env=proxy.relay_env()) as relay:
            one = exchanges(relay, 1)
            many = exchanges(relay, CONCURRENT)
            errors = [line for line in relay.log_lines() if 'level="error"' in line]
        failed = [(r[0], r[1][:200]) for r in one + many if r != (200, expected)]
        output = server.output() if failed or errors else ""
    assert not failed and not errors, "%d failed: %r\n%s\n%s" % (len(failed), failed[:2], "\n".join(errors[:3]), output)
    assert set(proxy.tunnels) == {"CONNECT %s:443 HTTP/1.1" % TOKEN_HOST}

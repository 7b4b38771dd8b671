"""The relay's admin port as the tests use it: a relay started with one, its
replies, and its metrics exposition read back into numbers."""

import re
import socket

from relay_harness import Relay, free_port, read_response

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


class AdminRelay(Relay):
    def __init__(self, env=None, **kw):
        self.admin_port = free_port()
        super().__init__(env={"ADMIN_PORT": str(self.admin_port), "LOGLEVEL": "info", **(env or {})}, **kw)

    def admin(self, target, method="GET"):
        with socket.create_connection(("127.0.0.1", self.admin_port), timeout=10) as s:
            s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                       % (method, target)).encode())
            return read_response(s, head_only=method == "HEAD")

    def scrape(self):
        r = self.admin("/metrics")
        assert r.status == 200
        return r.body.decode()


def samples(text):
    """{(name, ((label, value), ...)): value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        labels = tuple(sorted(LABEL.findall(m.group(2) or "")))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def family(s, name):
    """{labels as a dict's items: value} of one metric name."""
    return {labels: v for (n, labels), v in s.items() if n == name}

"""Checks that the Debian package's address and the reverse-proxy examples agree:
check_backends.py SOCKET_UNIT.

The socket unit's one ListenStream is where the packaged relay serves; the nginx
site's upstream server, the Caddyfile's reverse_proxy and the haproxy example's server
all forward there (each example's first instance; the others are commented out).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_unit  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROXY = os.path.join(ROOT, "deploy", "reverse-proxy")
# (file, the pattern of the line that names the backend address)
EXAMPLES = [
    ("nginx.conf", r"(?m)^\s*server\s+([^\s;{]+)[^{\n]*;$"),
    ("Caddyfile", r"(?m)^\s*reverse_proxy\s+(\S+)"),
    ("haproxy.cfg", r"(?m)^\s*server\s+\S+\s+(\S+)"),
]


def main(argv):
    listen = check_unit.parse(argv[1]).get("Socket", {}).get("ListenStream", [])
    if len(listen) != 1:
        print("%s: expected one ListenStream, found %s" % (argv[1], listen), file=sys.stderr)
        return 1
    errors = []
    for name, pattern in EXAMPLES:
        with open(os.path.join(PROXY, name), encoding="utf-8") as f:
            found = re.findall(pattern, f.read())
        if found != [listen[0]]:
            errors.append("deploy/reverse-proxy/%s forwards to %s, the package's socket listens on %s"
                          % (name, " and ".join(found) or "nothing", listen[0]))
    for e in errors:
        print(e, file=sys.stderr)
    if not errors:
        print("the package's socket and the nginx, Caddy and haproxy examples all name %s" % listen[0])
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

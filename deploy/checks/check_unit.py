"""Checks the sandbox of the systemd service: check_unit.py UNIT_FILE [ROOT].

The service runs as a dynamic user that cannot gain privileges, sees the system
read-only and a private /tmp, may open only Internet (and local name-service)
sockets, holds the one capability that binds a port below 1024 and no other, and is
restarted when it fails. It is stopped with SIGTERM, which drains the relay, and its
stop timeout is above the relay's default SHUTDOWN_GRACE. It takes its listening socket
from oauth-relay.socket beside it (required, ordered after, enabled with it), which
listens on one loopback address. With ROOT (an unpacked package), the binary it starts
and the environment file it reads must be in it, and the check it runs before the relay
refuses to start, with one line naming REDIRECT_URI, while that variable is unset,
empty, the relay's built-in placeholder or the settings file's example.
"""

import os
import re
import shlex
import subprocess
import sys

REQUIRED = {
    "DynamicUser": "yes",
    "NoNewPrivileges": "yes",
    "ProtectSystem": "strict",
    "PrivateTmp": "yes",
    "Restart": "on-failure",
    "CapabilityBoundingSet": "CAP_NET_BIND_SERVICE",
    "AmbientCapabilities": "CAP_NET_BIND_SERVICE",
    "KillSignal": "SIGTERM",
}
# The relay's drain after SIGTERM when SHUTDOWN_GRACE is unset, in seconds.
DEFAULT_SHUTDOWN_GRACE_S = 20
ADDRESS_FAMILIES_NEEDED = {"AF_INET", "AF_INET6"}
ADDRESS_FAMILIES_ALLOWED = ADDRESS_FAMILIES_NEEDED | {"AF_UNIX"}
# Settings that would undo the sandbox whatever the lines above say.
FORBIDDEN = {"User": None, "PermissionsStartOnly": None, "PrivateNetwork": None}


def parse(path):
    """{section: {key: [values in order]}}."""
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            key, _, value = line.partition("=")
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def check(path, root=None):
    errors = []
    service = parse(path).get("Service", {})
    for key, want in REQUIRED.items():
        got = service.get(key, [])
        if got != [want]:
            errors.append("%s=%s, expected exactly %s=%s" % (key, ",".join(got) or "(unset)", key, want))
    stop = service.get("TimeoutStopSec", [""])[-1]
    if not stop.endswith("s") or not stop[:-1].isdigit() or int(stop[:-1]) <= DEFAULT_SHUTDOWN_GRACE_S:
        errors.append("TimeoutStopSec=%s, expected seconds above the drain's %ds"
                      % (stop or "(unset)", DEFAULT_SHUTDOWN_GRACE_S))
    for key in FORBIDDEN:
        if key in service:
            errors.append("%s= must not be set: it undoes the sandbox" % key)
    families = set(" ".join(service.get("RestrictAddressFamilies", [])).split())
    if not ADDRESS_FAMILIES_NEEDED <= families or not families <= ADDRESS_FAMILIES_ALLOWED or \
            any(f.startswith("~") for f in families):
        errors.append("RestrictAddressFamilies=%s, expected AF_INET AF_INET6 (and at most AF_UNIX)"
                      % " ".join(sorted(families)))
    if root:
        exec_start = service.get("ExecStart", [""])[-1].split()
        binary = exec_start[0].lstrip("-@:+!") if exec_start else ""
        if not binary or not os.access(os.path.join(root, binary.lstrip("/")), os.X_OK):
            errors.append("ExecStart runs %s, which the package does not install" % (binary or "nothing"))
        for env_file in service.get("EnvironmentFile", []):
            env_path = env_file.lstrip("-")
            if not os.path.isfile(os.path.join(root, env_path.lstrip("/"))):
                errors.append("EnvironmentFile %s is not in the package" % env_path)
        errors += check_redirect_guard(service, root)
    return errors


def check_socket(service_path):
    """The socket unit beside the service: one loopback stream address, handed to
    the one service (no Accept=yes, which would start a relay per connection)."""
    errors = []
    path = os.path.join(os.path.dirname(service_path), "oauth-relay.socket")
    if not os.path.isfile(path):
        return ["oauth-relay.socket is not beside the service"]
    units = parse(service_path)
    if "oauth-relay.socket" not in " ".join(units.get("Unit", {}).get("Requires", [])).split() or \
            "oauth-relay.socket" not in " ".join(units.get("Unit", {}).get("After", [])).split():
        errors.append("the service does not require and follow oauth-relay.socket")
    if units.get("Install", {}).get("Also") != ["oauth-relay.socket"]:
        errors.append("enabling the service does not enable oauth-relay.socket (Also=)")
    sock = parse(path)
    listen = sock.get("Socket", {}).get("ListenStream", [])
    if len(listen) != 1 or not re.fullmatch(r"(127\.0\.0\.1|\[::1\]):\d+", listen[0]):
        errors.append("oauth-relay.socket: ListenStream=%s, expected one loopback address and port" % listen)
    if sock.get("Socket", {}).get("Accept", ["no"]) != ["no"]:
        errors.append("oauth-relay.socket: Accept= must stay no: one relay serves every connection")
    if sock.get("Install", {}).get("WantedBy") != ["sockets.target"]:
        errors.append("oauth-relay.socket is not wanted by sockets.target")
    return errors


def systemd_command(value):
    """The argument list of an Exec*= value: its prefixes dropped, $$ read as $."""
    return shlex.split(value.lstrip("-@:+!").replace("$$", "$"))


def placeholders(root):
    """The REDIRECT_URI values a service must not start with: the relay's built-in
    default (from its usage text) and the settings file's example."""
    usage = subprocess.run([os.path.join(root, "usr/bin/oauth-relay"), "-h"], capture_output=True,
                           text=True, timeout=30, env={"PATH": "/usr/bin:/bin"}).stderr
    built_in = re.search(r'-redirect_uri string\n.*\(default "([^"]+)"\)', usage).group(1)
    with open(os.path.join(root, "etc/default/oauth-relay"), encoding="utf-8") as f:
        examples = re.findall(r"(?m)^#\s*REDIRECT_URI=(\S+)$", f.read())
    return [built_in] + examples


def check_redirect_guard(service, root):
    errors = []
    pre = service.get("ExecStartPre", [])
    if len(pre) != 1:
        return ["expected one ExecStartPre that checks REDIRECT_URI, found %d" % len(pre)]
    command = systemd_command(pre[0])
    cases = [(None, False), ("", False)] + [(p, False) for p in placeholders(root)] + \
        [("https://relay.mine.example/redirect", True)]
    for value, starts in cases:
        env = {"PATH": "/usr/bin:/bin"}
        if value is not None:
            env["REDIRECT_URI"] = value
        run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        lines = (run.stdout + run.stderr).splitlines()
        what = "unset" if value is None else repr(value)
        if starts and (run.returncode != 0 or lines):
            errors.append("ExecStartPre refuses REDIRECT_URI %s (%d): %s" % (what, run.returncode, lines))
        elif not starts and (run.returncode == 0 or len(lines) != 1 or "REDIRECT_URI" not in lines[0]
                             or "/etc/default/oauth-relay" not in lines[0]):
            errors.append("ExecStartPre with REDIRECT_URI %s: exit status %d and %s, expected a failure "
                          "and one line saying what to set where" % (what, run.returncode, lines))
    return errors


def main(argv):
    errors = check(argv[1], argv[2] if len(argv) > 2 else None) + check_socket(argv[1])
    for e in errors:
        print("%s: %s" % (os.path.basename(argv[1]), e), file=sys.stderr)
    if not errors:
        print("the service's sandbox holds; it serves on oauth-relay.socket's loopback address%s"
              % ("; it refuses to start without a real REDIRECT_URI, in one line" if len(argv) > 2 else ""))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

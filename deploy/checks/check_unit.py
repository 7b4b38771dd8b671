"""Checks the sandbox of the systemd service: check_unit.py UNIT_FILE [ROOT].

The service runs as a dynamic user that cannot gain privileges, sees the system
read-only and a private /tmp, may open only Internet (and local name-service)
sockets, holds the one capability that binds a port below 1024 and no other, and is
restarted when it fails. It is stopped with SIGTERM, which drains the relay, and its
stop timeout is above the relay's default SHUTDOWN_GRACE. With ROOT (an unpacked package), the binary it starts and
the environment file it reads must be in it.
"""

import os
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
    return errors


def main(argv):
    errors = check(argv[1], argv[2] if len(argv) > 2 else None)
    for e in errors:
        print("%s: %s" % (os.path.basename(argv[1]), e), file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

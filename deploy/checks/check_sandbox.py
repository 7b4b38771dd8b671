"""Checks that the systemd service's sandbox lets the relay do its work:
check_sandbox.py UNIT_FILE BINARY.

No systemd runs here, so the relay runs under strace instead, twice: on a port of its
own, and on a listening socket handed to it as the service manager hands it (the
packaged unit's way). Each time it serves each of its routes once (/token through the
mock upstream, over TLS) and then ends on SIGTERM, as systemd stops it; every system
call it makes must be allowed by the unit's SystemCallFilter, and every socket it opens must
be of a family in RestrictAddressFamilies. A call outside them would fail with EPERM
(SystemCallErrorNumber) under systemd, and the service with it; so would memory
mapped writable and executable at once (MemoryDenyWriteExecute). The check the unit
runs before the relay (ExecStartPre) is traced alike, refusing and accepting.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_unit  # noqa: E402
from mock_upstream import Certificates, MockUpstream, json_reply  # noqa: E402
from socket_activation import activation, passed  # noqa: E402

TOKEN = {"access_token": "at", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "rt",
         "scope": "s", "refresh_token_issued_at": "1", "issued_at": "2", "usage_points_id": "u"}
REQUESTS = [
    ("/healthcheck", 200),
    ("/auth?client_id=c&state=s&redirect_uri=https%3A%2F%2Fcaller.example", 302),
    ("/redirect?code=c&state=s-https%3A%2F%2Fcaller.example&usage_point_id=u", 302),
    ("/token?client_id=c&client_secret=x&code=c&grant_type=authorization_code", 200),
    ("/token?client_id=c&client_secret=x&refresh_token=r&grant_type=refresh_token", 200),
    ("/nowhere", 404),
]
CALL = re.compile(r"^\d+\s+(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>)")
FAMILY = re.compile(r"^\d+\s+socket(?:pair)?\((AF_\w+)")
WRITE_EXEC = re.compile(r"^\d+\s+(?:mmap|mprotect|pkey_mprotect)\(.*PROT_(?:WRITE\|PROT_EXEC|EXEC\|PROT_WRITE)")


def syscall_groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.split()[0], [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups):
    calls = set()
    for name in names:
        calls |= expand(groups.get(name, []), groups) if name.startswith("@") else {name}
    return calls


def allowed_calls(filters, groups):
    """A first allow list, then lines that add to it or (with ~) take from it."""
    allowed = None
    for line in filters:
        deny = line.startswith("~")
        calls = expand(line.lstrip("~").split(), groups)
        if allowed is None:
            allowed = set() if not deny else None
            if deny:
                raise ValueError("a deny-list SystemCallFilter is not checked here: %s" % line)
        allowed = allowed - calls if deny else allowed | calls
    return allowed


def wait_port(port, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the relay exited with %d under strace" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the relay did not listen on %d under strace" % port)


def get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % target).encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return int(data.split(b" ", 2)[1])


def group_members(pgid):
    """The processes of process group `pgid`, other than its leader."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == pgid:
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses.
        if int(stat[stat.rindex(")") + 2:].split()[2]) == pgid:
            members.append(int(entry))
    return members


def trace(binary, directory, activated):
    """What the relay does under strace (see read_trace), on a port of its own or,
    `activated`, on a listening socket it inherits."""
    log = os.path.join(directory, "strace.log")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        if activated:
            s.listen(64)
            command, inherited, fds = activation(passed(s))
        else:
            s.close()  # the relay binds the port itself
            command, inherited, fds = [], {}, []
        certs = Certificates(directory)
        with MockUpstream(certs, script=lambda req: json_reply(TOKEN)) as upstream:
            env = {"PATH": "/usr/bin:/bin", "HTTP_PORT": str(port), "LOGLEVEL": "debug",
                   "REDIRECT_URI": "https://relay.example.org/redirect", **upstream.relay_env(), **inherited}
            # strace leads a process group of its own, so the relay it starts is found,
            # and nothing it started outlives the check.
            proc = subprocess.Popen(["strace", "-f", "-qq", "-o", log, "--"] + command + [binary], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True, pass_fds=fds)
            for fd in fds:
                os.close(fd)
            try:
                wait_port(port, proc)
                for target, status in REQUESTS:
                    got = get(port, target)
                    if got != status:
                        raise RuntimeError("GET %s answered %d under strace, expected %d" % (target, got, status))
                # Stopped as systemd stops it. strace ends with it, as it ends: having
                # drained, the relay ends by the signal that stopped it.
                signal_group(proc.pid, signal.SIGTERM)
                if proc.wait(timeout=30) != -signal.SIGTERM:
                    raise RuntimeError("the relay ended with %d on SIGTERM under strace" % proc.returncode)
            finally:
                if proc.poll() is None:
                    signal_group(proc.pid, signal.SIGKILL)
                    try:
                        proc.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait(timeout=10)
    return read_trace(log, binary)


def signal_group(pgid, number):
    """`number` to the processes strace (the leader of `pgid`) traces."""
    for pid in group_members(pgid):
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def read_trace(log, binary=None):
    """(system calls, socket families, writable and executable mappings) of an strace log;
    with `binary`, from its execution on (not those of a wrapper before it)."""
    calls, families, write_exec = set(), set(), []
    started = binary is None
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            started = started or re.match(r'^\d+\s+execve\("%s",.* = 0$' % re.escape(binary), line.rstrip())
            if not started:
                continue
            if m := CALL.match(line):
                calls.add(m.group(1))
            if m := FAMILY.match(line):
                families.add(m.group(1))
            if WRITE_EXEC.match(line):
                write_exec.append(line.strip())
    return calls, families, write_exec


def trace_start_check(service, directory):
    """The ExecStartPre commands under strace, refusing and accepting a REDIRECT_URI."""
    log = os.path.join(directory, "pre.log")
    calls, write_exec = set(), []
    for value in (None, "https://relay.mine.example/redirect"):
        for command in service.get("ExecStartPre", []):
            env = {"PATH": "/usr/bin:/bin", **({"REDIRECT_URI": value} if value else {})}
            subprocess.run(["strace", "-f", "-qq", "-o", log, "--"] + check_unit.systemd_command(command),
                           env=env, capture_output=True, timeout=30)
            c, _, w = read_trace(log)
            calls |= c
            write_exec += w
    return calls, write_exec


def main(argv):
    unit, binary = argv[1], argv[2]
    if subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        print("check_sandbox: skipped: strace cannot trace here (ptrace is not permitted)")
        return 0
    service = check_unit.parse(unit).get("Service", {})
    allowed = allowed_calls(service.get("SystemCallFilter", []), syscall_groups())
    families_allowed = set(" ".join(service.get("RestrictAddressFamilies", [])).split())
    with tempfile.TemporaryDirectory() as d:
        calls, families, write_exec = set(), set(), []
        for activated in (False, True):
            run_dir = os.path.join(d, "inherited" if activated else "own")
            os.mkdir(run_dir)
            c, f, w = trace(binary, run_dir, activated)
            calls, families, write_exec = calls | c, families | f, write_exec + w
        pre_calls, pre_write_exec = trace_start_check(service, d)
    errors = []
    if allowed is not None and pre_calls - allowed:
        errors.append("ExecStartPre makes system calls outside SystemCallFilter: %s"
                      % " ".join(sorted(pre_calls - allowed)))
    if service.get("MemoryDenyWriteExecute") == ["yes"] and pre_write_exec:
        errors.append("MemoryDenyWriteExecute refuses ExecStartPre's %s" % pre_write_exec[0])
    if allowed is not None and calls - allowed:
        errors.append("system calls outside SystemCallFilter: %s" % " ".join(sorted(calls - allowed)))
    if families - families_allowed:
        errors.append("socket families outside RestrictAddressFamilies: %s"
                      % " ".join(sorted(families - families_allowed)))
    if service.get("MemoryDenyWriteExecute") == ["yes"] and write_exec:
        errors.append("MemoryDenyWriteExecute refuses the relay's %s" % write_exec[0])
    for e in errors:
        print("%s: %s" % (os.path.basename(unit), e), file=sys.stderr)
    if not errors:
        print("the relay's %d system calls serving every route and ending, on its own port and on an "
              "inherited socket, and those of the check before it, are "
              "allowed by the unit; its sockets are %s" % (len(calls), " ".join(sorted(families))))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

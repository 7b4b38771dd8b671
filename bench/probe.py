#!/usr/bin/python3
"""Small HTTP/1.1 clients for the benchmarks, usable alone or from harness.py.

  probe.py idle --port P --pid PID [--pid PID ...] [--connections 10000]
      opens idle keep-alive connections (each after one GET /healthcheck) and
      prints the servers' resident memory and threads before and after, as JSON
  probe.py requests --port P --path /healthcheck --count 10000 [--connections 16]
      sends exactly COUNT keep-alive requests and checks every answer
  probe.py status --pid PID
      prints VmRSS (KiB) and Threads of the process and its children

Everything talks to 127.0.0.1 only and stops by itself.
"""

import argparse
import errno
import json
import os
import selectors
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"


def request_bytes(path, close=False):
    head = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (path, HOST)
    if close:
        head += "Connection: close\r\n"
    return (head + "\r\n").encode("latin-1")


class ResponseReader:
    """Counts complete responses in a byte stream (Content-Length framing only)."""

    def __init__(self):
        self.buf = b""
        self.statuses = []
        self.heads = []

    def feed(self, data):
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(self.buf) < end + 4 + length:
                return
            self.statuses.append(int(head.split(" ", 2)[1]))
            self.heads.append(head)
            self.buf = self.buf[end + 4 + length:]


def get(port, path, timeout=5.0):
    """One GET on a new connection: (status, {lower-case header: value}, head text)."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(request_bytes(path, close=True))
        reader = ResponseReader()
        deadline = time.monotonic() + timeout
        while not reader.statuses and time.monotonic() < deadline:
            data = s.recv(65536)
            if not data:
                break
            reader.feed(data)
    if not reader.statuses:
        raise OSError("no complete answer from port %d for %s" % (port, path))
    head = reader.heads[0]
    headers = {}
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return reader.statuses[0], headers, head


def wait_ready(port, proc=None, timeout=30.0):
    """Waits until GET /healthcheck answers 200; raises if the process ends or time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited with status %d" % proc.returncode)
        try:
            if get(port, "/healthcheck", timeout=2.0)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.01)
    raise RuntimeError("server on port %d did not answer within %.0f s" % (port, timeout))


def children(pid):
    """Direct children of pid (from /proc/*/stat)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        if ppid == pid:
            found.append(int(name))
    return found


def process_tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo.extend(children(p))
    return pids


def status(pids):
    """Summed VmRSS (KiB) with its anonymous and file-backed parts, summed Threads and
    the number of processes of `pids`."""
    keys = {"VmRSS:": "rss_kib", "RssAnon:": "rss_anon_kib", "RssFile:": "rss_file_kib", "Threads:": "threads"}
    out = dict.fromkeys(keys.values(), 0)
    for pid in pids:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key = keys.get(line.split(" ", 1)[0].split("\t", 1)[0])
                if key:
                    out[key] += int(line.split()[1])
    out["processes"] = len(pids)
    return out


def run_requests(port, path, count, connections=16, timeout=300.0):
    """Sends exactly `count` requests over `connections` keep-alive connections, one at a
    time on each; returns the number of answers with status 200 to 399."""
    sel = selectors.DefaultSelector()
    raw = request_bytes(path)
    sent = 0
    answered = ok = 0
    conns = []
    for _ in range(min(connections, count)):
        s = socket.create_connection((HOST, port), timeout=timeout)
        s.setblocking(False)
        reader = ResponseReader()
        conns.append((s, reader))
        sel.register(s, selectors.EVENT_READ, reader)
        s.sendall(raw)
        sent += 1
    deadline = time.monotonic() + timeout
    try:
        while answered < count:
            if time.monotonic() > deadline:
                raise RuntimeError("only %d of %d answers within %.0f s" % (answered, count, timeout))
            for key, _ in sel.select(timeout=1.0):
                s, reader = key.fileobj, key.data
                data = s.recv(65536)
                if not data:
                    raise RuntimeError("server closed a keep-alive connection")
                before = len(reader.statuses)
                reader.feed(data)
                for st in reader.statuses[before:]:
                    answered += 1
                    ok += 200 <= st < 400
                    if sent < count:
                        s.setblocking(True)
                        s.sendall(raw)
                        s.setblocking(False)
                        sent += 1
    finally:
        for s, _ in conns:
            sel.unregister(s)
            s.close()
        sel.close()
    return ok


def open_idle(port, count, in_flight=256, timeout=120.0):
    """Opens `count` connections, sends one GET /healthcheck on each and reads its answer;
    returns the open sockets, idle and kept alive."""
    sel = selectors.DefaultSelector()
    raw = request_bytes("/healthcheck")
    done, pending, started = [], 0, 0
    deadline = time.monotonic() + timeout
    try:
        while len(done) < count:
            while pending < in_flight and started < count:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                rc = s.connect_ex((HOST, port))
                if rc not in (0, errno.EINPROGRESS):
                    s.close()
                    raise OSError(rc, "connect: %s" % os.strerror(rc))
                sel.register(s, selectors.EVENT_WRITE, ResponseReader())
                pending += 1
                started += 1
            if time.monotonic() > deadline:
                raise RuntimeError("only %d of %d connections within %.0f s" % (len(done), count, timeout))
            for key, events in sel.select(timeout=1.0):
                s, reader = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, "connect: %s" % os.strerror(err))
                    s.send(raw)  # a few bytes always fit an empty send buffer
                    sel.modify(s, selectors.EVENT_READ, reader)
                    continue
                data = s.recv(65536)
                if not data:
                    raise RuntimeError("server closed a connection after %d were open" % len(done))
                reader.feed(data)
                if reader.statuses:
                    if reader.statuses[0] != 200:
                        raise RuntimeError("status %d on /healthcheck" % reader.statuses[0])
                    sel.unregister(s)
                    done.append(s)
                    pending -= 1
    except BaseException:
        for s in done:
            s.close()
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        raise
    finally:
        sel.close()
    return done


def measure_idle(port, pid, count=10000, settle=1.0):
    """Memory and threads of the server `pid` (and its children) before and after
    `count` idle keep-alive connections."""
    pids = process_tree(pid)
    before = status(pids)
    t0 = time.monotonic()
    socks = open_idle(port, count)
    opened_s = time.monotonic() - t0
    try:
        time.sleep(settle)
        after = status(process_tree(pid))
    finally:
        for s in socks:
            s.close()
    return {
        "connections": count,
        "before": before,
        "after": after,
        "kib_per_connection": (after["rss_kib"] - before["rss_kib"]) / count,
        "open_seconds": round(opened_s, 2),
    }


def measure_startup(cmd, env, port, server_cores, count=10, stdout=None, stderr=None, timeout=10.0,
                    check=None, check_free=None):
    """Milliseconds from spawning `cmd` (pinned to `server_cores`) to its first 200 on
    /healthcheck, `count` times. This process spins on connect() from its own cores.
    Before each spawn `check_free()` may name why the port is not free (the start is then
    not measured: the answer could come from another program); after each first answer,
    outside the time measured, `check(pid)` may raise if the server is not the one that
    answered."""
    own = os.sched_getaffinity(0)
    raw = request_bytes("/healthcheck", close=True)
    times = []
    for _ in range(count):
        why = check_free() if check_free else None
        if why:
            raise RuntimeError("port %d is not free before a start: %s" % (port, why))
        os.sched_setaffinity(0, server_cores)
        t0 = time.perf_counter_ns()
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                                stderr=stderr or subprocess.DEVNULL, start_new_session=True)
        os.sched_setaffinity(0, own)
        t1 = None
        deadline = time.monotonic() + timeout
        try:
            while t1 is None and time.monotonic() < deadline and proc.poll() is None:
                try:
                    with socket.create_connection((HOST, port), timeout=timeout) as s:
                        s.sendall(raw)
                        reader = ResponseReader()
                        while not reader.statuses:
                            data = s.recv(4096)
                            if not data:
                                break
                            reader.feed(data)
                        if reader.statuses and reader.statuses[0] == 200:
                            t1 = time.perf_counter_ns()
                except OSError:
                    pass
            if t1 is not None and check:
                check(proc.pid)
        finally:
            stop(proc)
        if t1 is None:
            raise RuntimeError("no answer from %s" % cmd[0])
        times.append((t1 - t0) / 1e6)
    return times


def stop(proc, timeout=10.0):
    """Ends a server this harness started (its own session): TERM, then KILL to its group."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(proc.pid, 9)  # nginx workers, should the master be gone first
    except ProcessLookupError:
        pass
    if proc.poll() is None:
        proc.wait(timeout=timeout)
    # Until the whole group is gone, a worker may still hold the listening socket, and
    # the next server on the port would fail to bind or share it.
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.killpg(proc.pid, 0)
        except (ProcessLookupError, PermissionError):
            return
        time.sleep(0.01)



def cpu_seconds(pids):
    """CPU time, user and system, that the processes `pids` have used so far."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / ticks


class Spawned:
    """A server process of the benchmark: its process tree, and its stop."""
    proc = None

    def pids(self):
        return process_tree(self.proc.pid)

    def stop(self):
        if self.proc:
            stop(self.proc)
            self.proc = None

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("idle")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--connections", type=int, default=10000)
    p = sub.add_parser("requests")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--path", default="/healthcheck")
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--connections", type=int, default=16)
    p = sub.add_parser("status")
    p.add_argument("--pid", type=int, required=True)
    a = ap.parse_args()
    if a.cmd == "idle":
        print(json.dumps(measure_idle(a.port, a.pid, a.connections)))
    elif a.cmd == "requests":
        ok = run_requests(a.port, a.path, a.count, a.connections)
        print(json.dumps({"requests": a.count, "ok": ok}))
        return 0 if ok == a.count else 1
    else:
        print(json.dumps(status(process_tree(a.pid))))
    return 0


if __name__ == "__main__":
    sys.exit(main())

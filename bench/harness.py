#!/usr/bin/python3
"""The relay beside nginx: load, latency, memory, start-up and instructions per request.

Started by scripts/bench, which builds the Release binary first; see bench/README.md.
Every server listens on a free loopback port and every client stops by itself.
"""

import argparse
import datetime
import glob
import json
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

import ports
import probe

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
WRK_DIR = os.path.join(BENCH_DIR, "wrk")

REDIRECT_URI = "https://oauth-relay.example/redirect"
CALLER_ORIGIN = "https://caller.example/oauth/callback"

# The query values are sent as the relay's encoding writes them (redirect_uri encoded),
# and the callback state with its origin as it stands, so nginx's raw $arg_ values give
# the same Location as the relay's decoded and re-encoded ones.
PATHS = {
    "healthcheck": "/healthcheck",
    "auth": "/auth?client_id=3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c&state=Xk29fQ7pL3&redirect_uri="
            + "https%3A%2F%2Fcaller.example%2Foauth%2Fcallback",
    "redirect": "/redirect?code=Zx81QpL0mN3vB6cD9eF2gH4j&state=Xk29fQ7pL3-" + CALLER_ORIGIN
                + "&usage_point_id=12345678901234",
    "token": "/token?client_id=3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c"
             "&client_secret=4e5d6c7b-8a9f-0e1d-2c3b-4a5f6e7d8c9b&code=Zx81QpL0mN3vB6cD9eF2gH4j"
             "&grant_type=authorization_code",
}

# What the mock upstream answers to every token exchange.
TOKEN_REPLY = {
    "access_token": "Q7bZ2mX9pL4kR8vN1cT6yH3wJ5eF0aGdS2uI9oP4lK7jM1nB3vC6xZ8qW5eR2tY0",
    "token_type": "Bearer", "expires_in": 12600,
    "refresh_token": "aB3cD5eF7gH9iJ1kL3mN5oP7qR9sT1uV3wX5yZ7aB9cD1eF3gH5iJ7kL9mN1oP3q",
    "scope": "/v4/metering_data/consumption_load_curve.GET",
    "refresh_token_issued_at": "1734773229000", "issued_at": "1734773229000",
    "usage_points_id": "12345678901234",
}


@dataclass
class Scenario:
    name: str
    path: str        # key of PATHS
    connections: int
    level: str       # the relay's LOGLEVEL
    close: bool = False

    @property
    def logs(self):
        """Whether the relay writes entries for it (nginx then keeps its access log)."""
        return self.level == "debug" and self.path != "healthcheck"


SCENARIOS = [
    Scenario("healthcheck-ka-64", "healthcheck", 64, "debug"),
    Scenario("healthcheck-ka-256", "healthcheck", 256, "debug"),
    Scenario("healthcheck-ka-1024", "healthcheck", 1024, "debug"),
    Scenario("auth-debug", "auth", 256, "debug"),
    Scenario("auth-info-64", "auth", 64, "info"),
    Scenario("auth-info", "auth", 256, "info"),
    Scenario("auth-info-1024", "auth", 1024, "info"),
    Scenario("redirect-debug", "redirect", 256, "debug"),
    Scenario("redirect-info", "redirect", 256, "info"),
    Scenario("healthcheck-close-64", "healthcheck", 64, "info", close=True),
    Scenario("auth-close-64", "auth", 64, "info", close=True),
]


def query_escape(value):
    keep = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
    out = []
    for b in value.encode():
        out.append(chr(b) if b in keep else "+" if b == 0x20 else "%%%02X" % b)
    return "".join(out)


def cpu_busy(cores):
    """Busy, stolen and total jiffies of `cores`, from /proc/stat. Busy time counts
    interrupts (charged to the process they interrupted, as a process's own time is),
    not the time the hypervisor took away (steal)."""
    busy = steal = total = 0
    with open("/proc/stat") as f:
        for line in f:
            name = line.split(" ", 1)[0]
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cores:
                v = [int(x) for x in line.split()[1:]]
                busy += v[0] + v[1] + v[2] + v[5] + v[6]  # user, nice, system, irq, softirq
                steal += v[7]
                total += sum(v[:8])
    return busy, steal, total


def wait_quiet(cores, limit, say, threshold=0.10):
    """Waits (at most `limit` s) until `cores` are less than `threshold` busy over 0.5 s,
    so that a run does not start while other work sits on the measured CPUs."""
    start = time.monotonic()
    while True:
        b0, _, t0 = cpu_busy(cores)
        time.sleep(0.5)
        b1, _, t1 = cpu_busy(cores)
        share = (b1 - b0) / max(1, t1 - t0)
        waited = time.monotonic() - start
        if share < threshold or waited >= limit:
            if waited >= limit and share >= threshold:
                say("  (CPUs %s still %.0f%% busy with other work)" % (cores_text(cores), share * 100))
            return share


def cores_text(cores):
    return ",".join(str(c) for c in cores)


class Server(probe.Spawned):
    name = ""

    def __init__(self, workdir, cores, port, say=print):
        self.workdir = workdir
        self.cores = cores
        self.port = port
        self.say = say
        self.proc = None
        self.stdout = self.stderr = None
        self.stdout_path = None

    def claim_ports(self):
        """Makes sure the ports this server will listen on are free (moving to others,
        said loudly, where they are not); called before its command is composed."""
        self.port = ports.claim(self.port, self.say, self.name)

    def start(self, level="info", logs=False, valgrind_out=None, extra_env=None):
        self.extra_env = extra_env or {}
        self.claim_ports()
        cmd, env, stdout_path = self.command(level, logs, valgrind_out)
        self.stdout_path = stdout_path
        self.stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
        self.stderr = open(os.path.join(self.workdir, self.name + ".stderr"), "ab")
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=self.stdout,
                                     stderr=self.stderr, start_new_session=True)
        probe.wait_ready(self.port, self.proc, timeout=120 if valgrind_out else 20)
        # Another program on the port could have given the answer waited for.
        ports.check_served_by(self.port, self.pids(), self.name)
        return self.proc

    def stop(self):
        super().stop()
        for f in (self.stdout, self.stderr):
            if hasattr(f, "close"):
                f.close()
        self.stdout = self.stderr = None
        if self.stdout_path and os.path.exists(self.stdout_path):
            os.remove(self.stdout_path)
        self.stdout_path = None


class Relay(Server):
    name = "relay"

    def __init__(self, workdir, cores, port, binary, say=print):
        super().__init__(workdir, cores, port, say)
        self.binary = binary

    def env(self, level):
        env = {k: v for k, v in os.environ.items()
               if k not in ("HTTP_PORT", "LOGLEVEL", "REDIRECT_URI") and not k.lower().endswith("_proxy")}
        env.update({"HTTP_PORT": str(self.port), "LOGLEVEL": level, "REDIRECT_URI": REDIRECT_URI,
                    "TZ": "UTC"})
        env.update(getattr(self, "extra_env", None) or {})
        return env

    def direct_command(self):
        return [self.binary]

    def command(self, level, logs, valgrind_out):
        cmd = ["taskset", "-c", cores_text(self.cores)]
        if valgrind_out:
            cmd += ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + valgrind_out]
        return cmd + [self.binary], self.env(level), os.path.join(self.workdir, "relay.stdout")


class RelayWithMetrics(Relay):
    """The relay with its admin port set, so that it counts every request for its metrics."""
    name = "relay-metrics"

    def __init__(self, workdir, cores, port, binary, admin_port, say=print):
        super().__init__(workdir, cores, port, binary, say)
        self.admin_port = admin_port

    def claim_ports(self):
        super().claim_ports()
        self.admin_port = ports.claim(self.admin_port, self.say, self.name + " admin port")

    def env(self, level):
        return dict(super().env(level), ADMIN_PORT=str(self.admin_port))


class Nginx(Server):
    name = "nginx"

    def __init__(self, workdir, cores, port, authorize_url, say=print):
        super().__init__(workdir, cores, port, say)
        self.authorize_url = authorize_url
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)

    def write_conf(self, logs, single):
        with open(os.path.join(BENCH_DIR, "nginx.conf.in")) as f:
            text = f.read()
        fields = {
            "WORKERS": "1" if single else str(len(self.cores)),
            "MASTER": "off" if single else "on",
            "DIR": self.dir,
            "NOFILE": str(resource.getrlimit(resource.RLIMIT_NOFILE)[0]),
            "WORKER_CONNECTIONS": "16384",
            "ACCESS_LOG": os.path.join(self.dir, "access.log") if logs else "off",
            "PORT": str(self.port),
            "AUTH_URL": self.authorize_url,
            "REDIRECT_URI_ENCODED": query_escape(REDIRECT_URI),
        }
        for k, v in fields.items():
            text = text.replace("@%s@" % k, v)
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def direct_command(self, logs=False):
        conf = self.write_conf(logs, single=False)
        return ["nginx", "-c", conf, "-p", self.dir, "-e", os.path.join(self.dir, "nginx-error.log")]

    def command(self, level, logs, valgrind_out):
        conf = self.write_conf(logs, single=bool(valgrind_out))
        cmd = ["taskset", "-c", cores_text(self.cores)]
        if valgrind_out:
            cmd += ["valgrind", "--tool=callgrind", "--trace-children=no",
                    "--callgrind-out-file=" + valgrind_out]
        cmd += ["nginx", "-c", conf, "-p", self.dir, "-e", os.path.join(self.dir, "nginx-error.log")]
        return cmd, dict(os.environ), None

    def stop(self):
        super().stop()
        log = os.path.join(self.dir, "access.log")
        if os.path.exists(log):
            os.remove(log)


# ---------------------------------------------------------------- load runs

def wrk(wrk_cores, scenario, port, seconds):
    threads = max(1, min(len(wrk_cores), scenario.connections))
    script = os.path.join(WRK_DIR, "close.lua" if scenario.close else "report.lua")
    cmd = ["taskset", "-c", cores_text(wrk_cores), "wrk", "-t", str(threads), "-c", str(scenario.connections),
           "-d", "%ds" % seconds, "--timeout", "5s", "-s", script,
           "http://127.0.0.1:%d%s" % (port, PATHS[scenario.path])]
    env = dict(os.environ, BENCH_WRK_DIR=WRK_DIR)
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"^BENCH (.*)$", out.stdout, re.M)
    if not m:
        raise RuntimeError("wrk gave no figures: %s %s" % (out.stdout, out.stderr))
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    return r


def load_runs(servers, wrk_cores, scenarios, runs, seconds, warmup, quiet_limit, say):
    results = {}
    for sc in scenarios:
        results[sc.name] = {s.name: [] for s in servers}
        for run in range(runs):
            for srv in servers:  # A B A B ...
                busy_before = wait_quiet(set(srv.cores) | set(wrk_cores), quiet_limit, say)
                srv.start(level=sc.level, logs=sc.logs)
                try:
                    if warmup:
                        wrk(wrk_cores, sc, srv.port, warmup)
                    pids = srv.pids()
                    cpu0 = probe.cpu_seconds(pids)
                    b0, s0, t0 = cpu_busy(set(srv.cores))
                    r = wrk(wrk_cores, sc, srv.port, seconds)
                    b1, s1, t1 = cpu_busy(set(srv.cores))
                    cpu = probe.cpu_seconds(pids) - cpu0
                    ticks = os.sysconf("SC_CLK_TCK")
                    r["loadavg"] = os.getloadavg()[0]
                    r["busy_before"] = busy_before
                    # The server cores' busy time not charged to the server: other work.
                    r["foreign_share"] = max(0.0, ((b1 - b0) / ticks - cpu) / max(1e-9, (t1 - t0) / ticks))
                    r["steal_share"] = (s1 - s0) / max(1, t1 - t0)
                    r["cpu_us_per_request"] = cpu * 1e6 / max(1, r["requests"])
                finally:
                    srv.stop()
                results[sc.name][srv.name].append(r)
                say("  %-22s run %d %-5s %9.0f req/s  p99 %6.2f ms  errors %d  CPU %.1f µs/req  "
                    "server CPUs: other work %.0f%%, stolen %.0f%%" % (
                        sc.name, run + 1, srv.name, r["rps"], r["p99_us"] / 1000, r["errors"],
                        r["cpu_us_per_request"], r["foreign_share"] * 100, r["steal_share"] * 100))
    return results


# ---------------------------------------------------------------- other figures

def check_replies(servers, say):
    """The status, Location and Content-Type of each route from each server, side by side."""
    rows = {}
    for srv in servers:
        srv.start(level="debug")
        try:
            for key, path in PATHS.items():
                if key == "token":  # the reference server has no token route
                    continue
                st, headers, _ = probe.get(srv.port, path)
                rows.setdefault(key, {})[srv.name] = {
                    "status": st, "location": headers.get("location", ""),
                    "content_type": headers.get("content-type", "")}
        finally:
            srv.stop()
    for key, by in rows.items():
        vals = list(by.values())
        same = all(v["status"] == vals[0]["status"] and v["location"] == vals[0]["location"] for v in vals)
        if not same:
            say("  WARNING: %s differs between servers: %s" % (key, json.dumps(by)))
    return rows


def memory(servers, connections, say):
    out = {}
    for srv in servers:
        srv.start(level="info")
        try:
            time.sleep(0.3)
            after_start = probe.status(srv.pids())
            probe.run_requests(srv.port, "/healthcheck", 2000, 16)
            time.sleep(0.3)
            idle = probe.measure_idle(srv.port, srv.proc.pid, connections)
        finally:
            srv.stop()
        idle["after_start"] = after_start
        out[srv.name] = idle
        say("  %-5s RSS after start %d KiB; %d KiB before and %d KiB with %d idle connections "
            "(%.2f KiB each); threads %d in %d process(es)" % (
                srv.name, after_start["rss_kib"], idle["before"]["rss_kib"], idle["after"]["rss_kib"],
                connections, idle["kib_per_connection"], idle["after"]["threads"], idle["after"]["processes"]))
    return out


def startup(servers, count, quiet_limit, say):
    """Exec to first answer, measured alone: each server's `count` starts wait until no
    socket in TIME_WAIT is left on its port, and the sockets still there when the
    measurement starts are reported with the figure; then, as a load run does, for the
    server's CPUs and the client's to be quiet."""
    out = {}
    for srv in servers:
        srv.claim_ports()
        before, left, waited = ports.wait_time_wait_gone({srv.port}, say)
        busy = wait_quiet(set(srv.cores) | os.sched_getaffinity(0), quiet_limit, say)
        if isinstance(srv, Relay):
            cmd, env = srv.direct_command(), srv.env("debug")
        else:
            cmd, env = srv.direct_command(), dict(os.environ)
        check = lambda pid, srv=srv: ports.check_served_by(srv.port, probe.process_tree(pid), srv.name)
        times = probe.measure_startup(cmd, env, srv.port, set(srv.cores), count, check=check,
                                      check_free=lambda srv=srv: ports.bind_error(srv.port))
        out[srv.name] = {"ms": times, "time_wait_found": before, "time_wait_at_start": left,
                         "waited_s": waited, "busy_before": busy}
        say("  %-5s exec to first answer: median %.2f ms (min %.2f, max %.2f); %d sockets in TIME_WAIT "
            "on its port at the start (%d before waiting %.0f s)" % (
                srv.name, statistics.median(times), min(times), max(times), left, before, waited))
    return out


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + path)


def save_profile(dump, path):
    """The functions that cost the most instructions, exclusive, for reading next to the figure."""
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--inclusive=no", "--threshold=100", dump],
                         capture_output=True, text=True, timeout=120)
    with open(path, "w") as f:
        f.write("\n".join(out.stdout.splitlines()[:80]) + "\n")


def instructions(servers, workdir, warm, count, say):
    """User-space instructions per request under callgrind: counters zeroed after `warm`
    requests, dumped after `count` more, over 16 keep-alive connections."""
    cases = [("healthcheck", "info"), ("auth", "info"), ("redirect", "info"), ("auth", "debug")]
    out = {}
    for srv in servers:
        out[srv.name] = {}
        for level in ("info", "debug"):
            base = os.path.join(workdir, "callgrind.%s.%s" % (srv.name, level))
            srv.start(level=level, logs=(level == "debug"), valgrind_out=base + ".%p")
            try:
                pid = srv.proc.pid
                for path, lv in cases:
                    if lv != level:
                        continue
                    probe.run_requests(srv.port, PATHS[path], warm, 16)
                    subprocess.run(["callgrind_control", "-z", str(pid)], check=True, capture_output=True,
                                   timeout=60)
                    before = set(glob.glob(base + ".%d*" % pid))
                    probe.run_requests(srv.port, PATHS[path], count, 16)
                    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True,
                                   timeout=60)
                    new = sorted(set(glob.glob(base + ".%d*" % pid)) - before)
                    if not new:
                        raise RuntimeError("callgrind wrote no dump for %s" % srv.name)
                    per = callgrind_total(new[-1]) / count
                    out[srv.name]["%s-%s" % (path, level)] = per
                    save_profile(new[-1], os.path.join(workdir, "profile-%s-%s-%s.txt" % (srv.name, path, level)))
                    say("  %-5s %-18s %8.0f instructions per request" % (srv.name, path + " at " + level, per))
            finally:
                srv.stop()
    return out


def micro(binary, core, quick, say):
    if not binary or not os.path.exists(binary):
        return None
    cmd = ["taskset", "-c", str(core), binary, "--benchmark_min_time=%s" % ("0.05" if quick else "0.3")]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    say(out.stdout)
    return out.stdout


def token_figures(relay, workdir, wrk_cores, seconds, say, quick=False):
    """/token in query mode against nginx as the upstream (TLS, HTTP/2, a fixed token
    record), at 64, 256 and 1,024 callers, with a cold start, instructions and system calls
    per exchange: see bench/token_upstream.py. nginx takes two of the CPUs beside the
    relay's, wrk the rest."""
    import token_upstream
    others = sorted((set(wrk_cores) | set(os.sched_getaffinity(0))) - set(relay.cores))
    return token_upstream.figures(
        relay, workdir, relay.cores, others, wrk,
        lambda callers: Scenario("token-query-%d" % callers, "token", callers, "info"),
        PATHS["token"], TOKEN_REPLY, seconds, quick, say)


# ---------------------------------------------------------------- report

def startup_times(st):
    """The start-up times of one server, from results of this harness or of an older one
    (a bare list)."""
    return st.get("ms") or [] if isinstance(st, dict) else st or []


def med(rs, key):
    vals = [r[key] for r in rs]
    return statistics.median(vals), min(vals), max(vals)


def ratio(a, b):
    return a / b if b else float("nan")


def fmt_k(v):
    return "%.1fk" % (v / 1000)


def report(res, args):
    L = []
    add = L.append
    for p in res["passes"]:
        add("## Servers on %d cores (CPUs %s), wrk on CPUs %s" % (len(p["server_cores"]),
            cores_text(p["server_cores"]), cores_text(p["wrk_cores"])))
        add("")
        rep = p.get("replies") or {}
        if rep:
            diff = [k for k, by in rep.items()
                    if len({(v["status"], v["location"]) for v in by.values()}) > 1]
            add("Replies (status and Location) of %s: %s." % (
                ", ".join(rep), "the same from both servers" if not diff and len(next(iter(rep.values()))) > 1
                else "differ for " + ", ".join(diff) if diff else "nginx alone"))
            add("")
        loads = [r["loadavg"] for by in p["load"].values() for rs in by.values() for r in rs]
        add("%d run(s) of %d s per server and scenario, alternating relay and nginx; "
            "median (min-max)." % (args.runs, args.duration))
        if loads:
            runs_ = [r for by in p["load"].values() for rs in by.values() for r in rs]
            foreign = [r.get("foreign_share", 0) for r in runs_]
            steal = [r.get("steal_share", 0) for r in runs_]
            add("Machine load average (1 min) at the end of the runs: %.1f to %.1f on %d CPUs "
                "(the benchmark itself accounts for about %d). On the server CPUs, busy time not "
                "charged to the server (other work): median %.0f%%, at most %.0f%%; time taken by "
                "the hypervisor (steal): median %.0f%%, at most %.0f%%." % (
                    min(loads), max(loads), len(res["cpus"]), len(p["server_cores"]) + len(p["wrk_cores"]),
                    100 * statistics.median(foreign), 100 * max(foreign),
                    100 * statistics.median(steal), 100 * max(steal)))
        add("")
        if p["load"]:
            add("| scenario | conns | relay req/s | nginx req/s | ratio | relay CPU µs/req | nginx CPU µs/req "
                "| CPU ratio | relay p99 ms | nginx p99 ms | p99 ratio | errors relay/nginx "
                "| other work % relay/nginx | steal % relay/nginx |")
            add("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
            for sc in SCENARIOS:
                by = p["load"].get(sc.name)
                if not by:
                    continue
                rel, ngx = by.get("relay", []), by.get("nginx", [])
                noisy = any(rs and (max(r["rps"] for r in rs) - min(r["rps"] for r in rs)) >
                            0.25 * med(rs, "rps")[0] for rs in (rel, ngx))
                cells = [sc.name + (" (noisy)" if noisy else ""), str(sc.connections)]
                for rs in (rel, ngx):
                    if rs:
                        m, lo, hi = med(rs, "rps")
                        cells.append("%s (%s-%s)" % (fmt_k(m), fmt_k(lo), fmt_k(hi)))
                    else:
                        cells.append("-")
                cells.append("%.2f" % ratio(med(rel, "rps")[0], med(ngx, "rps")[0]) if rel and ngx else "-")
                for rs in (rel, ngx):
                    cells.append("%.2f" % med(rs, "cpu_us_per_request")[0] if rs else "-")
                cells.append("%.2f" % ratio(med(rel, "cpu_us_per_request")[0], med(ngx, "cpu_us_per_request")[0])
                             if rel and ngx else "-")
                for rs in (rel, ngx):
                    cells.append("%.2f" % (med(rs, "p99_us")[0] / 1000) if rs else "-")
                cells.append("%.2f" % ratio(med(rel, "p99_us")[0], med(ngx, "p99_us")[0]) if rel and ngx else "-")
                cells.append("%s/%s" % (sum(r["errors"] for r in rel), sum(r["errors"] for r in ngx)))
                for key in ("foreign_share", "steal_share"):
                    cells.append("/".join("%.0f" % (100 * statistics.median(r.get(key, 0) for r in rs))
                                          if rs else "-" for rs in (rel, ngx)))
                add("| " + " | ".join(cells) + " |")
            add("")
            add("(noisy): the runs of one server spread by more than a quarter of their median; the CPU "
                "time per request is the steadier figure on a shared machine.")
            add("")
        metrics_table(p, L)
        if p.get("memory"):
            add("| memory | RSS after start KiB (anonymous + file) | RSS before KiB | RSS with %d idle KiB "
                "| KiB per connection | threads (processes) |" % args.connections)
            add("|---|---|---|---|---|---|")
            for name, m in p["memory"].items():
                s0 = m["after_start"]
                add("| %s | %d (%d + %d) | %d | %d | %.2f | %d (%d) |" % (
                    name, s0["rss_kib"], s0.get("rss_anon_kib", 0), s0.get("rss_file_kib", 0),
                    m["before"]["rss_kib"], m["after"]["rss_kib"],
                    m["kib_per_connection"], m["after"]["threads"], m["after"]["processes"]))
            add("")
        if p.get("startup"):
            add("| start-up | exec to first /healthcheck answer, median ms (min-max) of %d "
                "| sockets in TIME_WAIT on its port: found, at the start (waited s) "
                "| CPUs busy with other work at the start |" % args.startups)
            add("|---|---|---|---|")
            for name, st in p["startup"].items():
                t = startup_times(st)
                tw = ("%d, %d (%.0f)" % (st["time_wait_found"], st["time_wait_at_start"], st["waited_s"])
                      if isinstance(st, dict) else "not counted")
                busy = "%.0f%%" % (100 * st["busy_before"]) if isinstance(st, dict) and "busy_before" in st else "-"
                add("| %s | %.2f (%.2f-%.2f) | %s | %s |" % (name, statistics.median(t), min(t), max(t), tw, busy))
            add("")
        if p.get("instructions"):
            names = [n for n in ("relay", "relay-metrics", "nginx") if n in p["instructions"]]
            add("| instructions per request (callgrind, user space) | %s |" % " | ".join(names))
            add("|---|" + "---|" * len(names))
            keys = list(next(iter(p["instructions"].values())).keys())
            for k in keys:
                add("| %s | %s |" % (k, " | ".join("%.0f" % p["instructions"][n][k] if k in p["instructions"].get(n, {})
                                                   else "-" for n in names)))
            add("")
        add(goals(p, args))
        add("")
        for kind, text in (p.get("failures") or {}).items():
            add("- %s failed: %s" % (kind, text))
        if p.get("failures"):
            add("")
    if res.get("micro"):
        add("## Micro benchmarks")
        add("")
        add("```")
        add(res["micro"].rstrip())
        add("```")
    return "\n".join(L)


def metrics_table(p, L):
    """The relay with its admin port set (counting every request) against the relay without."""
    rows = [(sc, p["load"][sc.name]) for sc in SCENARIOS
            if p["load"].get(sc.name, {}).get("relay-metrics") and p["load"][sc.name].get("relay")]
    if not rows:
        return
    L.append("| scenario (metrics cost) | relay req/s | relay with ADMIN_PORT req/s | ratio "
             "| relay CPU µs/req | with ADMIN_PORT CPU µs/req | CPU ratio |")
    L.append("|---|---|---|---|---|---|---|")
    for sc, by in rows:
        rel, met = by["relay"], by["relay-metrics"]
        cells = [sc.name]
        for rs in (rel, met):
            m, lo, hi = med(rs, "rps")
            cells.append("%s (%s-%s)" % (fmt_k(m), fmt_k(lo), fmt_k(hi)))
        cells.append("%.3f" % ratio(med(met, "rps")[0], med(rel, "rps")[0]))
        for rs in (rel, met):
            cells.append("%.2f" % med(rs, "cpu_us_per_request")[0])
        cells.append("%.3f" % ratio(med(met, "cpu_us_per_request")[0], med(rel, "cpu_us_per_request")[0]))
        L.append("| " + " | ".join(cells) + " |")
    L.append("")


def goals(p, args):
    """The goals table: each figure for the relay and nginx from this pass, their ratio
    and a verdict. A figure this pass did not measure shows "not measured"."""
    rows = []

    def verdict(misses):
        return "met" if not misses else "NOT met (%s)" % ", ".join(misses)

    def load_row(label, scen, rate_target, cpu_target=None):
        by = p.get("load", {}).get(scen, {})
        rel, ngx = by.get("relay"), by.get("nginx")
        show = lambda rs: "-" if not rs else "%s req/s, %.2f µs" % (
            fmt_k(med(rs, "rps")[0]), med(rs, "cpu_us_per_request")[0])
        goal = "≥ %.1f× rate" % rate_target + (", ≤ %.1f× CPU" % cpu_target if cpu_target else "")
        if not rel or not ngx:
            rows.append((label, show(rel), show(ngx), "-", goal, "not measured"))
            return
        rate = ratio(med(rel, "rps")[0], med(ngx, "rps")[0])
        cpu = ratio(med(rel, "cpu_us_per_request")[0], med(ngx, "cpu_us_per_request")[0])
        misses = (["rate"] if not rate >= rate_target else []) + (
            ["CPU"] if cpu_target and not cpu <= cpu_target else [])
        rows.append((label, show(rel), show(ngx), "%.2f× rate, %.2f× CPU" % (rate, cpu), goal, verdict(misses)))

    def value_row(label, rel, ngx, goal, ok, note=""):
        """`rel` and `ngx` as shown; `ok` None when the relay's figure is missing."""
        rows.append((label, rel if rel is not None else "-", ngx if ngx is not None else "-", "-", goal,
                     "not measured" if ok is None else verdict([] if ok else ["over"]) + note))

    for conns in (64, 256, 1024):
        load_row("/healthcheck keep-alive, %d conns" % conns, "healthcheck-ka-%d" % conns, 1.1, 0.9)
    for conns, scen in ((64, "auth-info-64"), (256, "auth-info"), (1024, "auth-info-1024")):
        load_row("/auth keep-alive at info, %d conns" % conns, scen, 1.1, 0.9)
    load_row("/healthcheck new connection per request", "healthcheck-close-64", 1.1, 0.9)
    load_row("/auth new connection per request", "auth-close-64", 1.1, 0.9)
    load_row("/auth at debug, both logs to files", "auth-debug", 0.8)

    ins = p.get("instructions") or {}
    for key, label, target in (("healthcheck-info", "instructions per /healthcheck", 5000),
                               ("auth-info", "instructions per /auth at info", 11000)):
        rel, ngx = ins.get("relay", {}).get(key), ins.get("nginx", {}).get(key)
        value_row(label, None if rel is None else "{:,.0f}".format(rel), None if ngx is None else "{:,.0f}".format(ngx),
                  "≤ {:,}".format(target), None if rel is None else rel <= target)

    st = p.get("startup") or {}
    rel, ngx = startup_times(st.get("relay")), startup_times(st.get("nginx"))
    left = st.get("relay", {}).get("time_wait_at_start") if isinstance(st.get("relay"), dict) else None
    note = "" if left == 0 else "; not alone: %s sockets in TIME_WAIT at the start" % (
        "uncounted" if left is None else left)
    shown = lambda t: "%.2f ms" % statistics.median(t) if t else None
    value_row("exec to first answer, measured alone (median of %d)" % args.startups, shown(rel), shown(ngx),
              "≤ 2 ms", None if not rel else statistics.median(rel) <= 2, note if rel else "")

    mem = p.get("memory") or {}
    kib = lambda m: None if not m else "%.2f KiB" % m["kib_per_connection"]
    value_row("memory per idle keep-alive connection", kib(mem.get("relay")), kib(mem.get("nginx")), "≤ 0.55 KiB",
              None if not mem.get("relay") else mem["relay"]["kib_per_connection"] <= 0.55)

    rows.extend(token_goal_rows(p.get("token")))
    out = ["| goal (servers on %d cores) | relay | nginx | relay / nginx | target | verdict |" % len(p["server_cores"]),
           "|---|---|---|---|---|---|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def token_goal_rows(tok):
    """The /token rows of the goals table, from the nginx-upstream figures
    (token_upstream.report_rows), with the ratio column of the other rows left empty."""
    if not isinstance(tok, dict) or not tok.get("rows"):
        return [("/token against an nginx upstream", "-", "-", "-", "see the /token goals", "not measured")]
    import token_upstream
    return [(label, rel, ngx, "-", target, verdict)
            for label, rel, ngx, target, verdict in token_upstream.report_rows(tok)]


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--relay", help="the oauth-relay binary (absent: nginx alone)")
    ap.add_argument("--micro", help="the micro-benchmark binary")
    ap.add_argument("--out", required=True, help="folder for results.json, report.md and server files")
    ap.add_argument("--cores", default="2", help="comma-separated server core counts, e.g. 2,4")
    ap.add_argument("--quick", action="store_true", help="1 run of 3 s, fewer requests under valgrind")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--duration", type=int, help="seconds per run")
    ap.add_argument("--only", help="comma-separated scenario names or figure kinds to run "
                    "(load, replies, memory, startup, instructions, token, micro)")
    ap.add_argument("--quiet-wait", type=float, default=5.0,
                    help="seconds a run may wait for its CPUs to be free of other work")
    ap.add_argument("--connections", type=int, default=10000, help="idle connections of the memory figure")
    ap.add_argument("--metrics", action="store_true",
                    help="also run the relay with ADMIN_PORT set, which counts every request for its metrics")
    ap.add_argument("--authorize-url", default="https://mon-compte-particulier.enedis.fr"
                    "/dataconnect/v1/oauth2/authorize")
    args = ap.parse_args()
    args.out = os.path.abspath(args.out)
    args.runs = args.runs or (1 if args.quick else 3)
    args.duration = args.duration or (3 if args.quick else 10)
    args.warmup = 1
    args.startups = 10
    warm, counted = (300, 2000) if args.quick else (2000, 10000)

    # TERM and INT (also when started in the background, where INT is ignored) end the
    # harness through its clean-up, which stops the servers it started.
    def interrupted(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    only = set(args.only.split(",")) if args.only else None
    scen_names = {s.name for s in SCENARIOS}

    def wanted(kind):
        return only is None or kind in only or (kind == "load" and only & scen_names)

    scenarios = [s for s in SCENARIOS if only is None or "load" in only or s.name in only]

    os.makedirs(args.out, exist_ok=True)
    log = open(os.path.join(args.out, "progress.log"), "a")

    def say(text):
        print(text, flush=True)
        log.write(text + "\n")
        log.flush()

    allowed = sorted(os.sched_getaffinity(0))
    bench_ports = [ports.free_port() for _ in range(4)]
    res = {"started": datetime.datetime.now().isoformat(timespec="seconds"), "cpus": allowed,
           "args": vars(args), "passes": []}
    say("oauth-relay benchmarks, %s; %d CPUs available" % (res["started"], len(allowed)))
    for n in [int(c) for c in args.cores.split(",")]:
        if n + 1 > len(allowed):
            say("skipping %d server cores: only %d CPUs" % (n, len(allowed)))
            continue
        # From the top of the list down: the low CPUs take the machine's housekeeping
        # and are the ones other pinned work tends to use.
        server_cores = allowed[-n:]
        rest = allowed[:-n]
        wrk_cores = rest[-max(1, min(2 * n, len(rest) - 1)):]
        own = [c for c in rest if c not in wrk_cores] or wrk_cores
        os.sched_setaffinity(0, own)
        workdir = os.path.join(args.out, "cores-%d" % n)
        os.makedirs(workdir, exist_ok=True)
        servers = []
        if args.relay:
            servers.append(Relay(workdir, server_cores, bench_ports[0], os.path.abspath(args.relay), say))
            if args.metrics:
                servers.append(RelayWithMetrics(workdir, server_cores, bench_ports[2], os.path.abspath(args.relay),
                                                bench_ports[3], say))
        servers.append(Nginx(workdir, server_cores, bench_ports[1], args.authorize_url, say))
        p = {"server_cores": server_cores, "wrk_cores": wrk_cores, "load": {}}
        if not args.relay:
            say("no relay binary: nginx alone")
        res["passes"].append(p)
        say("== servers on CPUs %s, wrk on CPUs %s" % (cores_text(server_cores), cores_text(wrk_cores)))
        steps = [
            # Start-up first: every closed connection lingers in TIME_WAIT on its port for a
            # minute and slows new connect() calls to it, and each later step closes some
            # (the replies' and every readiness check's, 10,000 of memory's, hundreds of
            # thousands of the load runs'). It still waits for any that are there (a second
            # pass meets the first one's).
            ("startup", "start-up", lambda: startup(servers, args.startups, args.quiet_wait, say)),
            ("replies", "replies", lambda: check_replies(servers, say)),
            ("memory", "memory", lambda: (ports.wait_time_wait_gone({s.port for s in servers}, say, below=2000),
                                          memory(servers, args.connections, say))[1]),
            ("load", "load", lambda: load_runs(servers, wrk_cores, scenarios, args.runs, args.duration,
                                               args.warmup, args.quiet_wait, say) if scenarios else {}),
            ("instructions", "instructions per request", lambda: instructions(servers, workdir, warm, counted, say)),
            ("token", "/token", lambda: token_figures(servers[0], workdir, wrk_cores, args.duration, say, args.quick)
             if args.relay else None),
        ]
        for kind, title, step in steps:
            if not wanted(kind):
                continue
            say("- " + title)
            try:
                p[kind] = step()
            except Exception as e:  # a figure that fails is reported; the others stand
                say("  FAILED: %r" % e)
                p.setdefault("failures", {})[kind] = repr(e)
            finally:
                for s in servers:
                    s.stop()
    if wanted("micro") and args.micro:
        say("- micro benchmarks")
        res["micro"] = micro(args.micro, allowed[0], args.quick, say)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(res, f, indent=1)
    text = report(res, args)
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(text + "\n")
    print()
    print(text)
    return 0



if __name__ == "__main__":
    sys.exit(main())

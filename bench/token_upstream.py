"""/token against nginx as the upstream: TLS with HTTP/2, a fixed JSON token record.

The relay's upstream host is fixed in its binary, so the relay runs in a mount namespace
of its own (`unshare --mount`) where a private /etc/hosts maps that host to 127.0.0.1,
and nginx listens on 127.0.0.1:443 with a certificate of a test CA made here, which the
relay trusts through SSL_CERT_FILE. The machine's resolver never sees the host.

Rows at 64, 256 and 1,024 callers (wrk, /token in query mode): exchanges per second,
relay CPU per exchange beside nginx's CPU per request, the upstream connections the relay
holds, p50 and p99, RSS; a cold start under 1,024 callers; instructions per exchange under
callgrind with their split by library; system calls per exchange by thread (strace).
"""

import collections
import json
import os
import re
import resource
import subprocess
import threading
import time
import urllib.request

import ports
import probe

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
TOKEN_PATH = "/v1/oauth2/token"
CALLERS = (64, 256, 1024)


def token_host(binary):
    """The upstream host compiled into the relay, read from its kTokenURL string."""
    with open(binary, "rb") as f:
        data = f.read()
    m = re.search(rb"https://([A-Za-z0-9.-]+)" + re.escape(TOKEN_PATH.encode()), data)
    if not m:
        raise RuntimeError("no token URL found in " + binary)
    return m.group(1).decode()


def make_certificates(folder, host):
    """A test CA and a server certificate for `host` signed by it; returns the CA file."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=60)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=oauth-relay bench CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % host)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca, key, pem


class Upstream(probe.Spawned):
    """nginx on 127.0.0.1:443 with its status page on a free port."""

    def __init__(self, workdir, cores, host, reply):
        self.dir = os.path.join(workdir, "token-nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.cores = cores
        self.host = host
        self.reply = reply
        self.status_port = ports.free_port()
        self.proc = None

    def start(self):
        if ports.bind_error(443) is not None:
            raise RuntimeError("127.0.0.1:443 is in use: the upstream cannot listen there")
        ca, key, pem = make_certificates(self.dir, self.host)
        self.ca = ca
        os.replace(key, os.path.join(self.dir, "server.key"))
        os.replace(pem, os.path.join(self.dir, "server.pem"))
        with open(os.path.join(BENCH_DIR, "token_upstream.nginx.conf.in")) as f:
            text = f.read()
        affinity = " ".join("".join("1" if c == core else "0" for c in range(max(self.cores), -1, -1))
                            for core in self.cores)
        fields = {
            "WORKERS": str(len(self.cores)), "AFFINITY": affinity, "DIR": self.dir,
            "NOFILE": str(resource.getrlimit(resource.RLIMIT_NOFILE)[0]), "HOST": self.host,
            "TOKEN_PATH": TOKEN_PATH, "TOKEN_JSON": json.dumps(self.reply), "STATUS_PORT": str(self.status_port),
        }
        for k, v in fields.items():
            text = text.replace("@%s@" % k, v)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(text)
        cmd = ["taskset", "-c", ",".join(map(str, self.cores)), "nginx", "-c", conf, "-p", self.dir,
               "-e", os.path.join(self.dir, "nginx-error.log")]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "nginx.stderr"), "ab"),
                                     start_new_session=True)
        probe.wait_ready(self.status_port, self.proc, timeout=20)

    def status(self):
        """(connections accepted, requests handled) so far."""
        with urllib.request.urlopen("http://127.0.0.1:%d/status" % self.status_port, timeout=5) as r:
            text = r.read().decode()
        accepts, handled, requests = (int(x) for x in text.splitlines()[2].split())
        return accepts, requests


class MappedRelay(probe.Spawned):
    """The relay in its own mount namespace, where /etc/hosts maps the token host to
    127.0.0.1; `wrapper` (valgrind, ...) runs in front of the binary."""

    def __init__(self, relay, host, ca, workdir):
        self.relay = relay
        self.port = relay.port
        self.cores = relay.cores
        self.ca = ca
        self.hosts = os.path.join(workdir, "token-hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % host)
        self.proc = None

    def start(self, wrapper=(), ready_timeout=20):
        env = self.relay.env("info")
        env["SSL_CERT_FILE"] = self.ca
        inner = " ".join(["exec", "taskset", "-c", ",".join(map(str, self.cores))] + list(wrapper)
                         + [self.relay.binary])
        cmd = ["unshare", "--mount", "sh", "-c", "mount --bind %s /etc/hosts && %s" % (self.hosts, inner)]
        folder = os.path.dirname(self.hosts)
        self.stdout = open(os.path.join(folder, "token-relay.stdout"), "wb")
        self.stderr = open(os.path.join(folder, "token-relay.stderr"), "ab")
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=self.stdout,
                                     stderr=self.stderr, start_new_session=True)
        probe.wait_ready(self.port, self.proc, timeout=ready_timeout)

    def relay_pid(self):
        """The relay's own pid: unshare forks nothing without --fork, and sh execs."""
        return self.proc.pid

    def stop(self):
        super().stop()
        for name in ("stdout", "stderr"):
            if getattr(self, name, None):
                getattr(self, name).close()
                setattr(self, name, None)


def upstream_connections(pid):
    """Established TCP sockets of `pid` whose peer is port 443."""
    inodes = {str(i) for i in ports.socket_inodes([pid])}
    if not inodes:
        return set()
    found = set()
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    v = line.split()
                    if v[3] == "01" and v[2].endswith(":01BB") and v[9] in inodes:
                        found.add(v[9])
        except OSError:
            pass
    return found


class Sampler:
    """Samples the relay's upstream connections every 0.2 s while a run goes on."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.seen = set()
        self.stop_ = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        while not self.stop_.wait(0.2):
            c = upstream_connections(self.pid)
            self.peak = max(self.peak, len(c))
            self.seen |= c

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *a):
        self.stop_.set()
        self.thread.join()


def callgrind_by_object(path):
    """Exclusive instructions per object file of a callgrind dump (its cost lines, less
    the inclusive cost lines that follow each calls= line)."""
    totals = collections.Counter()
    names = {}
    ob = "?"
    skip = False
    with open(path) as f:
        for line in f:
            if skip:
                skip = False
                continue
            if line.startswith("ob="):
                m = re.match(r"ob=\((\d+)\)(?: (.*))?", line.strip())
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    ob = names.get(m.group(1), "?")
                else:
                    ob = line[3:].strip()
            elif line.startswith("cob="):
                m = re.match(r"cob=\((\d+)\) (.*)", line.strip())
                if m:
                    names[m.group(1)] = m.group(2)
            elif line.startswith("calls="):
                skip = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) >= 2:
                    totals[ob] += int(parts[1])
    out = collections.Counter()
    for ob, n in totals.items():
        base = os.path.basename(ob)
        out[re.sub(r"\.so[.0-9]*$", "", base) if ".so" in base else "relay" if "oauth-relay" in base else base] += n
    return out


def measure_row(relay, upstream, wrk, scenario, seconds, say):
    pid = relay.relay_pid()
    wrk(scenario, relay.port, 1)  # warm: connections open, libcurl loaded
    cpu0, ncpu0 = probe.cpu_seconds([pid]), probe.cpu_seconds(upstream.pids())
    acc0, req0 = upstream.status()
    with Sampler(pid) as s:
        r = wrk(scenario, relay.port, seconds)
    cpu, ncpu = probe.cpu_seconds([pid]) - cpu0, probe.cpu_seconds(upstream.pids()) - ncpu0
    acc1, req1 = upstream.status()
    n = max(1, r["requests"])
    upstream_requests = req1 - req0 - 1  # less the status request itself
    row = {
        "callers": scenario.connections, "exchanges_per_second": r["rps"], "errors": r["errors"],
        "requests": r["requests"], "upstream_requests": upstream_requests,
        "relay_cpu_us": cpu * 1e6 / n, "nginx_cpu_us": ncpu * 1e6 / max(1, upstream_requests),
        "relay_cores_busy": cpu / (r["duration_us"] / 1e6), "nginx_cores_busy": ncpu / (r["duration_us"] / 1e6),
        "upstream_connections_peak": s.peak, "upstream_connections_opened": acc1 - acc0 - 1,
        "p50_us": r["p50_us"], "p99_us": r["p99_us"], "rss_kib": probe.status([pid])["rss_kib"],
    }
    row["cpu_ratio"] = row["relay_cpu_us"] / row["nginx_cpu_us"] if row["nginx_cpu_us"] else float("nan")
    say("  /token %4d callers: %6.0f exchanges/s (errors %d), relay %.1f µs CPU (%.2f cores) vs nginx %.1f µs "
        "(%.2f cores) per exchange: %.2fx; %d upstream connections (opened %d); p50 %.1f ms p99 %.1f ms; "
        "RSS %d KiB" % (row["callers"], row["exchanges_per_second"], row["errors"], row["relay_cpu_us"],
                        row["relay_cores_busy"], row["nginx_cpu_us"], row["nginx_cores_busy"], row["cpu_ratio"],
                        row["upstream_connections_peak"], row["upstream_connections_opened"],
                        row["p50_us"] / 1000, row["p99_us"] / 1000, row["rss_kib"]))
    return row


def cold_start(relay, upstream, wrk, scenario, seconds, say):
    """A relay that has made no exchange yet meets `scenario.connections` callers at once."""
    relay.start()
    try:
        pid = relay.relay_pid()
        acc0, _ = upstream.status()
        with Sampler(pid) as s:
            r = wrk(scenario, relay.port, seconds)
        acc1, _ = upstream.status()
        out = {"callers": scenario.connections, "connections_opened": acc1 - acc0 - 1,
               "upstream_connections_peak": s.peak, "exchanges_per_second": r["rps"], "errors": r["errors"],
               "p50_us": r["p50_us"], "p99_us": r["p99_us"], "rss_kib": probe.status([pid])["rss_kib"]}
    finally:
        relay.stop()
    say("  /token cold start, %d callers: %d upstream connections opened (peak %d held), p50 %.1f ms, "
        "p99 %.1f ms, %.0f exchanges/s, errors %d, RSS %d KiB" % (
            out["callers"], out["connections_opened"], out["upstream_connections_peak"], out["p50_us"] / 1000,
            out["p99_us"] / 1000, out["exchanges_per_second"], out["errors"], out["rss_kib"]))
    return out


def instructions(relay, token_path, workdir, warm, count, say):
    """User-space instructions per exchange under callgrind, 16 callers, and their split
    by library."""
    base = os.path.join(workdir, "callgrind.token")
    relay.start(wrapper=["valgrind", "--tool=callgrind", "--callgrind-out-file=%s.%%p" % base], ready_timeout=120)
    try:
        pid = relay.relay_pid()
        probe.run_requests(relay.port, token_path, warm, 16)
        subprocess.run(["callgrind_control", "-z", str(pid)], check=True, capture_output=True, timeout=60)
        before = set(os.listdir(workdir))
        ok = probe.run_requests(relay.port, token_path, count, 16)
        subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True, timeout=60)
        new = sorted(os.path.join(workdir, n) for n in set(os.listdir(workdir)) - before
                     if n.startswith("callgrind.token"))
        if not new or ok != count:
            raise RuntimeError("callgrind: %d dumps, %d of %d exchanges answered 200" % (len(new), ok, count))
        per = collections.Counter()
        for dump in new:  # one per thread when callgrind separates them
            per.update(callgrind_by_object(dump))
    finally:
        relay.stop()
    total = sum(per.values())
    split = {k: v / count for k, v in per.most_common()}
    say("  /token under callgrind: %.0f instructions per exchange: %s" % (total / count, ", ".join(
        "%s %.0f%%" % (k, 100 * v / total) for k, v in per.most_common(8))))
    return {"per_exchange": total / count, "by_object": split}


def syscalls(relay, token_path, workdir, count, say):
    """System calls per exchange by thread name, from strace over `count` exchanges."""
    relay.start()
    out_path = os.path.join(workdir, "token-strace.txt")
    try:
        pid = relay.relay_pid()
        probe.run_requests(relay.port, token_path, 200, 16)
        names = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names[tid] = f.read().strip()
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", out_path, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        ok = probe.run_requests(relay.port, token_path, count, 16)
        time.sleep(0.3)
        tracer.terminate()
        tracer.wait(timeout=30)
        for tid in os.listdir("/proc/%d/task" % pid):
            if tid not in names:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    names[tid] = f.read().strip()
    finally:
        relay.stop()
    by_thread = collections.Counter()
    by_call = collections.Counter()
    with open(out_path) as f:
        for line in f:
            m = re.match(r"(\d+)\s+([a-z0-9_]+)\(", line)
            if m:
                by_thread[names.get(m.group(1), "?") + " " + m.group(1)] += 1
                by_call[m.group(2)] += 1
    total = sum(by_thread.values())
    out = {"per_exchange": total / max(1, ok), "by_thread": {k: v / max(1, ok) for k, v in by_thread.items()},
           "by_call": {k: v / max(1, ok) for k, v in by_call.most_common(12)}}
    say("  /token system calls per exchange: %.1f (%s); %s" % (
        out["per_exchange"], ", ".join("%s %.1f" % kv for kv in sorted(out["by_thread"].items())),
        ", ".join("%s %.1f" % kv for kv in out["by_call"].items())))
    return out


def figures(relay, workdir, relay_cores, other_cores, wrk_run, scenario_of, token_path, reply, seconds,
            quick, say):
    """Every /token figure. `other_cores` are split into nginx's two and wrk's."""
    if len(other_cores) < 3:
        raise RuntimeError("the /token figures need 3 CPUs beside the relay's, %d given" % len(other_cores))
    nginx_cores = other_cores[-2:]
    wrk_cores = other_cores[:-2]
    say("  /token: relay on CPUs %s, nginx on CPUs %s, wrk on CPUs %s" % (
        ",".join(map(str, relay_cores)), ",".join(map(str, nginx_cores)), ",".join(map(str, wrk_cores))))
    host = token_host(relay.binary)
    upstream = Upstream(workdir, nginx_cores, host, reply)
    wrk = lambda sc, port, secs: wrk_run(wrk_cores, sc, port, secs)
    out = {"nginx_cores": nginx_cores, "wrk_cores": wrk_cores, "rows": []}
    try:
        upstream.start()
        mapped = MappedRelay(relay, host, upstream.ca, workdir)
        st, _, body = start_and_probe(mapped, token_path)
        try:
            if st != 200:
                raise RuntimeError("/token answered %d through nginx: %r" % (st, body[:200]))
            for callers in CALLERS:
                out["rows"].append(measure_row(mapped, upstream, wrk, scenario_of(callers), seconds, say))
        finally:
            mapped.stop()
        out["cold"] = cold_start(mapped, upstream, wrk, scenario_of(1024), max(3, seconds // 2), say)
        out["instructions"] = instructions(mapped, token_path, workdir, 100 if quick else 300,
                                           500 if quick else 2000, say)
        out["syscalls"] = syscalls(mapped, token_path, workdir, 500 if quick else 2000, say)
    finally:
        upstream.stop()
    return out


def start_and_probe(mapped, token_path):
    mapped.start()
    return probe.get(mapped.port, token_path)


def report_rows(tok):
    """(goal, relay, nginx, target, verdict) rows for the report."""
    rows = []
    for r in tok.get("rows", []):
        c = r["callers"]
        rows.append(("/token %d callers: exchanges/s (errors)" % c, "%.0f (%d)" % (r["exchanges_per_second"], r["errors"]),
                     "%.2f cores busy" % r["nginx_cores_busy"], "bound by the upstream",
                     "relay %.2f cores" % r["relay_cores_busy"]))
        rows.append(("/token %d callers: CPU per exchange" % c, "%.1f µs" % r["relay_cpu_us"],
                     "%.1f µs" % r["nginx_cpu_us"], "≤ 1.5× nginx",
                     "%.2f× %s" % (r["cpu_ratio"], "met" if r["cpu_ratio"] <= 1.5 else "not met")))
        rows.append(("/token %d callers: upstream connections held (opened)" % c,
                     "%d (%d)" % (r["upstream_connections_peak"], r["upstream_connections_opened"]), "-",
                     "≤ streams needed + 1 per loop", "-"))
        rows.append(("/token %d callers: p50 / p99" % c, "%.1f / %.1f ms" % (r["p50_us"] / 1000, r["p99_us"] / 1000),
                     "-", "p99 ≤ 3× p50" if c == 1024 else "-",
                     "%.1f×" % (r["p99_us"] / max(1, r["p50_us"]))))
        rows.append(("/token %d callers: relay RSS" % c, "%d KiB" % r["rss_kib"], "-", "-", "-"))
    cold = tok.get("cold")
    if cold:
        rows.append(("/token cold start, %d callers: connections opened, p99" % cold["callers"],
                     "%d, %.1f ms" % (cold["connections_opened"], cold["p99_us"] / 1000), "-", "-",
                     "RSS %d KiB" % cold["rss_kib"]))
    ins = tok.get("instructions")
    if ins:
        total = ins["per_exchange"]
        split = ", ".join("%s %.0f%%" % (k, 100 * v / total) for k, v in list(ins["by_object"].items())[:7])
        rows.append(("/token instructions per exchange", "%.0f" % total, "-", "≤ 120,000",
                     "met" if total <= 120000 else "not met"))
        rows.append(("/token instructions by library", split, "-", "-", "-"))
    sc = tok.get("syscalls")
    if sc:
        rows.append(("/token system calls per exchange", "%.1f" % sc["per_exchange"], "-", "-",
                     ", ".join("%s %.1f" % kv for kv in sorted(sc["by_thread"].items()))))
    return rows

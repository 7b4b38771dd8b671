"""/token against nginx as the upstream: TLS with HTTP/2, a fixed JSON token record.

The relay's upstream host is fixed in its binary, so the relay runs in a mount namespace
of its own (`unshare --mount`) where a private /etc/hosts maps that host to 127.0.0.1,
and nginx listens on 127.0.0.1:443 with a certificate of a test CA made here, which the
relay trusts through SSL_CERT_FILE. The machine's resolver never sees the host.

Rows at 64, 256 and 1,024 callers (wrk, /token in query mode): exchanges per second,
relay CPU per exchange beside nginx's CPU per request, the upstream connections the relay
holds, p50 and p99, RSS; a cold start under 1,024 callers; instructions per exchange under
callgrind with their split by library; system calls per exchange by thread (strace).

haproxy joins as a peer placed where the relay stands, on the relay's CPUs: its front
end takes the same GET, its back end posts to the token path over TLS, verified against
the same CA, with an h2 back end and an http/1.1 one, connections reused. The rows are
taken in turn (relay, haproxy h2, haproxy http/1.1 at 64 callers, then at 256, ...).

Run as a program it measures the /token step alone (see --help), e.g. only the
instructions per exchange by library: `bench/token_upstream.py --relay BIN --only instructions`.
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


HAPROXY_CONF = """global
  nbthread %(threads)d
  maxconn 8000
defaults
  mode http
  maxconn 8000
  timeout connect 30s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 60s
frontend token
  bind 127.0.0.1:%(port)d
  http-request set-method POST
  http-request set-path %(path)s
  default_backend up
backend up
  http-reuse always
  server up 127.0.0.1:443 ssl verify required ca-file %(ca)s sni str(%(host)s) alpn %(alpn)s
"""


class HaproxyPeer(probe.Spawned):
    """haproxy where the relay stands: a GET in front, the token POST behind, over TLS to
    the upstream with ALPN `alpn` (h2 or http/1.1), one thread per CPU of `cores`."""

    def __init__(self, alpn, cores, host, ca, workdir):
        self.name = "haproxy-" + ("h2" if alpn == "h2" else "h1")
        self.alpn, self.cores, self.host, self.ca = alpn, cores, host, ca
        self.port = ports.free_port()
        self.conf = os.path.join(workdir, self.name + ".cfg")
        self.stderr_path = os.path.join(workdir, self.name + ".stderr")
        self.proc = None

    def start(self, ready_timeout=20):
        self.port = ports.claim(self.port, lambda text: None, self.name)
        with open(self.conf, "w") as f:
            f.write(HAPROXY_CONF % {"threads": len(self.cores), "port": self.port, "path": TOKEN_PATH,
                                    "ca": self.ca, "host": self.host, "alpn": self.alpn})
        cmd = ["taskset", "-c", ",".join(map(str, self.cores)), "haproxy", "-f", self.conf, "-db"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.stderr_path, "ab"), start_new_session=True)
        probe.wait_ready(self.port, self.proc, timeout=ready_timeout)

    def server_pid(self):
        return self.proc.pid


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

    name = "relay"

    def relay_pid(self):
        """The relay's own pid: unshare forks nothing without --fork, and sh execs."""
        return self.proc.pid

    server_pid = relay_pid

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


def cpu_split(pids):
    """(user, system) CPU seconds that the processes `pids` have used so far."""
    ticks = os.sysconf("SC_CLK_TCK")
    user = system = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user, system = user + int(fields[11]), system + int(fields[12])
        except OSError:
            pass
    return user / ticks, system / ticks


def measure_row(relay, upstream, wrk, scenario, seconds, say):
    """One row of figures for `relay`, the relay or a peer in its place."""
    pid = relay.server_pid()
    wrk(scenario, relay.port, 1)  # warm: connections open, the client started
    (u0, s0), ncpu0 = cpu_split([pid]), probe.cpu_seconds(upstream.pids())
    acc0, req0 = upstream.status()
    with Sampler(pid) as s:
        r = wrk(scenario, relay.port, seconds)
    (u1, s1), ncpu = cpu_split([pid]), probe.cpu_seconds(upstream.pids()) - ncpu0
    user, system = u1 - u0, s1 - s0
    cpu = user + system
    acc1, req1 = upstream.status()
    n = max(1, r["requests"])
    upstream_requests = req1 - req0 - 1  # less the status request itself
    row = {
        "callers": scenario.connections, "exchanges_per_second": r["rps"], "errors": r["errors"],
        "requests": r["requests"], "upstream_requests": upstream_requests,
        "server": relay.name, "relay_cpu_us": cpu * 1e6 / n, "relay_user_us": user * 1e6 / n,
        "relay_system_us": system * 1e6 / n, "nginx_cpu_us": ncpu * 1e6 / max(1, upstream_requests),
        "relay_cores_busy": cpu / (r["duration_us"] / 1e6), "nginx_cores_busy": ncpu / (r["duration_us"] / 1e6),
        "upstream_connections_peak": s.peak, "upstream_connections_opened": acc1 - acc0 - 1,
        "p50_us": r["p50_us"], "p99_us": r["p99_us"], "rss_kib": probe.status([pid])["rss_kib"],
    }
    row["cpu_ratio"] = row["relay_cpu_us"] / row["nginx_cpu_us"] if row["nginx_cpu_us"] else float("nan")
    say("  /token %4d callers, %-10s %6.0f exchanges/s (errors %d), %.1f µs CPU (%.1f+%.1f, %.2f cores) vs "
        "nginx %.1f µs (%.2f cores) per exchange: %.2fx; %d upstream connections (opened %d); p50 %.1f ms "
        "p99 %.1f ms; RSS %d KiB" % (row["callers"], row["server"] + ":", row["exchanges_per_second"],
                        row["errors"], row["relay_cpu_us"], row["relay_user_us"], row["relay_system_us"],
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


def thread_names(pid):
    names = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names[tid] = f.read().strip()
        except OSError:
            pass
    return names


def strace_counts(path, names):
    """System calls by thread name and by call, from an `strace -f` output file."""
    by_thread, by_call = collections.Counter(), collections.Counter()
    with open(path) as f:
        for line in f:
            m = re.match(r"(\d+)\s+([a-z0-9_]+)\(", line)
            if m:
                by_thread[names.get(m.group(1), "?") + " " + m.group(1)] += 1
                by_call[m.group(2)] += 1
    return by_thread, by_call


def syscalls(relay, upstream, token_path, workdir, count, say):
    """System calls per exchange of `relay` (the relay or a peer) by thread name, and of the
    upstream per request it served meanwhile, from strace over `count` exchanges."""
    relay.start()
    out_path = os.path.join(workdir, "token-strace-%s.txt" % relay.name)
    upstream_path = os.path.join(workdir, "token-strace-%s-upstream.txt" % relay.name)
    try:
        pid = relay.server_pid()
        probe.run_requests(relay.port, token_path, 200, 16)
        names = thread_names(pid)
        workers = [w for w in upstream.pids() if w != upstream.proc.pid]
        tracers = [subprocess.Popen(["strace", "-f", "-qq", "-o", path] + sum((["-p", str(p)] for p in pids), []),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for path, pids in ((out_path, [pid]), (upstream_path, workers))]
        time.sleep(1.0)
        _, req0 = upstream.status()
        ok = probe.run_requests(relay.port, token_path, count, 16)
        _, req1 = upstream.status()
        time.sleep(0.3)
        for tracer in tracers:
            tracer.terminate()
            tracer.wait(timeout=30)
        names.update(thread_names(pid))
    finally:
        relay.stop()
    by_thread, by_call = strace_counts(out_path, names)
    upstream_calls = sum(strace_counts(upstream_path, {})[1].values())
    total = sum(by_thread.values())
    out = {"per_exchange": total / max(1, ok), "by_thread": {k: v / max(1, ok) for k, v in by_thread.items()},
           "by_call": {k: v / max(1, ok) for k, v in by_call.most_common(12)},
           # less the status request of each reading
           "upstream_per_request": upstream_calls / max(1, req1 - req0 - 1)}
    say("  /token system calls per exchange, %s: %.1f (%s); %s; upstream %.1f per request" % (
        relay.name, out["per_exchange"], ", ".join("%s %.1f" % kv for kv in sorted(out["by_thread"].items())),
        ", ".join("%s %.1f" % kv for kv in out["by_call"].items()), out["upstream_per_request"]))
    return out


def figures(relay, workdir, relay_cores, other_cores, wrk_run, scenario_of, token_path, reply, seconds,
            quick, say, peers=True, only=None):
    """Every /token figure (or those of `only`: rows, cold, instructions, syscalls), the
    rows and system calls also of haproxy in the relay's place when `peers`.
    `other_cores` are split into nginx's two and wrk's."""
    if len(other_cores) < 3:
        raise RuntimeError("the /token figures need 3 CPUs beside the relay's, %d given" % len(other_cores))
    wanted = lambda kind: only is None or kind in only
    nginx_cores = other_cores[-2:]
    wrk_cores = other_cores[:-2]
    say("  /token: relay on CPUs %s, nginx on CPUs %s, wrk on CPUs %s" % (
        ",".join(map(str, relay_cores)), ",".join(map(str, nginx_cores)), ",".join(map(str, wrk_cores))))
    host = token_host(relay.binary)
    upstream = Upstream(workdir, nginx_cores, host, reply)
    wrk = lambda sc, port, secs: wrk_run(wrk_cores, sc, port, secs)
    out = {"nginx_cores": nginx_cores, "wrk_cores": wrk_cores, "rows": [], "peers": {}}
    try:
        upstream.start()
        mapped = MappedRelay(relay, host, upstream.ca, workdir)
        servers = [mapped] + ([HaproxyPeer(alpn, relay_cores, host, upstream.ca, workdir)
                               for alpn in ("h2", "http/1.1")] if peers else [])
        if wanted("rows"):
            try:
                for srv in servers:
                    srv.start()
                    st, _, body = probe.get(srv.port, token_path)
                    if st != 200:
                        raise RuntimeError("/token answered %d through %s: %r" % (st, srv.name, body[:200]))
                # In turn, so that outside load falls on all of them alike.
                for callers in CALLERS:
                    for srv in servers:
                        row = measure_row(srv, upstream, wrk, scenario_of(callers), seconds, say)
                        if srv is mapped:
                            out["rows"].append(row)
                        else:
                            out["peers"].setdefault(srv.name, []).append(row)
            finally:
                for srv in servers:
                    srv.stop()
        if wanted("cold"):
            out["cold"] = cold_start(mapped, upstream, wrk, scenario_of(1024), max(3, seconds // 2), say)
        if wanted("instructions"):
            out["instructions"] = instructions(mapped, token_path, workdir, 100 if quick else 300,
                                               500 if quick else 2000, say)
        if wanted("syscalls"):
            for srv in servers:
                counted = syscalls(srv, upstream, token_path, workdir, 500 if quick else 2000, say)
                if srv is mapped:
                    out["syscalls"] = counted
                else:
                    out.setdefault("peer_syscalls", {})[srv.name] = counted
    finally:
        upstream.stop()
    return out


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
        rows.append(("/token instructions per exchange", "%.0f" % total, "-", "≤ 60,000",
                     "met" if total <= 60000 else "not met"))
        rows.append(("/token instructions by library", split, "-", "-", "-"))
    sc = tok.get("syscalls")
    if sc:
        rows.append(("/token system calls per exchange", "%.1f" % sc["per_exchange"], "-", "-",
                     ", ".join("%s %.1f" % kv for kv in sorted(sc["by_thread"].items()))))
    return rows + peer_rows(tok)


def peer_rows(tok):
    """(figure, relay, haproxy, target, verdict) rows: the relay beside haproxy in its place,
    h2 and http/1.1 back ends, from the same interleaved run."""
    peers = tok.get("peers") or {}
    if not peers:
        return []
    rows = []
    by_callers = {name: {r["callers"]: r for r in rs} for name, rs in peers.items()}
    shown = lambda name, r, text: "%s %s" % (name, text(r))
    for r in tok.get("rows", []):
        c = r["callers"]
        beside = [(name, rs[c]) for name, rs in sorted(by_callers.items()) if c in rs]
        h2 = by_callers.get("haproxy-h2", {}).get(c)

        def add(label, text, value, target=None):
            ratio = value(r) / value(h2) if h2 and value(h2) else float("nan")
            verdict = "%.2f×" % ratio + ("" if target is None else " met" if ratio <= target else " not met")
            rows.append(("/token %d callers: %s" % (c, label), text(r), "; ".join(shown(n, p, text) for n, p in beside),
                         "-" if target is None else "≤ haproxy-h2", verdict))

        add("CPU µs per exchange, user+system", lambda x: "%.1f+%.1f" % (x["relay_user_us"], x["relay_system_us"]),
            lambda x: x["relay_cpu_us"], 1.0)
        add("exchanges/s", lambda x: "%.0f (errors %d)" % (x["exchanges_per_second"], x["errors"]),
            lambda x: x["exchanges_per_second"])
        add("upstream CPU µs per request while serving it", lambda x: "%.1f" % x["nginx_cpu_us"],
            lambda x: x["nginx_cpu_us"], 1.0)
        add("p50 / p99", lambda x: "%.1f / %.1f ms" % (x["p50_us"] / 1000, x["p99_us"] / 1000),
            lambda x: x["p99_us"])
        add("upstream connections held (opened)",
            lambda x: "%d (%d)" % (x["upstream_connections_peak"], x["upstream_connections_opened"]),
            lambda x: x["upstream_connections_peak"])
    sc, psc = tok.get("syscalls"), tok.get("peer_syscalls") or {}
    if sc and psc:
        text = lambda x: "%.1f (upstream %.1f)" % (x["per_exchange"], x.get("upstream_per_request", float("nan")))
        rows.append(("/token system calls per exchange (16 callers)", text(sc),
                     "; ".join("%s %s" % (n, text(x)) for n, x in sorted(psc.items())), "≤ 5",
                     "met" if sc["per_exchange"] <= 5 else "not met"))
    return rows


def main():
    """The /token step alone, against the relay binary given."""
    import argparse
    import harness  # the load client and the scenarios; it imports this module only when it runs
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--relay", required=True, help="the oauth-relay binary (a Release build)")
    ap.add_argument("--out", default=None, help="folder for the servers' files and results.json")
    ap.add_argument("--only", help="comma-separated: rows, cold, instructions, syscalls (all by default)")
    ap.add_argument("--no-peers", action="store_true", help="the relay alone, without haproxy beside it")
    ap.add_argument("--cores", type=int, default=2, help="CPUs of the relay (and of haproxy)")
    ap.add_argument("--duration", type=int, default=10, help="seconds per row")
    ap.add_argument("--quick", action="store_true", help="fewer exchanges under callgrind and strace")
    args = ap.parse_args()
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    allowed = sorted(os.sched_getaffinity(0))
    relay_cores, others = allowed[-args.cores:], allowed[:-args.cores]  # nginx takes two of the others, wrk the rest
    out_dir = os.path.abspath(args.out or os.path.join("build", "token-bench", time.strftime("%Y%m%d-%H%M%S")))
    os.makedirs(out_dir, exist_ok=True)
    relay = harness.Relay(out_dir, relay_cores, ports.free_port(), os.path.abspath(args.relay))
    tok = figures(relay, out_dir, relay_cores, others, harness.wrk,
                  lambda callers: harness.Scenario("token-query-%d" % callers, "token", callers, "info"),
                  harness.PATHS["token"], harness.TOKEN_REPLY, args.duration, args.quick, print,
                  peers=not args.no_peers, only=set(args.only.split(",")) if args.only else None)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(tok, f, indent=1)
    print("\n| figure | relay | beside it | target | verdict |\n|---|---|---|---|---|")
    for row in report_rows(tok):
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main())

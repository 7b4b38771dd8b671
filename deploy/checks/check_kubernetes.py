"""Checks the manifests of deploy/kubernetes without a cluster.

Every document parses and has apiVersion, kind and metadata.name; the kustomization
lists every manifest; the Deployment's selector, the Service's, the
PodDisruptionBudget's and the autoscaler's target all reach the pods; the liveness
probe asks /healthcheck on the container's port, which is the HTTP_PORT the relay is
given and the port the image serves on; the readiness probe asks /ready on the admin
port (ADMIN_PORT, a named container port reachable on the pod's address), which the
scrape annotations name too; the pods run as the image's non-root user with small
resource requests; the disruption budget leaves the autoscaler's minimum room to drain;
the termination grace period covers the preStop pause and the relay's SHUTDOWN_GRACE,
so the kubelet's SIGKILL never cuts a drain short. The Service exposes the admin port
as well, and the optional ServiceMonitor of monitoring/ (kept out of the default
kustomization, whose apply it would break where its resource type is absent) selects
that Service and port, under the job name the alerts of deploy/prometheus expect.
"""

import os
import re
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dockerfile  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DIR = os.path.join(ROOT, "deploy", "kubernetes")
MONITORING = os.path.join(DIR, "monitoring")
RULES = os.path.join(ROOT, "deploy", "prometheus", "oauth-relay.rules.yml")
REQUIRED_KINDS = ("Deployment", "Service", "HorizontalPodAutoscaler", "PodDisruptionBudget")
API_VERSIONS = {
    "Deployment": "apps/v1",
    "Service": "v1",
    "HorizontalPodAutoscaler": "autoscaling/v2",
    "PodDisruptionBudget": "policy/v1",
}
# Small requests: the relay idles in a few MiB and serves thousands of requests a
# second on a fraction of a core.
MAX_CPU_REQUEST_MILLI = 100
MAX_MEMORY_REQUEST_MI = 64
# The autoscaler adds a pod when the pods use its target share of their CPU
# request. Below this many millicores per pod it would scale out at almost no load:
# the relay spends about 170 µs of CPU per /token exchange and 14 µs per /auth
# (bench/README.md), so 50m is some 300 exchanges a second.
MIN_SCALE_OUT_MILLI = 50


# The relay's drain after SIGTERM when SHUTDOWN_GRACE is unset.
DEFAULT_SHUTDOWN_GRACE_S = 20


def duration_s(text):
    """Seconds of a duration as the relay reads it, in the forms a manifest uses ("20s", "1m30s", "0")."""
    if str(text) == "0":
        return 0.0
    units = {"ms": 0.001, "s": 1, "m": 60, "h": 3600}
    parts = re.findall(r"(\d+(?:\.\d+)?)(ms|s|m|h)", str(text))
    if not parts or "".join(n + u for n, u in parts) != str(text):
        raise ValueError("not a duration: %r" % text)
    return sum(float(n) * units[u] for n, u in parts)


def quantity_milli(cpu):
    cpu = str(cpu)
    return int(cpu[:-1]) if cpu.endswith("m") else int(float(cpu) * 1000)


def quantity_mi(mem):
    m = re.fullmatch(r"(\d+)(Ki|Mi|Gi|K|M|G)?", str(mem))
    if not m:
        raise ValueError("memory quantity %r" % mem)
    n, unit = int(m.group(1)), m.group(2) or ""
    scale = {"": 1 / 2**20, "Ki": 1 / 1024, "Mi": 1, "Gi": 1024,
             "K": 1e3 / 2**20, "M": 1e6 / 2**20, "G": 1e9 / 2**20}[unit]
    return n * scale


def load():
    docs, errors = [], []
    for name in sorted(os.listdir(DIR)):
        if not name.endswith((".yaml", ".yml")) or name.startswith("kustomization"):
            continue
        with open(os.path.join(DIR, name), encoding="utf-8") as f:
            try:
                found = [d for d in yaml.safe_load_all(f) if d is not None]
            except yaml.YAMLError as e:
                errors.append("%s: %s" % (name, e))
                continue
        for d in found:
            docs.append((name, d))
    return docs, errors


def get(obj, path, default=None):
    for key in path.split("."):
        if not isinstance(obj, dict) or key not in obj:
            return default
        obj = obj[key]
    return obj


def selects(selector, labels):
    match = (selector or {}).get("matchLabels", selector or {})
    return bool(match) and all(labels.get(k) == v for k, v in match.items())


def check():
    docs, errors = load()

    def fail(name, message):
        errors.append("deploy/kubernetes/%s: %s" % (name, message))

    by_kind = {}
    for name, d in docs:
        for field in ("apiVersion", "kind", "metadata.name"):
            if not get(d, field):
                fail(name, "a document has no %s" % field)
        kind = d.get("kind")
        if kind in API_VERSIONS and d.get("apiVersion") != API_VERSIONS[kind]:
            fail(name, "%s has apiVersion %s, not %s" % (kind, d.get("apiVersion"), API_VERSIONS[kind]))
        by_kind.setdefault(kind, []).append((name, d))
    for kind in REQUIRED_KINDS:
        if len(by_kind.get(kind, [])) != 1:
            errors.append("deploy/kubernetes: expected one %s, found %d" % (kind, len(by_kind.get(kind, []))))
    if errors:
        return errors

    with open(os.path.join(DIR, "kustomization.yaml"), encoding="utf-8") as f:
        listed = set(yaml.safe_load(f).get("resources", []))
    for name in sorted({n for n, _ in docs} - listed):
        fail("kustomization.yaml", "does not list %s" % name)
    for name in sorted(listed - {n for n, _ in docs}):
        fail("kustomization.yaml", "lists %s, which is not a manifest here" % name)

    image = dockerfile.parse(os.path.join(ROOT, "deploy", "Dockerfile"))[-1]
    image_port = int(image.env()["HTTP_PORT"])
    image_uid = int(image.all("USER")[-1].text.split(":")[0])

    (dname, dep), = by_kind["Deployment"]
    pod = get(dep, "spec.template.spec", {})
    pod_labels = get(dep, "spec.template.metadata.labels", {})
    if not selects(get(dep, "spec.selector"), pod_labels):
        fail(dname, "spec.selector does not select the pod template's labels")
    containers = pod.get("containers") or []
    if len(containers) != 1:
        fail(dname, "expected one container, found %d" % len(containers))
        return errors
    c = containers[0]
    ports = {p.get("name"): p.get("containerPort") for p in c.get("ports", [])}
    env = {e["name"]: e.get("value") for e in c.get("env", [])}

    def port_of(ref):
        return ports.get(ref) if isinstance(ref, str) else ref

    if str(env.get("HTTP_PORT")) not in {str(p) for p in ports.values()}:
        fail(dname, "HTTP_PORT %s is not a container port (%s)" % (env.get("HTTP_PORT"), ports))
    if image_port not in ports.values():
        fail(dname, "the image serves on %d, which is not a container port" % image_port)
    admin_port = env.get("ADMIN_PORT")
    admin_names = [n for n, p in ports.items() if str(p) == str(admin_port)]
    if not admin_port or not admin_names or None in admin_names:
        fail(dname, "ADMIN_PORT %s is not a named container port (%s)" % (admin_port, ports))
    if env.get("ADMIN_ADDRESS") not in ("", "::", "0.0.0.0"):
        fail(dname, "ADMIN_ADDRESS %r is not every address: Prometheus scrapes the pod's address"
             % env.get("ADMIN_ADDRESS"))
    for probe, path, port in (("livenessProbe", "/healthcheck", env.get("HTTP_PORT")),
                              ("readinessProbe", "/ready", admin_port)):
        http = get(c, probe + ".httpGet")
        if not http:
            fail(dname, "%s is not an HTTP probe" % probe)
        elif http.get("path") != path or str(port_of(http.get("port"))) != str(port):
            fail(dname, "%s does not ask %s on port %s" % (probe, path, port))
    notes = get(dep, "spec.template.metadata.annotations", {})
    if (notes.get("prometheus.io/scrape"), notes.get("prometheus.io/port"), notes.get("prometheus.io/path")) != (
            "true", str(admin_port), "/metrics"):
        fail(dname, "the scrape annotations do not name /metrics on ADMIN_PORT")
    if not env.get("REDIRECT_URI", "").startswith("https://") or not env["REDIRECT_URI"].endswith("/redirect"):
        fail(dname, "REDIRECT_URI must be the public https address of /redirect")

    pause = get(c, "lifecycle.preStop.exec.command") or []
    pause_s = float(pause[1]) if len(pause) == 2 and pause[0] == "sleep" else 0.0
    try:
        grace_s = duration_s(env["SHUTDOWN_GRACE"]) if "SHUTDOWN_GRACE" in env else DEFAULT_SHUTDOWN_GRACE_S
    except ValueError as e:
        fail(dname, "SHUTDOWN_GRACE: %s" % e)
        grace_s = DEFAULT_SHUTDOWN_GRACE_S
    period = pod.get("terminationGracePeriodSeconds", 30)
    if period <= pause_s + grace_s:
        fail(dname, "terminationGracePeriodSeconds %s does not cover the preStop pause (%gs) and "
             "SHUTDOWN_GRACE (%gs)" % (period, pause_s, grace_s))

    requests = get(c, "resources.requests", {})
    limits = get(c, "resources.limits", {})
    if "cpu" not in requests or "memory" not in requests:
        fail(dname, "the container has no cpu and memory requests")
    else:
        if quantity_milli(requests["cpu"]) > MAX_CPU_REQUEST_MILLI:
            fail(dname, "cpu request %s is not small" % requests["cpu"])
        if quantity_mi(requests["memory"]) > MAX_MEMORY_REQUEST_MI:
            fail(dname, "memory request %s is not small" % requests["memory"])
        if "memory" in limits and quantity_mi(limits["memory"]) < quantity_mi(requests["memory"]):
            fail(dname, "the memory limit is below the request")

    sec = dict(pod.get("securityContext") or {})
    sec.update(c.get("securityContext") or {})
    if sec.get("runAsNonRoot") is not True or sec.get("runAsUser") in (None, 0):
        fail(dname, "the pod does not run as a non-root user")
    elif sec["runAsUser"] != image_uid:
        fail(dname, "runAsUser %s is not the image's user %d" % (sec["runAsUser"], image_uid))
    if sec.get("allowPrivilegeEscalation") is not False or sec.get("readOnlyRootFilesystem") is not True:
        fail(dname, "the container may escalate privileges or write its root file system")

    (sname, svc), = by_kind["Service"]
    if not selects(get(svc, "spec.selector"), pod_labels):
        fail(sname, "the selector does not select the Deployment's pods")
    for p in get(svc, "spec.ports", []):
        if port_of(p.get("targetPort", p.get("port"))) not in ports.values():
            fail(sname, "targetPort %s is not a container port" % p.get("targetPort"))
    admin_service_ports = [p.get("name") for p in get(svc, "spec.ports", [])
                           if str(port_of(p.get("targetPort", p.get("port")))) == str(admin_port)]
    if not admin_service_ports or None in admin_service_ports:
        fail(sname, "no named port reaches the admin port %s: Prometheus cannot scrape through the Service"
             % admin_port)
    errors += check_monitoring(svc, admin_service_ports)

    (hname, hpa), = by_kind["HorizontalPodAutoscaler"]
    target = get(hpa, "spec.scaleTargetRef", {})
    if (target.get("kind"), target.get("name"), target.get("apiVersion")) != (
            "Deployment", get(dep, "metadata.name"), dep["apiVersion"]):
        fail(hname, "scaleTargetRef does not name the Deployment")
    lo, hi = get(hpa, "spec.minReplicas", 1), get(hpa, "spec.maxReplicas")
    if not hi or lo > hi or lo < 2:
        fail(hname, "expected 2 <= minReplicas <= maxReplicas, got %s and %s" % (lo, hi))
    for m in get(hpa, "spec.metrics", []):
        name = get(m, "resource.name")
        if m.get("type") == "Resource" and name not in requests:
            fail(hname, "scales on %s, which the container does not request" % name)
        share = get(m, "resource.target.averageUtilization")
        if name == "cpu" and share and "cpu" in requests and \
                quantity_milli(requests["cpu"]) * share / 100 < MIN_SCALE_OUT_MILLI:
            fail(hname, "%d %% of a %s CPU request scales out at almost no load" % (share, requests["cpu"]))
    # Every apply would set the count back to the Deployment's, undoing the autoscaler.
    if get(dep, "spec.replicas") is not None:
        fail(dname, "spec.replicas is set beside the HorizontalPodAutoscaler, which owns the count")

    (pname, pdb), = by_kind["PodDisruptionBudget"]
    if not selects(get(pdb, "spec.selector"), pod_labels):
        fail(pname, "the selector does not select the Deployment's pods")
    available = get(pdb, "spec.minAvailable")
    if available is None and get(pdb, "spec.maxUnavailable") is None:
        fail(pname, "neither minAvailable nor maxUnavailable is set")
    if isinstance(available, int) and available >= lo:
        fail(pname, "minAvailable %d leaves no pod of the minimum %d to evict" % (available, lo))
    return errors


def check_monitoring(svc, admin_service_ports):
    """monitoring/: its kustomization is the default one and the ServiceMonitor,
    which selects the Service's admin port under the alerts' job name."""
    errors = []

    def fail(name, message):
        errors.append("deploy/kubernetes/monitoring/%s: %s" % (name, message))

    with open(os.path.join(DIR, "kustomization.yaml"), encoding="utf-8") as f:
        if any("monitor" in r.lower() for r in yaml.safe_load(f).get("resources", [])):
            errors.append("deploy/kubernetes/kustomization.yaml: lists a monitor, whose resource type "
                          "a cluster may lack")
    with open(os.path.join(MONITORING, "kustomization.yaml"), encoding="utf-8") as f:
        listed = yaml.safe_load(f).get("resources", [])
    monitors = []
    for name in sorted(os.listdir(MONITORING)):
        if name.endswith(".yaml") and name != "kustomization.yaml":
            with open(os.path.join(MONITORING, name), encoding="utf-8") as f:
                monitors += [(name, d) for d in yaml.safe_load_all(f) if d]
    if sorted(listed) != sorted([".."] + [n for n, _ in monitors]):
        fail("kustomization.yaml", "resources %s are not .. and the monitor" % listed)
    found = [(n, d) for n, d in monitors if d.get("kind") in ("ServiceMonitor", "PodMonitor")]
    if len(found) != 1:
        fail("", "expected one ServiceMonitor or PodMonitor, found %d" % len(found))
        return errors
    (name, mon), = found
    if mon.get("apiVersion") != "monitoring.coreos.com/v1":
        fail(name, "apiVersion %s is not monitoring.coreos.com/v1" % mon.get("apiVersion"))
    if mon["kind"] != "ServiceMonitor":
        fail(name, "a %s is not checked here: the job name the alerts expect comes from the Service" % mon["kind"])
        return errors
    if not selects(get(mon, "spec.selector"), get(svc, "metadata.labels", {})):
        fail(name, "the selector does not select the Service")
    endpoints = get(mon, "spec.endpoints", [])
    if not endpoints or any(e.get("port") not in admin_service_ports or e.get("path", "/metrics") != "/metrics"
                            for e in endpoints):
        fail(name, "its endpoints %s are not /metrics on the Service's admin port %s" % (endpoints, admin_service_ports))
    job = get(svc, "metadata.name") if not get(mon, "spec.jobLabel") else None
    with open(RULES, encoding="utf-8") as f:
        jobs = set(re.findall(r'job="([^"]*)"', f.read()))
    if jobs != {job}:
        fail(name, "the scrape job is %s, the alerts of deploy/prometheus select %s" % (job, sorted(jobs)))
    return errors


def main():
    errors = check()
    for e in errors:
        print(e, file=sys.stderr)
    if not errors:
        print("deploy/kubernetes: Deployment, Service, HorizontalPodAutoscaler and "
              "PodDisruptionBudget agree with each other and with the image; the ServiceMonitor "
              "of monitoring/ scrapes the Service's admin port under the alerts' job name")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

"""Checks the alerts of deploy/prometheus beyond what promtool does.

Every rule is an alert with a severity, a summary and a runbook line; every alert is
shown firing by at least one case of the unit tests beside it; every relay metric an
expression names is one the relay exposes (src/admin/exposition.cpp), so a renamed
metric cannot leave an alert that never fires.
"""

import os
import re
import sys

import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RULES = os.path.join(ROOT, "deploy", "prometheus", "oauth-relay.rules.yml")
TESTS = os.path.join(ROOT, "deploy", "prometheus", "oauth-relay.rules.test.yml")
EXPOSITION = os.path.join(ROOT, "src", "admin", "exposition.cpp")
HISTOGRAM_SUFFIXES = ("_bucket", "_sum", "_count")


def main():
    with open(RULES, encoding="utf-8") as f:
        rules = [r for g in yaml.safe_load(f)["groups"] for r in g["rules"]]
    with open(TESTS, encoding="utf-8") as f:
        tests = yaml.safe_load(f)["tests"]
    with open(EXPOSITION, encoding="utf-8") as f:
        exposed = set(re.findall(r'"(oauth_relay_[a-z_]+)"', f.read()))
    fired = {t["alertname"] for case in tests for t in case.get("alert_rule_test", []) if t.get("exp_alerts")}
    errors = []
    for r in rules:
        name = r.get("alert")
        if not name:
            errors.append("%s is not an alert" % r.get("record"))
            continue
        if not r.get("labels", {}).get("severity"):
            errors.append("%s has no severity label" % name)
        for note in ("summary", "runbook"):
            if not r.get("annotations", {}).get(note, "").strip():
                errors.append("%s has no %s annotation" % (name, note))
        if name not in fired:
            errors.append("%s: no unit test shows it firing" % name)
        for metric in set(re.findall(r"\boauth_relay_[a-z_]+", r["expr"])):
            base = next((metric[:-len(s)] for s in HISTOGRAM_SUFFIXES if metric.endswith(s)), metric)
            if metric not in exposed and base not in exposed:
                errors.append("%s reads %s, which the relay does not expose" % (name, metric))
    for e in errors:
        print("deploy/prometheus/oauth-relay.rules.yml: %s" % e, file=sys.stderr)
    if not errors:
        print("deploy/prometheus: %d alerts, each with a runbook line, a unit test that fires it, "
              "and metrics the relay exposes" % len(rules))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

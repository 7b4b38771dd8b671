"""No value of client_secret or refresh_token reaches any log line, every JSON
log is made of whole objects, and no sanitizer report is in any relay's
standard error.

Runs after every other end-to-end test (tests/CMakeLists.txt makes it the clean-up
of their fixture) over what they left in OAUTH_RELAY_LOG_DIR: each relay's stdout
and stderr, and the requests sent through the harness. The secrets looked for are
those requests' client_secret and refresh_token values (query, and for every
occurrence in a body both the fixed-width cut and the value up to its "&") and
the literal ones written in the test files; besides, no logged key of either
name may carry anything but "[hidden]".
"""

import glob
import json
import os
import re
import urllib.parse

import pytest

from relay_harness import SENT_SEPARATOR, skip_or_fail

LOG_DIR = os.environ.get("OAUTH_RELAY_LOG_DIR", "")
SOURCES = os.environ.get("OAUTH_RELAY_E2E_SOURCES", os.path.dirname(os.path.abspath(__file__)))
SECRET_KEYS = ("client_secret", "refresh_token")
BODY_WIDTHS = {"client_secret": 36, "refresh_token": 46}
# Shorter values ("s", "sec") would match ordinary words; the key check below covers them.
MIN_LENGTH = 4


@pytest.fixture(autouse=True, scope="module")
def log_dir():
    if not LOG_DIR:
        skip_or_fail("OAUTH_RELAY_LOG_DIR is not set (ctest sets it)")

# key:[value] in a logged query map, key="value" or key=value in the fields,
# "key":"value" in the fields of a JSON line.
LOGGED_KEY = re.compile(r'\b(client_secret|refresh_token)(?::\[(\[hidden\](?: \[hidden\])*|[^\]]*)\]'
                        r'|=("(?:[^"\\]|\\.)*"|\S*)|":("(?:[^"\\]|\\.)*"))')
MASKED = re.compile(r'\[hidden\](?: \[hidden\])*|"\[hidden\]"|""|')


def read_records(kind):
    out = {}
    for path in glob.glob(os.path.join(LOG_DIR, "*." + kind)):
        with open(path, "rb") as f:
            out[os.path.basename(path)] = f.read()
    return out


def secrets_in_request(raw):
    """The client_secret and refresh_token values one raw request carries."""
    found = set()
    head, _, body = raw.partition(b"\r\n\r\n")
    target = head.split(b"\r\n", 1)[0].split(b" ")
    if len(target) >= 2 and b"?" in target[1]:
        query = target[1].split(b"?", 1)[1].replace(b";", b"&").decode("latin-1")
        for k, v in urllib.parse.parse_qsl(query, keep_blank_values=True, encoding="latin-1"):
            if k in SECRET_KEYS:
                found.add(v)
    text = body.decode("latin-1")
    for key, width in BODY_WIDTHS.items():
        # Every occurrence: the fixed-width cut that goes upstream, and the value
        # up to the next "&" that the caller meant.
        at = text.find(key + "=")
        while at >= 0:
            start = at + len(key) + 1
            found.add(text[start:start + width])
            found.add(text[start:].split("&", 1)[0])
            at = text.find(key + "=", at + 1)
    return found


def secrets_in_sources():
    """Literal secret values written in the end-to-end test files."""
    patterns = [r"(?:client_secret|refresh_token)=([A-Za-z0-9._~-]+)",
                r"\b(?:CLIENT_SECRET|REFRESH_TOKEN|NEW_REFRESH_TOKEN|STATE_SECRET)\w* = [bu]?\"([^\"]+)\"",
                r"\"(?:client_secret|refresh_token)\": \"([^\"]+)\""]
    found = set()
    for path in glob.glob(os.path.join(SOURCES, "*.py")):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for p in patterns:
            found.update(re.findall(p, text))
    return found


def test_no_secret_in_any_log():
    logs = {**read_records("stdout"), **read_records("stderr")}
    assert logs, "no relay logs in %s: the harness did not record them" % LOG_DIR
    sent = set()
    for raw in read_records("sent").values():
        for request in raw.split(SENT_SEPARATOR):
            sent |= secrets_in_request(request)
    secrets = {s for s in sent | secrets_in_sources() if len(s) >= MIN_LENGTH and "%" not in s}
    assert secrets, "no secret values found to look for"

    leaks, unmasked = [], []
    for name, data in sorted(logs.items()):
        text = data.decode("latin-1")
        for line in text.splitlines():
            for secret in secrets:
                if secret in line:
                    leaks.append((name, secret, line))
            for m in LOGGED_KEY.finditer(line):
                value = next((g for g in m.groups()[1:] if g is not None), "")
                if not MASKED.fullmatch(value):
                    unmasked.append((name, line))
    print("scanned %d logs (%d bytes) for %d secret values"
          % (len(logs), sum(len(d) for d in logs.values()), len(secrets)))
    assert leaks == []
    assert unmasked == []


def test_every_line_of_a_json_log_is_one_object():
    """A relay that writes JSON lines (LOG_FORMAT=json) writes nothing else on its
    standard output: each line is one object a strict reader takes whole."""
    bad, logs = [], 0
    for name, data in sorted(read_records("stdout").items()):
        if not data.startswith(b'{"time":'):
            continue
        logs += 1
        lines = data.split(b"\n")
        if lines[-1] == b"":
            lines.pop()
        for line in lines:
            try:
                entry = json.loads(line.decode("utf-8"))
                ok = isinstance(entry, dict) and {"time", "level", "msg"} <= entry.keys()
            except ValueError:
                ok = False
            if not ok:
                bad.append((name, line))
    print("parsed %d JSON logs" % logs)
    assert bad == []


SANITIZER_REPORT = re.compile(rb"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|SUMMARY: \w+Sanitizer|"
                              rb"\S+:\d+:\d+: runtime error: )", re.M)


def test_no_sanitizer_report_in_any_log():
    """A sanitizer build's relays write their reports to stderr, and are killed
    at the end of each test before any exit status could tell: they are read here."""
    reports = []
    for name, data in sorted(read_records("stderr").items()):
        for m in SANITIZER_REPORT.finditer(data):
            reports.append((name, data[m.start():m.start() + 2000].decode("latin-1")))
    assert reports == []

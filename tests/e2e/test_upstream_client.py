"""The upstream client on its own against the mock upstream: the GoogleTest cases of
upstream_client/upstream_client_test.cpp, run as one program beside the mock."""

import os
import subprocess
import tempfile

import pytest

from mock_upstream import Certificates, MockUpstream, path_script
from relay_harness import BINARY, skip_or_fail


def _driver():
    given = os.environ.get("OAUTH_RELAY_UPSTREAM_CLIENT_TEST", "")
    if given or not BINARY:
        return given
    # Run by hand: the program sits in the build tree beside the relay's own folder.
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(BINARY))), "tests",
                        "e2e_upstream_client")


DRIVER = _driver()


@pytest.fixture(scope="module")
def mock():
    with tempfile.TemporaryDirectory() as d:
        m = MockUpstream(Certificates(d))
        m.script = path_script(m)
        with m:
            yield m


def test_upstream_client_cases(mock):
    if not DRIVER or not os.path.exists(DRIVER):
        skip_or_fail("the e2e_upstream_client program is not built (the build makes it; ctest names it)")
    env = dict(os.environ)
    env.update(mock.relay_env())
    # The lower-case variables and ALL_PROXY all mislead. NO_PROXY lets one case go straight to a closed loopback port.
    env.update({"https_proxy": "http://127.0.0.1:9", "ALL_PROXY": "http://127.0.0.1:9",
                "NO_PROXY": "127.0.0.1", "no_proxy": "*"})
    env.pop("SSL_CERT_DIR", None)
    run = subprocess.run([DRIVER], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=300)
    output = run.stdout.decode(errors="replace")
    assert run.returncode == 0, output
    assert "[  PASSED  ]" in output and "FAILED" not in output, output
    if "[  SKIPPED ]" in output:  # a case that needs a mount namespace of its own (root)
        skip_or_fail("a client case was skipped: " + output[output.index("[  SKIPPED ]"):][:200])

import os
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from mock_upstream import Certificates  # noqa: E402 (after the path is set)


@pytest.fixture(scope="module")
def certs():
    """A test CA and the mock upstream's certificates, made once per test file."""
    with tempfile.TemporaryDirectory() as d:
        yield Certificates(d)

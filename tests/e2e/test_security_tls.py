"""The upstream's certificate is always verified: no request and no other variable
turns that off, and only SSL_CERT_FILE and SSL_CERT_DIR change the trusted roots
(test_token.py shows those two working, test_faults_upstream.py a certificate
for the wrong name)."""

import os

import pytest

from mock_upstream import MockUpstream, json_reply
from relay_harness import Relay

TOKEN = {"access_token": "at-tls"}
QUERY = "/token?client_id=cid&client_secret=tls-client-secret-1&code=c&grant_type=authorization_code"


def exchange(mock, env, target=QUERY, body=b""):
    with Relay(env={"HTTPS_PROXY": mock.proxy_url, "LOGLEVEL": "debug", **env}) as relay:
        return relay.get(target, method="POST" if body else "GET", body=body)


@pytest.mark.parametrize("target, body", [
    (QUERY + "&insecure=1&ssl_verify_peer=0&verify=false&k=", b""),
    ("/token", b"client_id=0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5dclient_secret=tls-secret-tls-secret-tls-secret-123"
               b"&grant_type=x&insecure=1&refresh_token=tls-refresh-tls-refresh-tls-refresh-tls-refres"),
], ids=["query", "body"])
def test_no_request_turns_verification_off(certs, target, body):
    with MockUpstream(certs, trusted=False, script=lambda req: json_reply(TOKEN)) as mock:
        resp = exchange(mock, {"SSL_CERT_FILE": certs.ca_file}, target, body)
    assert resp.status == 502
    assert mock.requests == []


def roots(certs, case, directory):
    empty_file = os.path.join(directory, "empty.pem")
    open(empty_file, "w").close()
    empty_dir = os.path.join(directory, "empty-dir")
    os.makedirs(empty_dir, exist_ok=True)
    return {
        # curl's own variable, which some hosts set: the relay reads only SSL_CERT_FILE and SSL_CERT_DIR.
        "CURL_CA_BUNDLE": {"CURL_CA_BUNDLE": certs.ca_file},
        "SSL_CERT_FILE empty": {"SSL_CERT_FILE": ""},
        "SSL_CERT_FILE missing": {"SSL_CERT_FILE": os.path.join(directory, "missing.pem")},
        "SSL_CERT_FILE without certificates": {"SSL_CERT_FILE": empty_file},
        "SSL_CERT_DIR without certificates": {"SSL_CERT_DIR": empty_dir},
    }[case]


@pytest.mark.parametrize("case", ["CURL_CA_BUNDLE", "SSL_CERT_FILE empty",
                                  "SSL_CERT_FILE missing", "SSL_CERT_FILE without certificates",
                                  "SSL_CERT_DIR without certificates"])
def test_the_test_ca_is_trusted_only_through_the_two_variables(certs, case, tmp_path):
    with MockUpstream(certs, script=lambda req: json_reply(TOKEN)) as mock:
        resp = exchange(mock, roots(certs, case, str(tmp_path)))
    assert resp.status == 502, resp.raw
    assert mock.requests == []

"""The whole consent and token flow through the real binary, against the mock upstream."""

import json
import urllib.parse


from mock_upstream import MockUpstream, json_reply
from relay_harness import Relay, one_loop

RELAY_CALLBACK = "https://relay.example/redirect"
CALLER_ORIGIN = "https://caller.example/return"
AUTHORIZE_URL = "https://mon-compte-particulier.enedis.fr/dataconnect/v1/oauth2/authorize"

# Body mode cuts fixed widths: 36 bytes of client_id and client_secret, 46 of refresh_token.
CLIENT_ID = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d"
CLIENT_SECRET = "S3cr3tS3cr3tS3cr3tS3cr3tS3cr3tS3cr3t"
CODE = "AuThCoDe0123456789AuThCoDe0123"
REFRESH_TOKEN = "RtRtRt0123456789RtRtRt0123456789RtRtRt01234567"
NEW_REFRESH_TOKEN = "NwNwNw0123456789NwNwNw0123456789NwNwNw01234567"
USAGE_POINT = "12345678901234"


def token_reply(req):
    return json_reply({"access_token": "access-1", "token_type": "Bearer", "expires_in": 12600,
                       "refresh_token": NEW_REFRESH_TOKEN, "scope": "/v4/metering_data.GET",
                       "refresh_token_issued_at": "1700000000000", "issued_at": "1700000000000",
                       "usage_points_id": USAGE_POINT})


def query_of(location):
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query,
                                       keep_blank_values=True))


def test_consent_then_code_then_refresh(certs):
    assert len(CLIENT_ID) == 36 and len(CLIENT_SECRET) == 36 and len(REFRESH_TOKEN) == 46
    refresh_form = ("client_id=%s&client_secret=%s&code=&grant_type=refresh_token&refresh_token=%s"
                    % (CLIENT_ID, CLIENT_SECRET, REFRESH_TOKEN)).encode()
    with MockUpstream(certs, h2=True, script=token_reply) as mock, \
            Relay(env={**mock.relay_env(), "LOGLEVEL": "debug",
                       "REDIRECT_URI": RELAY_CALLBACK}, preexec_fn=one_loop) as relay:
        # 1. The caller sends the browser to /auth; the relay sends it on to the consent page.
        auth = relay.get("/auth?" + urllib.parse.urlencode(
            {"client_id": CLIENT_ID, "state": "caller42", "redirect_uri": CALLER_ORIGIN}))
        assert auth.status == 302
        location = auth.header("Location")
        assert location.startswith(AUTHORIZE_URL + "?")
        consent = query_of(location)
        assert consent == {"client_id": CLIENT_ID, "duration": "P6M",
                           "redirect_uri": RELAY_CALLBACK, "response_type": "code",
                           "state": "caller42-" + CALLER_ORIGIN}

        # 2. The upstream calls back with the code and the state it was given.
        back = relay.get("/redirect?" + urllib.parse.urlencode(
            {"code": CODE, "state": consent["state"], "usage_point_id": USAGE_POINT}))
        assert back.status == 302
        assert back.header("Location") == "%s?code=%s&state=caller42&usage_point_id=%s" % (
            CALLER_ORIGIN, CODE, USAGE_POINT)
        code = query_of(back.header("Location"))["code"]

        # 3. The caller redeems the code.
        first = relay.get("/token?" + urllib.parse.urlencode(
            {"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET, "code": code,
             "grant_type": "authorization_code"}))
        # 4. It renews through the query, then through the body.
        by_query = relay.get("/token?" + urllib.parse.urlencode(
            {"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET,
             "grant_type": "refresh_token", "refresh_token": REFRESH_TOKEN}))
        body = ("client_id=%s&client_secret=%s&grant_type=refresh_token&refresh_token=%s"
                % (CLIENT_ID, CLIENT_SECRET, REFRESH_TOKEN)).encode()
        by_body = relay.get("/token", method="POST", body=body,
                            headers={"Content-Type": "application/x-www-form-urlencoded"})
        lines = relay.log_lines()
        stderr = relay.stderr().decode("utf-8", "replace")

    for reply in (first, by_query, by_body):
        assert reply.status == 200, reply.body
        assert reply.header("Content-Type") == "application/json"
        record = json.loads(reply.body)
        assert record["refresh_token"] == NEW_REFRESH_TOKEN
        assert record["usage_points_id"] == USAGE_POINT

    forms = [r.body for r in mock.requests]
    assert forms == [
        ("client_id=%s&client_secret=%s&code=%s&grant_type=authorization_code"
         % (CLIENT_ID, CLIENT_SECRET, CODE)).encode(),
        refresh_form,
        refresh_form,
    ]
    assert {(r.method, r.path, r.protocol) for r in mock.requests} == {
        ("POST", "/v1/oauth2/token", "h2")}
    assert mock.connections() == [1]

    # Secrets never reach the log, although every entry was written at debug.
    assert any("New token request" in line for line in lines)
    for secret in (CLIENT_SECRET, REFRESH_TOKEN, NEW_REFRESH_TOKEN):
        leaks = [line for line in lines if secret in line]
        assert leaks == [], leaks
        assert secret not in stderr

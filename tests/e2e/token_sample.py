"""A token record as the mock upstream sends it, and the reply the relay makes of it."""

TOKEN = {"access_token": "at-1", "token_type": "Bearer", "expires_in": 3600,
         "refresh_token": "rt-1", "scope": "openid", "refresh_token_issued_at": "1700000000",
         "issued_at": "1700000001", "usage_points_id": "12345678901234"}
TOKEN_JSON = (b'{"access_token":"at-1","token_type":"Bearer","expires_in":3600,'
              b'"refresh_token":"rt-1","scope":"openid","refresh_token_issued_at":"1700000000",'
              b'"issued_at":"1700000001","usage_points_id":"12345678901234"}\n')
CODE_QUERY = "/token?client_id=cid&client_secret=sec&code=c0de&grant_type=authorization_code"

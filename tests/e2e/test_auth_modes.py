"""The three authentication modes against the real server: /auth/config and the
WebSocket ticket route, which needs the request's identity."""
import base64
import hashlib
import hmac
import json
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

from conftest import REPO

sys.path.insert(0, str(REPO / "tests" / "support"))
from fake_oidc_provider import FakeOidcProvider, b64url, compact_json  # noqa: E402

SECRET = "e2e-shared-secret"


def call(base, method, path, headers=None):
    request = urllib.request.Request(base + path, method=method, headers=headers or {}, data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


@pytest.fixture
def serve(server_home):
    """Starts `tarnel-server _serve` with extra settings; stopped with SIGTERM afterwards."""
    processes = []

    def start(**settings):
        env = dict(server_home.env, **settings)
        processes.append(subprocess.Popen([str(server_home.server_bin), "_serve"], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        server_home.wait_healthy()
        return server_home.url

    yield start
    for process in processes:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=15)


def hs256_token(claims, secret=SECRET, header=None):
    head = header or {"alg": "HS256", "typ": "JWT"}
    signing_input = b64url(compact_json(head)) + "." + b64url(compact_json(claims))
    mac = hmac.new(secret.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64url(mac)


def assert_ticket(status, body):
    assert status == 200, body
    answer = json.loads(body)
    assert answer["expires_in_seconds"] == 60
    assert len(answer["ticket"]) == 43


def test_local_mode_needs_no_identity(serve):
    base = serve()
    assert call(base, "GET", "/auth/config") == (200, '{"auth_mode":"local","provider":null}')
    assert_ticket(*call(base, "POST", "/auth/ws-ticket"))


def test_test_jwt_mode(serve, server_home):
    base = serve(TARNEL_AUTH_MODE=" Test-JWT ", TARNEL_TEST_JWT_SECRET=SECRET)
    assert call(base, "GET", "/auth/config") == (200, '{"auth_mode":"test-jwt","provider":"test-jwt"}')
    good = hs256_token({"sub": "alice", "email": "alice@example.com", "name": "Alice", "iat": int(time.time())})
    assert_ticket(*call(base, "POST", "/auth/ws-ticket", bearer(good)))
    assert_ticket(*call(base, "POST", "/auth/ws-ticket", {"Authorization": f"BEARER {good}"}))

    refusals = [
        ({}, "Missing bearer token."),
        ({"Authorization": "Bearer   "}, "Missing bearer token."),
        ({"Authorization": f"Basic {good}"}, "Missing bearer token."),
        (bearer(hs256_token({"sub": "alice"}, secret="guessed")), "Invalid test JWT."),
        (bearer(good[:-2] + ("AA" if not good.endswith("AA") else "BB")), "Invalid test JWT."),
        (bearer(hs256_token({"sub": "alice"}, header={"alg": "none"})), "Invalid test JWT algorithm."),
        (bearer(hs256_token({"email": "x@example.com"})), "Test JWT is missing sub."),
    ]
    for headers, message in refusals:
        assert call(base, "POST", "/auth/ws-ticket", headers) == (401, json.dumps({"detail": message}, separators=(",", ":")))

    # Server-wide operations are refused outside local mode.
    assert call(base, "POST", "/ui/shutdown", bearer(good))[0] == 403
    assert good not in server_home.main_log()
    assert good.split(".")[2] not in server_home.main_log()


def test_enterprise_mode_with_an_openid_provider(serve, server_home):
    with FakeOidcProvider() as idp:
        base = serve(TARNEL_AUTH_MODE="enterprise", TARNEL_OIDC_ISSUER=idp.issuer,
                     TARNEL_OIDC_AUDIENCE="api://server-app", TARNEL_DESKTOP_CLIENT_ID="desktop-app")
        status, body = call(base, "GET", "/auth/config")
        assert status == 200, body
        assert json.loads(body) == {
            "auth_mode": "enterprise", "provider": "entra", "tenant_id": None,
            "authority": "https://login.microsoftonline.com/organizations", "desktop_client_id": "desktop-app",
            "scopes": ["api://server-app/access_as_user"], "server_audience": "api://server-app"}

        user = {"aud": "server-app", "scp": "access_as_user", "oid": "object-1", "name": "Alice"}
        for alg in ("RS256", "RS384", "RS512"):
            assert_ticket(*call(base, "POST", "/auth/ws-ticket", bearer(idp.token(alg=alg, **user))))

        now = int(time.time())
        refusals = [
            ({}, 401, "Missing bearer token."),
            (bearer(idp.token(exp=now - 10, **user)), 401, "Access token expired."),
            (bearer(idp.token(**{**user, "aud": "api://another-app"})), 401, "Invalid access token."),
            (bearer(idp.token(iss=idp.issuer + "/other", **user)), 401, "Invalid access token."),
            (bearer(idp.token(**{**user, "scp": "openid"})), 403, "Access token is missing required scope."),
            (bearer(b64url(compact_json({"alg": "none", "kid": idp.kid})) + "." + b64url(compact_json(user)) + "."),
             401, "Unsupported access token algorithm."),
        ]
        forged = idp.token(**user)
        refusals.append((bearer(forged[:-4] + ("AAAA" if not forged.endswith("AAAA") else "BBBB")), 401,
                         "Invalid access token."))
        for headers, status, message in refusals:
            assert call(base, "POST", "/auth/ws-ticket", headers) == (
                status, json.dumps({"detail": message}, separators=(",", ":")))

        # The provider rotates its key: the new key id makes the server fetch the set again.
        idp.rotate()
        assert_ticket(*call(base, "POST", "/auth/ws-ticket", bearer(idp.token(**user))))
        assert idp.fetches["discovery"] == 1
        assert idp.fetches["keys"] == 2
        assert forged not in server_home.main_log()


def test_enterprise_settings_that_cannot_work_answer_500(serve):
    base = serve(TARNEL_AUTH_MODE="enterprise", TARNEL_OIDC_ISSUER="http://127.0.0.1:9",
                 TARNEL_OIDC_AUDIENCE="api://server-app", TARNEL_DESKTOP_CLIENT_ID="desktop-app")
    assert call(base, "GET", "/auth/config") == (500, "Internal Server Error")
    assert call(base, "POST", "/auth/ws-ticket", bearer("a.b.c")) == (500, "Internal Server Error")


def test_an_unknown_mode_fails_every_check_but_not_health(serve):
    base = serve(TARNEL_AUTH_MODE="oidc")
    assert call(base, "GET", "/auth/config") == (500, "Internal Server Error")
    assert call(base, "POST", "/auth/ws-ticket") == (500, "Internal Server Error")
    assert call(base, "GET", "/health")[0] == 200

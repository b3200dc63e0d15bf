"""The three authentication modes against the real server: /auth/config and the
WebSocket ticket route, which needs the request's identity."""
import functools
import hashlib
import json
import sqlite3
import sys
import time
import urllib.error
import urllib.request

import pytest

from conftest import REPO

sys.path.insert(0, str(REPO / "tests" / "support"))
from fake_oidc_provider import FakeOidcProvider, b64url, compact_json  # noqa: E402
from ui_client import hs256_token as shared_hs256_token  # noqa: E402
from ui_client import serve as serve_port  # noqa: E402,F401  (fixture)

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
def serve(serve_port, server_home):
    """The shared `serve` fixture, answering with the server's base URL."""

    def start(**settings):
        serve_port(**settings)
        return server_home.url

    return start


# Tokens signed with this file's shared secret unless a call names another.
hs256_token = functools.partial(shared_hs256_token, secret=SECRET)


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

        # Users are named by tenant and object id, else by issuer and subject
        # (else object id, so two such users never share one name).
        for claims in [{"tid": "tenant-1", "oid": "object-2", "sub": "s2", "preferred_username": "bob@example.com"},
                       {"oid": "object-3", "sub": "subject-3", "email": "carol@example.com"},
                       {"oid": "object-4", "sub": None}]:
            assert call(base, "POST", "/auth/ws-ticket", bearer(idp.token(**{**user, "name": None, **claims})))[0] == 200
        with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as db:
            rows = db.execute("SELECT user_id, org_id, full_name, email FROM users WHERE org_id = 'default' "
                              "ORDER BY user_id").fetchall()
        issuer = idp.issuer
        assert rows == sorted([
            (f"{issuer}:object-4", "default", f"{issuer}:object-4", ""),
            (f"{issuer}:subject-1", "default", "Alice", ""),
            (f"{issuer}:subject-3", "default", f"{issuer}:subject-3", "carol@example.com"),
            ("tenant-1:object-2", "default", "bob@example.com", "bob@example.com"),
        ])


def test_enterprise_settings_that_cannot_work_answer_500(serve):
    base = serve(TARNEL_AUTH_MODE="enterprise", TARNEL_OIDC_ISSUER="http://127.0.0.1:9",
                 TARNEL_OIDC_AUDIENCE="api://server-app", TARNEL_DESKTOP_CLIENT_ID="desktop-app")
    assert call(base, "GET", "/auth/config") == (500, "Internal Server Error")
    assert call(base, "POST", "/auth/ws-ticket", bearer("a.b.c")) == (500, "Internal Server Error")


@pytest.mark.parametrize("mode", ["oidc", "  "])
def test_an_unknown_or_blank_mode_fails_every_check_but_not_health(serve, mode):
    base = serve(TARNEL_AUTH_MODE=mode)
    assert call(base, "GET", "/auth/config") == (500, "Internal Server Error")
    assert call(base, "POST", "/auth/ws-ticket") == (500, "Internal Server Error")
    assert call(base, "GET", "/ui/projects")[0] == 500
    assert call(base, "GET", "/health")[0] == 200
    # No ticket can be had, so the user interface's socket stays shut too.
    assert ws_outcome(base) == ("closed", 1008)


def register(base, project_id, token=None):
    headers = {"content-type": "application/json"}
    if token is not None:
        headers["x-tarnel-agent-token"] = token
    body = json.dumps({"cwd": "/work/agent", "command": "python agent.py", "project_id": project_id}).encode()
    request = urllib.request.Request(base + "/runner/register", method="POST", headers=headers, data=body)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def ws_outcome(base, ticket=None):
    """("open", first message) or ("closed", close code) for /ws with that ticket."""
    import asyncio

    import aiohttp

    async def connect():
        url = base.replace("http://", "ws://") + "/ws" + (f"?ticket={ticket}" if ticket else "")
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(url, timeout=aiohttp.ClientWSTimeout(ws_close=5)) as socket:
                message = await socket.receive(timeout=5)
                if message.type == aiohttp.WSMsgType.TEXT:
                    return "open", message.data
                return "closed", socket.close_code

    return asyncio.run(connect())


def test_test_jwt_users_agents_and_sockets_in_the_store(serve, server_home):
    base = serve(TARNEL_AUTH_MODE="test-jwt", TARNEL_TEST_JWT_SECRET=SECRET, TARNEL_ORG_ID="acme")
    alice = hs256_token({"sub": "alice", "email": "alice@example.com", "name": "Alice", "iat": int(time.time())})
    status, body = call(base, "POST", "/auth/ws-ticket", bearer(alice))
    assert status == 200, body
    ticket = json.loads(body)["ticket"]

    # The user is filed under the server's organisation on every authenticated request.
    with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as db:
        assert db.execute("SELECT org_id, full_name, email FROM users WHERE user_id = 'alice'").fetchall() == [
            ("acme", "Alice", "alice@example.com")]
        assert db.execute("SELECT name FROM orgs WHERE org_id = 'acme'").fetchall() == [("acme",)]
        db.execute("INSERT INTO projects (project_id, name) VALUES ('p1', 'One'), ('p2', 'Two')")
        for agent_id, project_id, token, revoked in [("a1", "p1", "tarnel_live", None),
                                                    ("a2", "p1", "tarnel_revoked", "2025-01-01 00:00:00")]:
            db.execute("INSERT INTO project_agents (agent_id, project_id, name, token_hash, revoked_at) "
                       "VALUES (?, ?, 'Agent', ?, ?)",
                       (agent_id, project_id, hashlib.sha256(token.encode()).hexdigest(), revoked))

    # The WebSocket takes the ticket once; without one it is refused with 1008.
    assert ws_outcome(base, ticket)[0] == "open"
    assert ws_outcome(base, ticket) == ("closed", 1008)
    assert ws_outcome(base) == ("closed", 1008)

    # Runners present their project's agent token.
    status, body = register(base, "p1", " tarnel_live ")
    assert status == 200, body
    assert register(base, "p2", "tarnel_live") == (403, {"detail": "Agent token is not valid for this project."})
    assert register(base, "p1", "tarnel_revoked") == (401, {"detail": "Invalid Tarnel agent token."})
    assert register(base, "p1", "tarnel_unknown") == (401, {"detail": "Invalid Tarnel agent token."})
    assert register(base, "p1") == (401, {"detail": "Missing Tarnel agent token."})
    with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as db:
        used = dict(db.execute("SELECT agent_id, last_used_at FROM project_agents").fetchall())
    assert used["a1"] is not None and used["a2"] is None
    assert "tarnel_live" not in server_home.main_log()

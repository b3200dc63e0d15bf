"""A small HTTP client for the /ui routes of a real server, signed test tokens, a
server started with chosen authentication settings, and a runner's open event
stream."""
import hashlib
import hmac
import http.client
import json
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from fake_oidc_provider import b64url, compact_json  # noqa: E402

JWT_SECRET = "e2e-ui-secret"


def hs256_token(claims, secret=JWT_SECRET, header=None):
    """An HS256-signed token of ``claims``; ``header`` replaces the usual one."""
    head = header or {"alg": "HS256", "typ": "JWT"}
    signing_input = b64url(compact_json(head)) + "." + b64url(compact_json(claims))
    mac = hmac.new(secret.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64url(mac)


def user_token(sub, email=None, name=None):
    """An HS256 token of the test-jwt mode for one user."""
    return hs256_token({"sub": sub, "email": email or f"{sub}@example.com", "name": name or sub.title(),
                        "iat": int(time.time())})


class Ui:
    """Calls routes as one caller: no credentials in local mode, a bearer token or
    an agent token otherwise."""

    def __init__(self, port, token=None, agent_token=None):
        self.port = port
        self.headers = {"content-type": "application/json"}
        if token:
            self.headers["authorization"] = f"Bearer {token}"
        if agent_token:
            self.headers["x-tarnel-agent-token"] = agent_token

    def call(self, method, path, body=None):
        raw = None if body is None else (body if isinstance(body, (str, bytes)) else json.dumps(body))
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, path, body=raw, headers=self.headers)
            answer = connection.getresponse()
            text = answer.read().decode()
        finally:
            connection.close()
        try:
            return answer.status, json.loads(text)
        except ValueError:
            return answer.status, text

    def get(self, path):
        return self.call("GET", path)

    def post(self, path, body=None):
        return self.call("POST", path, {} if body is None else body)

    def ok(self, method, path, body=None):
        status, answer = self.call(method, path, body if body is not None or method == "GET" else {})
        assert status == 200, (method, path, status, answer)
        return answer


@pytest.fixture
def serve(server_home):
    """Starts `tarnel-server _serve` with extra settings; stopped with SIGTERM afterwards."""
    processes = []

    def start(**settings):
        env = dict(server_home.env, **settings)
        processes.append(subprocess.Popen([str(server_home.server_bin), "_serve"], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        server_home.wait_healthy()
        return server_home.port

    yield start
    for process in processes:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        process.wait(timeout=15)


def wait_for(read, seconds=10.0):
    deadline = time.monotonic() + seconds
    while True:
        value = read()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def keep_event_stream(port, run_id, headers=None):
    """Holds the runner's event stream open, as a runner does, so the run is not swept."""
    def read():
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            connection.request("GET", f"/runner/events/{run_id}", headers=headers or {})
            answer = connection.getresponse()
            while answer.status == 200 and answer.readline():
                pass
        except OSError:
            pass
    threading.Thread(target=read, daemon=True).start()

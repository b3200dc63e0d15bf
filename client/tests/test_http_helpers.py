"""The recording client's server calls against a real HTTP server on the loopback interface."""
import json
import os
import socket
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from tarnel.common import http_helpers
from tarnel.common.error_detail import find_error_detail
from tarnel.common.http_helpers import (
    SERVER_URL_NOT_SET,
    ServerStatusError,
    get_server_url,
    http_get,
    http_post,
    set_agent_token,
    set_server_url,
    tarnel_auth_headers,
)

FIXTURES = Path(__file__).resolve().parents[2] / "tests" / "fixtures"

# path -> (status, content type, body)
ROUTES = {
    "/runs/missing": (404, "application/json", b'{"detail": "Run not found"}'),
    "/runner/log": (
        422,
        "application/json",
        b'{"detail": [{"type": "missing", "loc": ["body", "run_id"], "msg": "Field required"}]}',
    ),
    "/bad-request": (400, "application/json", b'{"error": "", "code": "\xc3\xa9"}'),
    "/crash": (500, "text/plain; charset=utf-8", b"Internal Server Error"),
    "/blank-crash": (500, "text/plain", b"  \n "),
    "/odd-status": (599, "text/plain", b""),
    "/moved": (302, "text/plain", b""),
    "/not-json": (200, "text/plain", b"hello"),
}


@dataclass
class Seen:
    method: str
    path: str
    client_port: int
    headers: dict
    body: bytes


@dataclass
class LoopbackServer:
    url: str
    seen: list = field(default_factory=list)
    connection_closed: threading.Event = field(default_factory=threading.Event)


def _handler(state: LoopbackServer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive

        def log_message(self, *args):
            pass

        def _answer(self):
            body = self.rfile.read(int(self.headers.get("content-length") or 0))
            headers = {name.lower(): value for name, value in self.headers.items()}
            state.seen.append(Seen(self.command, self.path, self.client_address[1], headers, body))
            if self.path in ROUTES:
                status, content_type, payload = ROUTES[self.path]
            else:
                status, content_type = 200, "application/json"
                payload = json.dumps({"path": self.path, "json": json.loads(body) if body else None}).encode()
            self.send_response(status)
            self.send_header("content-type", content_type)
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            # Closes without announcing it, as a server does when a kept-alive connection idles out.
            if self.path == "/close-after":
                self.close_connection = True

        do_GET = do_POST = _answer

    return Handler


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def shutdown_request(self, request):
        super().shutdown_request(request)
        self.state.connection_closed.set()


@pytest.fixture
def server():
    httpd = _Server(("127.0.0.1", 0), None)
    state = LoopbackServer(url=f"http://127.0.0.1:{httpd.server_address[1]}")
    httpd.state = state
    httpd.RequestHandlerClass = _handler(state)
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    set_server_url(state.url)
    yield state
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture(autouse=True)
def fresh_process_state(monkeypatch):
    monkeypatch.setattr(http_helpers, "_server_url", None)
    monkeypatch.setattr(http_helpers, "_agent_token", None)
    monkeypatch.delenv("TARNEL_ACCESS_TOKEN", raising=False)


def test_post_sends_json_and_returns_the_parsed_answer(server):
    answer = http_post("/runner/echo", {"text": "caf\u00e9 \ud83d", "n": [1, 2.5, None]})
    assert answer == {"path": "/runner/echo", "json": {"text": "caf\u00e9 \ud83d", "n": [1, 2.5, None]}}
    assert server.seen[0].method == "POST"
    assert server.seen[0].headers["content-type"] == "application/json"
    assert http_get("/health") == {"path": "/health", "json": None}


def test_each_thread_keeps_its_own_connection(server):
    http_get("/a")
    http_get("/b")
    worker = threading.Thread(target=lambda: (http_get("/c"), http_post("/d", {})))
    worker.start()
    worker.join()
    http_get("/e")
    ports = {seen.path: seen.client_port for seen in server.seen}
    assert ports["/a"] == ports["/b"] == ports["/e"]
    assert ports["/c"] == ports["/d"] != ports["/a"]


def test_connection_closed_by_the_server_is_replaced(server):
    http_get("/close-after")
    server.connection_closed.wait()
    assert http_get("/next") == {"path": "/next", "json": None}
    assert server.seen[0].client_port != server.seen[1].client_port


def test_forked_child_opens_its_own_connection(server):
    http_get("/parent")
    pid = os.fork()
    if pid == 0:
        try:
            http_get("/child")
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    ports = {seen.path: seen.client_port for seen in server.seen}
    assert ports["/child"] != ports["/parent"]


def test_headers_carry_the_tokens_read_at_each_call(server, monkeypatch):
    set_agent_token("  agent-tok \n")
    monkeypatch.setenv("TARNEL_ACCESS_TOKEN", "  access-tok ")
    assert list(tarnel_auth_headers().items()) == [
        ("x-tarnel-agent-token", "agent-tok"),
        ("authorization", "Bearer access-tok"),
    ]
    http_get("/one")
    monkeypatch.setenv("TARNEL_ACCESS_TOKEN", "   ")
    set_agent_token("   ")
    http_get("/two")
    one, two = server.seen
    assert (one.headers["x-tarnel-agent-token"], one.headers["authorization"]) == ("agent-tok", "Bearer access-tok")
    assert "x-tarnel-agent-token" not in two.headers and "authorization" not in two.headers


@pytest.mark.parametrize(
    "path, status, expected_tail",
    [
        ("/runs/missing", 404, "Client error '404 Not Found' for url '{url}' | detail=Run not found"),
        (
            "/runner/log",
            422,
            "Client error '422 Unprocessable Entity' for url '{url}' | detail="
            '[{"loc": ["body", "run_id"], "msg": "Field required", "type": "missing"}]',
        ),
        (
            "/bad-request",
            400,
            "Client error '400 Bad Request' for url '{url}' | detail=" '{"code": "\u00e9", "error": ""}',
        ),
        ("/crash", 500, "Server error '500 Internal Server Error' for url '{url}' | detail=Internal Server Error"),
        ("/blank-crash", 500, "Server error '500 Internal Server Error' for url '{url}'"),
        ("/odd-status", 599, "Server error '599' for url '{url}'"),
        ("/moved", 302, "HTTP error '302 Found' for url '{url}'"),
    ],
)
def test_error_status_carries_the_server_detail(server, path, status, expected_tail):
    with pytest.raises(ServerStatusError) as failure:
        http_post(path, {"run_id": "r1"})
    url = server.url + path
    assert str(failure.value) == expected_tail.replace("{url}", url)
    assert failure.value.status_code == status
    assert (failure.value.request.method, failure.value.request.url) == ("POST", url)


def test_success_answer_that_is_not_json_fails_to_parse(server):
    with pytest.raises(json.JSONDecodeError):
        http_get("/not-json")


def test_calls_before_the_server_url_is_set_send_nothing():
    assert get_server_url("http://fallback") == "http://fallback"
    with pytest.raises(RuntimeError, match="^" + SERVER_URL_NOT_SET.replace("?", r"\?").replace(".", r"\.") + "$"):
        http_post("/runner/log", {})


def test_transport_failure_reaches_the_caller_unchanged():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    set_server_url(f"http://127.0.0.1:{port}")
    with pytest.raises(ConnectionRefusedError):
        http_get("/health", timeout=5)


@pytest.mark.parametrize(
    "case",
    json.loads((FIXTURES / "error_detail_cases.json").read_text("utf-8"))["cases"],
    ids=lambda case: case["name"],
)
def test_error_detail_table(case):
    assert find_error_detail(case["body"]) == case["detail"]

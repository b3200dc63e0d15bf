"""The recording client's calls to the server: base URL, agent token, headers, POST and GET.

The base URL and the agent token are process-wide and written once when a run starts,
before the agent's threads make calls; afterwards they are only read, so they need no
lock. Each thread talks to the server over its own kept-alive connection.
"""
from __future__ import annotations

import json
import os
from dataclasses import dataclass
from typing import Any

from tarnel.common.error_detail import find_error_detail
from tarnel.common.thread_http_client import HttpResponse, thread_http_client

AGENT_TOKEN_HEADER = "x-tarnel-agent-token"
ACCESS_TOKEN_ENV = "TARNEL_ACCESS_TOKEN"
SERVER_URL_NOT_SET = "Server URL not set. Did you forget to use `tarnel record -- python ...`?"

# json.dumps with these separators, without building the encoder on every call.
_BODY_ENCODER = json.JSONEncoder(separators=(",", ":"))

_server_url: str | None = None
_agent_token: str | None = None


@dataclass(frozen=True)
class ServerRequest:
    """The request of a failed call. Headers are left out: they carry the tokens."""

    method: str
    url: str


class ServerStatusError(Exception):
    """The server answered with a status outside 200 to 299 (redirects included)."""

    def __init__(self, message: str, *, request: ServerRequest, response: HttpResponse) -> None:
        super().__init__(message)
        self.request = request
        self.response = response

    @property
    def status_code(self) -> int:
        return self.response.status_code


def set_server_url(url: str | None) -> None:
    global _server_url
    _server_url = url


def get_server_url(default: str | None = None) -> str | None:
    return _server_url or default


def set_agent_token(token: str | None) -> None:
    global _agent_token
    _agent_token = (token or "").strip() or None


def tarnel_auth_headers() -> dict[str, str]:
    """The agent token and the bearer access token, each only when it has a value."""
    headers: dict[str, str] = {}
    if _agent_token:
        headers[AGENT_TOKEN_HEADER] = _agent_token
    access_token = os.environ.get(ACCESS_TOKEN_ENV, "").strip()
    if access_token:
        headers["authorization"] = f"Bearer {access_token}"
    return headers


def http_post(endpoint: str, data: Any, timeout: float | None = None) -> Any:
    """POSTs ``data`` as JSON to the server URL + ``endpoint`` and returns the parsed answer.

    Without a ``timeout`` the call waits as long as the server takes.
    """
    # ensure_ascii keeps lone surrogates of recorded text sendable; the server maps them.
    body = _BODY_ENCODER.encode(data).encode("ascii")
    return _call("POST", endpoint, body, timeout)


def http_get(endpoint: str, timeout: float | None = None) -> Any:
    return _call("GET", endpoint, None, timeout)


def _call(method: str, endpoint: str, body: bytes | None, timeout: float | None) -> Any:
    if not _server_url:
        raise RuntimeError(SERVER_URL_NOT_SET)
    url = _server_url + endpoint
    headers = tarnel_auth_headers()
    headers["accept"] = "application/json"
    if body is not None:
        headers["content-type"] = "application/json"
    response = thread_http_client().request(method, url, body=body, headers=headers, timeout=timeout)
    if not 200 <= response.status_code <= 299:
        request = ServerRequest(method, url)
        raise ServerStatusError(status_error_message(request, response), request=request, response=response)
    return json.loads(response.content)


def status_error_message(request: ServerRequest, response: HttpResponse) -> str:
    status = response.status_code
    if 400 <= status <= 499:
        kind = "Client error"
    elif 500 <= status <= 599:
        kind = "Server error"
    else:
        kind = "HTTP error"
    status_text = f"{status} {response.reason or ''}".strip()
    message = f"{kind} '{status_text}' for url '{request.url}'"
    detail = find_error_detail(response.content.decode("utf-8", errors="replace"))
    if detail:
        message += f" | detail={detail}"
    return message

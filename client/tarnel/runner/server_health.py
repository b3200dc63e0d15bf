"""Whether a Tarnel server answers at a URL, and the warning for a token sent in clear."""
from __future__ import annotations

import ipaddress
import json
import os
import sys
from typing import Optional
from urllib.parse import urlsplit

from tarnel.common.constants import LOCAL_TARNEL_BACKEND_URL, SERVER_START_TIMEOUT
from tarnel.common.http_helpers import tarnel_auth_headers
from tarnel.common.log import logger
from tarnel.common.thread_http_client import thread_http_client


def _server_is_healthy(server_url: str) -> bool:
    try:
        response = thread_http_client().request(
            "GET", server_url + "/health", headers=tarnel_auth_headers(), timeout=SERVER_START_TIMEOUT
        )
        if response.status_code != 200:
            return False
        body = json.loads(response.content)
    except Exception:  # any failure to reach or read the server counts as unhealthy
        return False
    if not isinstance(body, dict) or body.get("status") != "ok" or body.get("service") != "tarnel":
        return False
    server_python = body.get("python_executable")
    if isinstance(server_python, str) and server_python:
        if os.path.realpath(server_python) != os.path.realpath(sys.executable):
            logger.debug("Server runs %s; this agent runs %s", server_python, sys.executable)
    return True


def ensure_server_running(server_url: Optional[str] = None) -> None:
    active_server_url = server_url or LOCAL_TARNEL_BACKEND_URL
    if not _server_is_healthy(active_server_url):
        raise RuntimeError(
            f"Tarnel backend is not reachable at {active_server_url}. Open the Tarnel desktop app "
            "or run `tarnel connect-agent` for an enterprise agent project."
        )


def _is_loopback_host(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def warn_if_token_sent_in_clear(server_url: str) -> None:
    """One line on standard error when the agent token would cross the network unencrypted."""
    parts = urlsplit(server_url)
    if parts.scheme == "http" and not _is_loopback_host(parts.hostname or ""):
        print(
            f"Tarnel: warning: {server_url} is plain HTTP; this project's agent token and recorded "
            "calls travel unencrypted. Use an https:// server URL.",
            file=sys.stderr,
            flush=True,
        )


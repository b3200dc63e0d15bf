"""Agent connections: the server URL and project agent token of a project that
records to a shared server, kept in the OS credential store (service
"tarnel-agent", account the project id, secret a compact JSON object with
sorted keys).

keyring is an optional dependency of the client: without it, or without a
working backend, the store counts as absent.
"""
from __future__ import annotations

import json
import sys
from dataclasses import dataclass, field
from typing import Any, Optional

from tarnel.common.credential_store import usable_keyring

AGENT_CREDENTIAL_SERVICE = "tarnel-agent"

STORE_ABSENT_MESSAGE = (
    "OS credential storage is required for Tarnel agent tokens. "
    "Install the Tarnel package with keyring support and retry."
)
# Why a project is recorded as local when no store can be asked (the usual case on a
# machine without a desktop session, so no advice to install anything).
STORE_UNAVAILABLE_REASON = "no OS credential store is available to this process"


class AgentConnectionError(RuntimeError):
    """The credential store failed a write, or holds an unusable entry."""


@dataclass(frozen=True)
class AgentConnection:
    server_url: str
    agent_token: str = field(repr=False)


def normalize_project_id(project_id: Optional[str]) -> str:
    normalized = (project_id or "").strip()
    if not normalized:
        raise ValueError("Project ID is required.")
    return normalized


def normalize_server_url(server_url: Optional[str]) -> str:
    normalized = (server_url or "").strip().rstrip("/")
    if not normalized:
        raise ValueError("Server URL is required.")
    if not normalized.startswith(("http://", "https://")):
        raise ValueError("Server URL must start with http:// or https://.")
    return normalized


def normalize_agent_token(agent_token: Optional[str]) -> str:
    normalized = (agent_token or "").strip()
    if not normalized:
        raise ValueError("Agent token is required.")
    return normalized


def agent_connection_secret(connection: AgentConnection) -> str:
    """The stored secret text, e.g. {"agent_token":"t","server_url":"https://h"}."""
    return json.dumps(
        {"agent_token": connection.agent_token, "server_url": connection.server_url},
        sort_keys=True,
        separators=(",", ":"),
    )


def parse_agent_connection_secret(project_id: str, secret: Optional[str]) -> Optional[AgentConnection]:
    """The connection held by a stored secret; None for no or an empty secret.
    Anything but an object with a valid "server_url" and "agent_token" raises
    AgentConnectionError."""
    if not secret:
        return None
    invalid = AgentConnectionError(
        f"Stored Tarnel agent credential for project '{project_id}' is invalid. "
        "Run `tarnel connect-agent` again."
    )
    try:
        data: Any = json.loads(secret)
    except (ValueError, RecursionError):
        raise invalid from None
    if not isinstance(data, dict):
        raise invalid
    server_url, agent_token = data.get("server_url"), data.get("agent_token")
    if not isinstance(server_url, str) or not isinstance(agent_token, str):
        raise invalid
    try:
        return AgentConnection(normalize_server_url(server_url), normalize_agent_token(agent_token))
    except ValueError:
        raise invalid from None


def store_agent_connection(project_id: str, server_url: str, agent_token: str) -> AgentConnection:
    """Validates, then writes the connection under the project id, replacing
    an earlier one. Raises ValueError for bad input (before the store is
    touched) and AgentConnectionError when the store fails or is absent."""
    account = normalize_project_id(project_id)
    connection = AgentConnection(normalize_server_url(server_url), normalize_agent_token(agent_token))
    failure = "Could not store Tarnel agent token in OS credential storage: "
    keyring = usable_keyring()
    if keyring is None:
        raise AgentConnectionError(failure + STORE_ABSENT_MESSAGE)
    try:
        keyring.set_password(AGENT_CREDENTIAL_SERVICE, account, agent_connection_secret(connection))
    except Exception as exc:  # every backend raises its own types; all mean "not stored"
        raise AgentConnectionError(f"{failure}{exc}") from exc
    return connection


def load_agent_connection(project_id: str) -> Optional[AgentConnection]:
    """The stored connection of the project, or None.

    When the store is absent or the read fails the project is treated as local,
    and one line on standard error says so (a missing entry stays silent).
    Raises ValueError for an empty project id and AgentConnectionError for an
    unusable stored entry.
    """
    account = normalize_project_id(project_id)
    keyring = usable_keyring()
    if keyring is None:
        _report_unreadable_store(account, STORE_UNAVAILABLE_REASON)
        return None
    try:
        secret = keyring.get_password(AGENT_CREDENTIAL_SERVICE, account)
    except Exception as exc:  # every backend raises its own types; all mean "not read"
        _report_unreadable_store(account, str(exc))
        return None
    return parse_agent_connection_secret(account, secret)


def _report_unreadable_store(project_id: str, reason: str) -> None:
    print(
        f"Tarnel: could not read the agent connection of project '{project_id}' from OS credential "
        f"storage ({' '.join(reason.split())}); recording it as a local project.",
        file=sys.stderr,
        flush=True,
    )

"""The arguments of an aiohttp call as the session sends them, and back.

An aiohttp session reads some arguments through its own settings: a relative URL is
joined to the session's base URL, and a `json` value is written by the session's own
serializer. The whitelist test and the capture need the request as it goes out (a
relative URL names no provider; a value only the session's serializer can write
would fail the capture), while the library must be called with the agent's own
arguments, which it interprets itself.
"""

from __future__ import annotations

import json
from typing import Any

# The arguments that `arguments_as_sent` and `body_as_sent` replace.
_RESOLVED_ARGUMENTS = ("str_or_url", "json")


def url_as_sent(session: Any, str_or_url: Any) -> Any:
    """The URL the session sends to: a relative one joined to the session's base URL
    by the library's own rule; any other as the agent gave it."""
    if str_or_url is None or not getattr(session, "_base_url", None):
        return str_or_url
    try:
        return str(session._build_url(str_or_url))
    except (ValueError, TypeError):
        # Not a URL: the library refuses it in its own words when called.
        return str_or_url


def json_as_sent(session: Any, value: Any) -> Any:
    """A `json` argument as the session's serializer writes it on the wire, read back
    as JSON data; the text written when it is not JSON (the call goes out all the
    same). A failure of the serializer is the one the call itself would meet."""
    if value is None:
        return None
    # The library prefers a serializer to bytes when the session has one.
    serialize = getattr(session, "_json_serialize_bytes", None) or getattr(session, "json_serialize", json.dumps)
    written = serialize(value)
    try:
        return json.loads(written)
    except ValueError:
        return written.decode("utf-8", errors="replace") if isinstance(written, bytes) else str(written)


def arguments_as_sent(session: Any, input_dict: dict[str, Any]) -> dict[str, Any]:
    """A copy of the argument map with the URL the session sends to."""
    return {**input_dict, "str_or_url": url_as_sent(session, input_dict.get("str_or_url"))}


def body_as_sent(session: Any, as_sent: dict[str, Any]) -> dict[str, Any]:
    """A copy of ``as_sent`` whose `json` value is the one the session writes; made
    only for a call that is recorded, as it serializes the body once more."""
    return {**as_sent, "json": json_as_sent(session, as_sent.get("json"))}


def agents_arguments(agents: dict[str, Any], as_sent: dict[str, Any], prepared: dict[str, Any]) -> dict[str, Any]:
    """The argument map to call the library with: the prepared one (which carries a
    server rewrite, if any) with the agent's own values back wherever the prepared
    map still holds the very value put in their place for the capture."""
    called = dict(prepared)
    for name in _RESOLVED_ARGUMENTS:
        if name in agents and called.get(name) is as_sent.get(name):
            called[name] = agents[name]
    return called

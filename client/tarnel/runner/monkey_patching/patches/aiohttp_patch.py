"""Interception of aiohttp client sessions.

`_request` of every session built after the patch is wrapped. The response is handed
to the agent at once and recorded when the agent has read its body, a read fails, or
the agent releases or closes it first (see aiohttp_capture).
"""

from __future__ import annotations

from typing import Any
from urllib.parse import urlsplit

from ..endpoint_whitelist import is_whitelisted_endpoint
from ..interception import (
    call_with_input_dict,
    copy_identity,
    exceptions_recorded,
    get_input_dict,
    is_marked,
    library_or_none,
    mark,
    passes_through,
    recording_call,
    report_patch_target_missing,
    runtime_client,
    wrap_constructor,
)
from ..parsers.aiohttp_parser import url_with_params
from ..parsers.api_types import AIOHTTP
from .aiohttp_arguments import agents_arguments, arguments_as_sent, body_as_sent
from .aiohttp_capture import attach_capture

SESSION_MARKER = "_tarnel_request_patched"


def aiohttp_patch() -> None:
    library = library_or_none("aiohttp")
    if library is None:
        return
    if not hasattr(getattr(library, "ClientSession", None), "_request"):
        report_patch_target_missing("aiohttp", "its ClientSession has no _request")
        return
    if is_marked(library.ClientSession.__init__):
        return
    wrap_constructor(library.ClientSession, patch_aiohttp_request)


def _endpoint(input_dict: dict[str, Any]) -> tuple[str | None, str, str]:
    method = input_dict.get("method")
    url = url_with_params(input_dict.get("str_or_url"), input_dict.get("params"))
    try:
        return method, url, urlsplit(url).path
    except ValueError:
        return method, url, url


def patch_aiohttp_request(session: Any) -> None:
    if getattr(session, SESSION_MARKER, False):
        return
    original = session._request

    async def _request(*args: Any, **kwargs: Any) -> Any:
        if passes_through():
            return await original(*args, **kwargs)
        input_dict = get_input_dict(original, args, kwargs)
        as_sent = arguments_as_sent(session, input_dict)
        if not is_whitelisted_endpoint(*_endpoint(as_sent)):
            return await original(*args, **kwargs)
        with recording_call():
            return await _send_recorded(original, input_dict, body_as_sent(session, as_sent))

    copy_identity(_request, original)
    # Past the session's own attribute guard, which warns about new attributes in
    # development mode: the agent must not see a difference.
    object.__setattr__(session, "_request", mark(_request))
    object.__setattr__(session, SESSION_MARKER, True)


async def _send_recorded(original: Any, input_dict: dict[str, Any], as_sent: dict[str, Any]) -> Any:
    """Records the call as the session sends it, and calls the library with the
    agent's own arguments (and the server's rewrite of the body, if any)."""
    client = runtime_client()
    prepared = client.prepare_call(as_sent, AIOHTTP, True)
    called = agents_arguments(input_dict, as_sent, prepared.input_dict)
    with exceptions_recorded(client, prepared, AIOHTTP):
        response = await call_with_input_dict(original, called)
    attach_capture(response, lambda captured: client.record_output(prepared, captured, AIOHTTP))
    return response

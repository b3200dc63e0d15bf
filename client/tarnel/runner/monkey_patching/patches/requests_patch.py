"""Interception of requests sessions.

`send` of every session built after the patch is wrapped. A recorded response reaches
the agent with its body read to the end. When that read fails, the output holds the
bytes read with the stream error, and the agent then reads the same bytes and meets
the same error, as it would have without recording.
"""

from __future__ import annotations

from typing import Any

from ..interception import (
    is_marked,
    library_or_none,
    mark_broken_body,
    recording_send,
    report_patch_target_missing,
    wrap_constructor,
)
from ..parsers.api_types import REQUESTS

# The chunk size of the library's own whole-body read.
_CHUNK_SIZE = 10 * 1024


def requests_patch() -> None:
    library = library_or_none("requests")
    if library is None:
        return
    if not hasattr(library, "Session"):
        report_patch_target_missing("requests", "has no Session")
        return
    if is_marked(library.Session.__init__):
        return
    wrap_constructor(library.Session, patch_requests_send)


def patch_requests_send(session: Any) -> None:
    original = session.send
    if is_marked(original):
        return

    session.send = recording_send(original, REQUESTS, _endpoint, read_response_body)


def _endpoint(input_dict: dict[str, Any]) -> tuple[str, str] | None:
    request = input_dict.get("request")
    # Only a prepared request has a path; the library refuses any other in its own words.
    path = getattr(request, "path_url", None)
    return None if path is None else (str(request.url), path)


class _ReplayRaw:
    """Stands in for the raw response after a failed read: gives the bytes read
    before the failure again, then the same failure. Closing closes the real one."""

    def __init__(self, raw: Any, chunks: list[bytes], error: BaseException) -> None:
        self._raw = raw
        self._pending = b"".join(chunks)
        self._error = error

    def read(self, amount: int | None = None, *args: Any, **kwargs: Any) -> bytes:
        if self._pending:
            size = len(self._pending) if amount is None or amount < 0 else amount
            chunk, self._pending = self._pending[:size], self._pending[size:]
            return chunk
        raise self._error

    def __getattr__(self, name: str) -> Any:
        if name == "stream":
            # Without it the library reads through `read`, which replays.
            raise AttributeError(name)
        return getattr(self._raw, name)


def read_response_body(response: Any) -> None:
    """Reads a streamed response to its end, as the library's `content` does."""
    if response._content_consumed:
        return
    chunks: list[bytes] = []
    try:
        for chunk in response.iter_content(_CHUNK_SIZE):
            chunks.append(chunk)
    except Exception as exc:
        mark_broken_body(response, b"".join(chunks), exc)
        response.raw = _ReplayRaw(response.raw, chunks, exc)
        response._content = False
        response._content_consumed = False
    except BaseException as exc:
        # An interruption ends the call at once; what arrived is kept for its record,
        # and the response, which the agent will never get, is closed.
        mark_broken_body(response, b"".join(chunks), exc)
        response.close()
        raise
    else:
        response._content = b"".join(chunks)
        response._content_consumed = True

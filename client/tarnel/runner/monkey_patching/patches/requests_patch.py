"""Interception of requests sessions.

`send` of every session built after the patch is wrapped. A recorded response reaches
the agent with its body read to the end. When that read fails, the output holds the
bytes read with the stream error, and the agent then reads the same bytes and meets
the same error, as it would have without recording.
"""

from __future__ import annotations

import io
import sys
from typing import Any, Iterator

from ..interception import (
    is_marked,
    library_or_none,
    mark_broken_body,
    recording_send,
    report_patch_target_missing,
    wrap_constructor,
)
from ..parsers.api_types import REQUESTS
from ..parsers.common import BODY_BYTES_ATTRIBUTE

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


def _endpoint(input_dict: dict[str, Any]) -> tuple[str, str, str] | None:
    request = input_dict.get("request")
    # Only a prepared request has a path; the library refuses any other in its own words.
    path = getattr(request, "path_url", None)
    return None if path is None else (request.method, str(request.url), path)


class _ReplayRaw:
    """Stands in for the raw response after a failed read: gives the bytes read
    before the failure again, then the same failure, once, after which the body is
    at its end; a read of the whole body fails at once, as the connection's does.
    Closing closes the real one."""

    def __init__(self, raw: Any, body: bytes, error: BaseException) -> None:
        self._raw = raw
        self._pending = body
        self._error: BaseException | None = error

    def read(self, amount: int | None = None, *args: Any, **kwargs: Any) -> bytes:
        whole = amount is None or amount < 0
        if self._pending and not (whole and self._error is not None):
            size = len(self._pending) if whole else amount
            chunk, self._pending = self._pending[:size], self._pending[size:]
            return chunk
        if self._error is not None:
            error, self._error, self._pending = self._error, None, b""
            # Raised afresh: its traceback holds the patch's own reading.
            raise error.with_traceback(None)
        return b""

    def stream(self, amount: int | None = 2**16, decode_content: Any = None) -> Iterator[bytes]:
        # Piece by piece even when no size is given, as the connection's chunks come.
        size = amount if amount is not None and amount > 0 else 2**16
        while True:
            data = self.read(size)
            if not data:
                return
            yield data

    def readinto(self, buffer: Any) -> int:
        data = self.read(len(buffer))
        buffer[: len(data)] = data
        return len(data)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


class _KeepingUndecoded:
    """Stands in for the raw response while the patch reads it through the library's
    own chunked read (so that its failures come in the library's words): gives and
    keeps the bytes as they came, content encoding and all."""

    def __init__(self, raw: Any, kept: list[bytes]) -> None:
        self._raw = raw
        self._kept = kept

    def stream(self, amount: Any = None, decode_content: Any = None) -> Iterator[bytes]:
        for chunk in self._raw.stream(amount, decode_content=False):
            self._kept.append(chunk)
            yield chunk

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


def _replayable(raw: Any) -> bool:
    """Whether ``raw`` is the library's usual raw response, unread so far, which can
    then be read again (a custom transport adapter may give any file-like object; a
    response hook may have read some of the body, decoded)."""
    module = sys.modules.get("urllib3")
    return module is not None and isinstance(raw, module.HTTPResponse) and raw.tell() == 0


class _ReplayBody(io.BytesIO):
    """The bytes of a body read before, to read again; closed once a read has reached
    its end, as the connection's own response is."""

    def __init__(self, body: bytes) -> None:
        super().__init__(body)
        self._size = len(body)
        self._read_to_end = False

    def read(self, size: int | None = -1) -> bytes:
        data = super().read(size)
        self._read_to_end = self.tell() >= self._size
        return data

    def isclosed(self) -> bool:
        return self.closed or self._read_to_end


def _library_error(exc: BaseException) -> BaseException:
    """The failure as the raw response gave it: requests wraps urllib3's own failure
    as its first argument, and wraps it again when the raw response raises it."""
    urllib3 = sys.modules.get("urllib3")
    cause = exc.args[0] if exc.args else None
    if urllib3 is not None and isinstance(cause, urllib3.exceptions.HTTPError):
        return cause
    return exc


def _replay(response: Any, raw: Any, body: bytes) -> Any:
    """A raw response that reads ``body`` (the bytes as they came) again, decoding
    them as ``raw`` would have; the agent may read it as it would have read ``raw``."""
    options: dict[str, Any] = {}
    if hasattr(raw, "version_string"):
        options["version_string"] = raw.version_string
    request = getattr(response, "request", None)
    return sys.modules["urllib3"].HTTPResponse(
        body=_ReplayBody(body),
        headers=raw.headers,
        status=raw.status,
        version=raw.version,
        reason=raw.reason,
        preload_content=False,
        decode_content=raw.decode_content,
        retries=raw.retries,
        enforce_content_length=False,
        request_method=getattr(request, "method", None),
        request_url=getattr(raw, "url", None),
        **options,
    )


def _decoded_as_far_as_possible(response: Any, raw: Any, body: bytes) -> bytes:
    """The bytes of a broken body decoded as the library gives them before the
    failure: up to the first part that does not decode."""
    decoded: list[bytes] = []
    try:
        for chunk in _replay(response, raw, body).stream(_CHUNK_SIZE, decode_content=True):
            decoded.append(chunk)
    except sys.modules["urllib3"].exceptions.HTTPError:
        pass  # what decoded before it is what the agent would have read
    return b"".join(decoded)


def read_response_body(response: Any) -> None:
    """Reads a streamed response to its end, as the library's `content` does. The
    agent then reads the body from its start, through the raw response as well as
    through the library's reads, as it would unrecorded."""
    if response._content_consumed:
        return
    raw = response.raw
    replayable = _replayable(raw)
    undecoded: list[bytes] = []
    chunks: list[bytes] = []

    def broken_body() -> bytes:
        if replayable:
            return _decoded_as_far_as_possible(response, raw, b"".join(undecoded))
        return b"".join(chunks)

    if replayable:
        response.raw = _KeepingUndecoded(raw, undecoded)
    try:
        for chunk in response.iter_content(_CHUNK_SIZE):
            if not replayable:  # else the bytes are kept as they came, then decoded
                chunks.append(chunk)
    except Exception as exc:
        partial = broken_body()
        mark_broken_body(response, partial, exc)
        response.raw = _ReplayRaw(raw, partial, _library_error(exc))
        response._content = False
        response._content_consumed = False
        return
    except BaseException as exc:
        # An interruption ends the call at once; what arrived is kept for its record,
        # and the response, which the agent will never get, is closed.
        response.raw = raw
        mark_broken_body(response, broken_body(), exc)
        response.close()
        raise
    if not replayable:
        response._content = b"".join(chunks)
        response._content_consumed = True
        return
    body = b"".join(undecoded)
    # Decoded for the record through the library's own read, so that a body that
    # does not decode fails in its words.
    response.raw = _replay(response, raw, body)
    response._content_consumed = False
    try:
        decoded = b"".join(response.iter_content(_CHUNK_SIZE))
    except Exception as exc:
        # The whole body came; the agent meets the same failure when it decodes it.
        mark_broken_body(response, broken_body(), exc)
    else:
        setattr(response, BODY_BYTES_ATTRIBUTE, decoded)
    # The agent's reads share one replay of the body, as they share the
    # connection's stream unrecorded.
    response.raw = _replay(response, raw, body)
    response._content = False
    response._content_consumed = False

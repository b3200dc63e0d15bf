"""Capture of an aiohttp response body while the agent reads it.

An aiohttp response is handed to the agent at once; its body is recorded when the
agent has read it to the end, when a read fails, or when the agent gives the
response up (release or close) before the end. `CapturingAsyncByteStream` replaces
the response's content stream and sees every byte the agent reads, by any read
operation of the library's stream.
"""

from __future__ import annotations

import asyncio
import sys
from typing import Any, Callable

from ..interception import STREAM_READ_FAILED, record_ending
from ..parsers.common import (
    BODY_BYTES_ATTRIBUTE,
    ENCODING_ATTRIBUTE,
    INCOMPLETE_DETAILS_ATTRIBUTE,
    STREAM_ERROR_ATTRIBUTE,
    stream_error_object,
)

STREAM_ABANDONED_REASON = "stream_abandoned"
STREAM_ABANDONED_MESSAGE = "Stream closed before EOF."

# (body bytes, error object or None, incomplete details or None)
FinalizeCallback = Callable[[bytes, "dict[str, str] | None", "dict[str, str] | None"], None]


def _library_iterator_type(name: str) -> Any:
    """The library's own iterator type of that name, when it offers one. Looked up
    when needed: this module is loaded before the library itself."""
    return getattr(sys.modules.get("aiohttp.streams"), name, None)


class _ReadIterator:
    """Yields what ``read`` gives until it gives empty bytes (or empty bytes and false)."""

    def __init__(self, read: Callable[[], Any]) -> None:
        self._read = read

    def __aiter__(self) -> "_ReadIterator":
        return self

    async def __anext__(self) -> Any:
        value = await self._read()
        if value == b"" or value == (b"", False):
            raise StopAsyncIteration
        return value


class CapturingAsyncByteStream:
    """A proxy of the library's stream reader that keeps the bytes read through it."""

    def __init__(self, wrapped: Any, on_finalize: FinalizeCallback) -> None:
        self._wrapped = wrapped
        self._on_finalize = on_finalize
        self._buffer = bytearray()
        self._exception: BaseException | None = None
        self._eof_callbacks: list[Callable[[], None]] = []
        self._finalized = False
        # A read cancelled since the last one that gave bytes.
        self._cancelled_read: asyncio.CancelledError | None = None

    # Reads ---------------------------------------------------------------------------

    async def _through(self, operation: str, *args: Any, **kwargs: Any) -> Any:
        try:
            result = await getattr(self._wrapped, operation)(*args, **kwargs)
        except asyncio.CancelledError as exc:
            # The agent's wait was cancelled, not the stream: after a time limit on
            # one read it may read on, and the rest of the body belongs to the record.
            # If it gives up instead, releasing or closing the response (which aiohttp
            # does when a cancelled read() or an async with block ends) records what
            # was read with this cancellation as the error.
            self._cancelled_read = exc
            raise
        except BaseException as exc:
            if operation in ("read", "readexactly") and isinstance(exc, asyncio.IncompleteReadError):
                self._buffer += exc.partial
            record_ending(lambda: self._finalize_with_error(exc), exc)
            raise
        self._keep(result[0] if operation == "readchunk" else result)
        return result

    def _keep(self, data: bytes) -> None:
        if data:
            self._cancelled_read = None  # the agent reads on
            self._buffer += data
        if self._wrapped.at_eof():
            self._finalize(None, None)

    async def readline(self, *args: Any, **kwargs: Any) -> bytes:
        return await self._through("readline", *args, **kwargs)

    async def readuntil(self, *args: Any, **kwargs: Any) -> bytes:
        return await self._through("readuntil", *args, **kwargs)

    async def read(self, n: int = -1) -> bytes:
        if n < 0:
            # The library's own read-to-the-end loop, run here so that the blocks
            # read before a failure are kept too.
            set_chunk_size = getattr(self._wrapped, "set_read_chunk_size", None)
            if set_chunk_size is not None:
                set_chunk_size(sys.maxsize)
            blocks = []
            while True:
                block = await self._through("readany")
                if not block:
                    return b"".join(blocks)
                blocks.append(block)
        return await self._through("read", n)

    async def readany(self) -> bytes:
        return await self._through("readany")

    async def readexactly(self, n: int) -> bytes:
        return await self._through("readexactly", n)

    async def readchunk(self) -> tuple[bytes, bool]:
        return await self._through("readchunk")

    def read_nowait(self, n: int = -1) -> bytes:
        try:
            data = self._wrapped.read_nowait(n)
        except BaseException as exc:
            record_ending(lambda: self._finalize_with_error(exc), exc)
            raise
        self._keep(data)
        return data

    # Iteration -----------------------------------------------------------------------

    def __aiter__(self) -> Any:
        return self._iterator(self.readline)

    def iter_any(self) -> Any:
        return self._iterator(self.readany)

    def iter_chunked(self, n: int) -> Any:
        return self._iterator(lambda: self.read(n))

    def iter_chunks(self) -> Any:
        iterator_type = _library_iterator_type("ChunkTupleAsyncStreamIterator")
        return iterator_type(self) if iterator_type is not None else _ReadIterator(self.readchunk)

    @staticmethod
    def _iterator(read: Callable[[], Any]) -> Any:
        iterator_type = _library_iterator_type("AsyncStreamIterator")
        return iterator_type(read) if iterator_type is not None else _ReadIterator(read)

    # State ---------------------------------------------------------------------------

    def exception(self) -> BaseException | None:
        return self._exception if self._exception is not None else self._wrapped.exception()

    def set_exception(self, exc: BaseException, *args: Any, **kwargs: Any) -> None:
        self._exception = exc
        passing_on = getattr(self._wrapped, "set_exception", None)
        if passing_on is not None:
            passing_on(exc, *args, **kwargs)

    def at_eof(self) -> bool:
        return self._wrapped.at_eof()

    def on_eof(self, callback: Callable[[], None]) -> None:
        if self._wrapped.at_eof():
            callback()
        else:
            self._eof_callbacks.append(callback)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._wrapped, name)

    # Finalizing ----------------------------------------------------------------------

    def finalize_incomplete(self, reason: str, message: str) -> None:
        """Records what was read: complete when the stream is at its end, else with
        the incomplete-body details."""
        if self._wrapped.at_eof():
            self._finalize(None, None)
        elif self._cancelled_read is not None:
            # Recording must not replace the cancellation the agent is ending with.
            cancelled = self._cancelled_read
            record_ending(lambda: self._finalize_with_error(cancelled), cancelled)
        else:
            self._finalize(None, {"reason": reason, "message": message})

    def _finalize_with_error(self, exc: BaseException) -> None:
        if self._finalized:
            return
        self._exception = exc
        self._finalize(stream_error_object(exc), dict(STREAM_READ_FAILED))

    def _finalize(self, error: dict[str, str] | None, incomplete: dict[str, str] | None) -> None:
        if self._finalized:
            return
        self._finalized = True
        callbacks, self._eof_callbacks = self._eof_callbacks, []
        for callback in callbacks:
            callback()
        self._on_finalize(bytes(self._buffer), error, incomplete)


def attach_capture(response: Any, record: Callable[[Any], None]) -> None:
    """Puts a capturing proxy around the response's content stream; ``record`` gets
    the response once, when its body was read to the end, failed, or was given up."""
    finalized = False

    def on_finalize(body: bytes, error: dict[str, str] | None, incomplete: dict[str, str] | None) -> None:
        nonlocal finalized
        if finalized:
            return
        finalized = True
        setattr(response, BODY_BYTES_ATTRIBUTE, body)
        setattr(response, ENCODING_ATTRIBUTE, _encoding(response))
        setattr(response, STREAM_ERROR_ATTRIBUTE, error)
        setattr(response, INCOMPLETE_DETAILS_ATTRIBUTE, incomplete)
        record(response)

    proxy = CapturingAsyncByteStream(response.content, on_finalize)
    response.content = proxy

    for name in ("release", "close"):
        _wrap_ending(response, name, proxy)


def _wrap_ending(response: Any, name: str, proxy: CapturingAsyncByteStream) -> None:
    original = getattr(response, name)

    def ending(*args: Any, **kwargs: Any) -> Any:
        try:
            proxy.finalize_incomplete(STREAM_ABANDONED_REASON, STREAM_ABANDONED_MESSAGE)
        except BaseException:
            # A failed record reaches the agent, but its response is let go all the same.
            original(*args, **kwargs)
            raise
        return original(*args, **kwargs)

    setattr(response, name, ending)


def _encoding(response: Any) -> str:
    try:
        return response.get_encoding()
    except (RuntimeError, LookupError, ValueError):
        # The library cannot tell before its own read has kept the body.
        return "utf-8"

"""Interception of httpx clients, and of the copy of the httpx client classes that
current provider SDKs ship as "httpx2"; both record under the httpx api types.

`send` of every client built after the patch is wrapped. A recorded response reaches
the agent with its body read to the end, so the output holds every event of a
stream. When that read fails, the output holds the bytes read with the stream error,
and the agent then reads the same bytes and meets the same error, as it would have
without recording.
"""

from __future__ import annotations

import sys
from types import ModuleType
from typing import Any

from tarnel.common.log import logger

from ..interception import (
    is_marked,
    library_or_none,
    mark_broken_body,
    recording_send,
    recording_send_async,
    report_patch_target_missing,
    wrap_constructor,
)
from ..parsers.api_types import HTTPX_ASYNC, HTTPX_SYNC


def httpx_patch() -> None:
    _patch_library("httpx")


def httpx2_patch() -> None:
    _patch_library("httpx2")


def _patch_library(name: str) -> None:
    library = library_or_none(name)
    if library is None:
        return
    missing = [member for member in ("Client", "AsyncClient", "SyncByteStream", "AsyncByteStream") if not hasattr(library, member)]
    if missing:
        report_patch_target_missing(name, f"has no {', '.join(missing)}")
        return
    if is_marked(library.Client.__init__):
        return
    wrap_constructor(library.Client, patch_httpx_send)
    wrap_constructor(library.AsyncClient, patch_async_httpx_send)


def _endpoint(input_dict: dict[str, Any]) -> tuple[str, str, str] | None:
    request = input_dict.get("request")
    if request is None:
        return None
    # The path as sent, as the other libraries test it: the decoded path turns the
    # "%2F" of a model ARN into a "/", which no model route admits. httpx keeps the
    # raw path percent-encoded, so ASCII.
    path = request.url.raw_path.decode("ascii").partition("?")[0]
    return request.method, str(request.url), path


def _library_of(client: Any) -> ModuleType:
    """The library whose client class ``client`` is or extends (an SDK's subclass of
    the client lives in the SDK's own module)."""
    for cls in type(client).__mro__:
        library = sys.modules.get(cls.__module__.partition(".")[0])
        if library is not None and cls in (getattr(library, "Client", None), getattr(library, "AsyncClient", None)):
            return library
    raise TypeError(f"{type(client).__qualname__} is not an httpx client")


def patch_httpx_send(client: Any) -> None:
    original = client.send
    if is_marked(original):
        return
    library = _library_of(client)

    def read_body(response: Any) -> None:
        read_response_body(response, library)

    client.send = recording_send(original, HTTPX_SYNC, _endpoint, read_body)


def patch_async_httpx_send(client: Any) -> None:
    original = client.send
    if is_marked(original):
        return
    library = _library_of(client)

    async def read_body(response: Any) -> None:
        await read_response_body_async(response, library)

    client.send = recording_send_async(original, HTTPX_ASYNC, _endpoint, read_body)


# Reading the body ------------------------------------------------------------------------

_stream_classes: dict[ModuleType, tuple[type, type, type, type]] = {}


def _streams(library: ModuleType) -> tuple[type, type, type, type]:
    """The tee and replay stream classes for one library's byte-stream types."""
    classes = _stream_classes.get(library)
    if classes is None:
        classes = _make_stream_classes(library.SyncByteStream, library.AsyncByteStream)
        _stream_classes[library] = classes
    return classes


class _ElapsedOfInner:
    """Some releases keep the elapsed time on the client's stream, not the response:
    a tee tells the one of the stream it wraps."""

    @property
    def elapsed(self) -> Any:
        return getattr(self.inner, "elapsed", None)


class _ElapsedOfTee:
    """A replay tells the elapsed time of the stream that was read."""

    @property
    def elapsed(self) -> Any:
        return self.tee.elapsed


def _make_stream_classes(sync_base: type, async_base: type) -> tuple[type, type, type, type]:
    class TeeStream(_ElapsedOfInner, sync_base):  # type: ignore[misc, valid-type]
        """Passes the raw chunks through and keeps them, with the failure of the
        transport that ended them, if any."""

        def __init__(self, inner: Any) -> None:
            self.inner = inner
            self.chunks: list[bytes] = []
            self.closed = False
            self.error: BaseException | None = None
            self.finished = False
            self._source: Any = None

        def __iter__(self):
            self._source = iter(self.inner)
            return self._read_on()

        def unread(self):
            """The raw chunks the reading left unread when it stopped early (on a body
            that does not decode), read on demand and kept."""
            if self._source is None or self.finished or self.error is not None:
                return iter(())
            return self._read_on()

        def _read_on(self):
            try:
                for chunk in self._source:
                    self.chunks.append(chunk)
                    yield chunk
            except Exception as exc:
                self.error = exc
                raise
            self.finished = True

        def close(self) -> None:
            if not self.closed:
                self.closed = True
                self.inner.close()

    class ReplayStream(_ElapsedOfTee, sync_base):  # type: ignore[misc, valid-type]
        """Gives the raw chunks read again, then the failure that ended them, if any."""

        def __init__(self, tee: Any, error: BaseException | None) -> None:
            self.tee = tee
            self.error = error

        def __iter__(self):
            yield from self.tee.chunks
            if self.error is not None:
                raise self.error
            # The rest of a body the patch stopped reading, at the agent's own pace.
            yield from self.tee.unread()

        def close(self) -> None:
            self.tee.close()

    class AsyncTeeStream(_ElapsedOfInner, async_base):  # type: ignore[misc, valid-type]
        def __init__(self, inner: Any) -> None:
            self.inner = inner
            self.chunks: list[bytes] = []
            self.closed = False
            self.error: BaseException | None = None
            self.finished = False
            self._source: Any = None

        def __aiter__(self):
            self._source = self.inner.__aiter__()
            return self._read_on()

        async def unread(self):
            if self._source is None or self.finished or self.error is not None:
                return
            async for chunk in self._read_on():
                yield chunk

        async def _read_on(self):
            try:
                async for chunk in self._source:
                    self.chunks.append(chunk)
                    yield chunk
            except Exception as exc:
                self.error = exc
                raise
            self.finished = True

        async def aclose(self) -> None:
            if not self.closed:
                self.closed = True
                await self.inner.aclose()

    class AsyncReplayStream(_ElapsedOfTee, async_base):  # type: ignore[misc, valid-type]
        def __init__(self, tee: Any, error: BaseException | None) -> None:
            self.tee = tee
            self.error = error

        async def __aiter__(self):
            for chunk in self.tee.chunks:
                yield chunk
            if self.error is not None:
                raise self.error
            async for chunk in self.tee.unread():
                yield chunk

        async def aclose(self) -> None:
            await self.tee.aclose()

    return TeeStream, ReplayStream, AsyncTeeStream, AsyncReplayStream


def _rearm_for_replay(response: Any, replay: Any) -> None:
    """Lets the agent read the response again from its first raw byte, by any of the
    library's reads, as if nothing had been read yet."""
    response.stream = replay
    response.is_stream_consumed = False
    response.is_closed = False
    response.__dict__.pop("_decoder", None)


def _finish_read(response: Any, tee: Any, replay_class: type, decoded: list[bytes], error: Exception | None) -> None:
    if error is None:
        # What the library's read() keeps: later reads of decoded bytes go over it.
        response._content = b"".join(decoded)
    else:
        mark_broken_body(response, b"".join(decoded), error)
    # The replay meets only a failure of the transport: a body that does not decode
    # fails the agent's own decoding reads again, and reads raw as it came.
    _rearm_for_replay(response, replay_class(tee, tee.error))


def read_response_body(response: Any, library: ModuleType) -> None:
    """Reads a streamed response to its end, as the library's own read does."""
    if response.is_stream_consumed:
        return
    tee_class, replay_class, _, _ = _streams(library)
    tee = response.stream = tee_class(response.stream)
    decoded: list[bytes] = []
    error = None
    try:
        for chunk in response.iter_bytes():
            decoded.append(chunk)
    except Exception as exc:
        logger.exception("Failed to materialize sync httpx response before recording")
        error = exc
    except BaseException as exc:
        # An interruption ends the call at once; what arrived is kept for its record,
        # and the response, which the agent will never get, is closed.
        mark_broken_body(response, b"".join(decoded), exc)
        response.close()
        raise
    _finish_read(response, tee, replay_class, decoded, error)


async def read_response_body_async(response: Any, library: ModuleType) -> None:
    if response.is_stream_consumed:
        return
    _, _, tee_class, replay_class = _streams(library)
    tee = response.stream = tee_class(response.stream)
    decoded: list[bytes] = []
    error = None
    try:
        async for chunk in response.aiter_bytes():
            decoded.append(chunk)
    except Exception as exc:
        logger.exception("Failed to materialize async httpx response before recording")
        error = exc
    except BaseException as exc:  # a cancellation or an interruption, as above
        mark_broken_body(response, b"".join(decoded), exc)
        await response.aclose()
        raise
    _finish_read(response, tee, replay_class, decoded, error)

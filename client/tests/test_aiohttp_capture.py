"""The capturing proxy around aiohttp's own stream reader."""

from __future__ import annotations

import asyncio
from unittest import mock

import aiohttp
import pytest

from tarnel.runner.monkey_patching.patches.aiohttp_capture import CapturingAsyncByteStream

pytestmark = pytest.mark.asyncio


def _reader(data: bytes) -> aiohttp.StreamReader:
    protocol = mock.Mock(_reading_paused=False)
    reader = aiohttp.StreamReader(protocol, 2**16, loop=asyncio.get_running_loop())
    reader.feed_data(data)
    reader.feed_eof()
    return reader


def _capture(reader):
    finalized = []
    proxy = CapturingAsyncByteStream(reader, lambda body, error, incomplete: finalized.append((body, error, incomplete)))
    return proxy, finalized


async def test_an_incomplete_read_keeps_the_partial_bytes_and_runs_eof_callbacks():
    proxy, finalized = _capture(_reader(b"0123456789"))
    eof_seen = []
    proxy.on_eof(lambda: eof_seen.append(True))
    with pytest.raises(asyncio.IncompleteReadError) as caught:
        await proxy.readexactly(20)
    assert proxy.exception() is caught.value
    assert eof_seen == [True]
    assert finalized == [
        (
            b"0123456789",
            {"type": "IncompleteReadError", "message": str(caught.value)},
            {"reason": "stream_error", "message": "Stream read failed before EOF."},
        )
    ]


async def test_finalizing_happens_once_and_the_first_way_wins():
    proxy, finalized = _capture(_reader(b"line 1\nline 2\n"))
    chunks = [chunk async for chunk, _ in proxy.iter_chunks()]
    proxy.finalize_incomplete("stream_abandoned", "Stream closed before EOF.")
    assert b"".join(chunks) == b"line 1\nline 2\n"
    assert finalized == [(b"line 1\nline 2\n", None, None)]
    later = []
    proxy.on_eof(lambda: later.append(True))
    assert later == [True]

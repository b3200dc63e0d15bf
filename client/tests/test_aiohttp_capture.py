"""The capturing proxy around aiohttp's own stream reader."""

from __future__ import annotations

import asyncio
from unittest import mock

import aiohttp
import pytest

from tarnel.runner.monkey_patching import interception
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


async def test_a_cancelled_read_leaves_the_stream_to_be_read_on_or_given_up(monkeypatch):
    monkeypatch.setattr(interception.run_context, "get_run_id", lambda: "run-1")  # inside a run
    protocol = mock.Mock(_reading_paused=False)
    reader = aiohttp.StreamReader(protocol, 2**16, loop=asyncio.get_running_loop())
    proxy, finalized = _capture(reader)
    reader.feed_data(b"data: 1\n")
    assert await proxy.readline() == b"data: 1\n"
    with pytest.raises(asyncio.TimeoutError):  # a time limit on one read, nothing arriving
        await asyncio.wait_for(proxy.readline(), 0.01)
    assert finalized == []
    reader.feed_data(b"data: 2\n")
    reader.feed_eof()
    assert await proxy.readline() == b"data: 2\n"
    assert await proxy.readline() == b""
    assert finalized == [(b"data: 1\ndata: 2\n", None, None)]

    # Given up after a cancelled read: what was read, with the cancellation.
    reader = aiohttp.StreamReader(protocol, 2**16, loop=asyncio.get_running_loop())
    proxy, finalized = _capture(reader)
    reader.feed_data(b"data: 1\n")
    task = asyncio.ensure_future(proxy.read())
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert finalized == []
    assert proxy.read_nowait() == b""  # nothing more has come: not a read that went on
    proxy.finalize_incomplete("stream_abandoned", "Stream closed before EOF.")
    assert finalized == [
        (
            b"data: 1\n",
            {"type": "CancelledError", "message": "CancelledError"},
            {"reason": "stream_error", "message": "Stream read failed before EOF."},
        )
    ]

    # A failure to record then is logged: the agent ends with its cancellation.
    def refused(body, error, incomplete):
        raise RuntimeError("server gone")

    reader = aiohttp.StreamReader(protocol, 2**16, loop=asyncio.get_running_loop())
    proxy = CapturingAsyncByteStream(reader, refused)
    task = asyncio.ensure_future(proxy.read())
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    proxy.finalize_incomplete("stream_abandoned", "Stream closed before EOF.")

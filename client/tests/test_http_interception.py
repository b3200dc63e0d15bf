"""Interception of httpx, requests and aiohttp, driven through the real libraries and
the real provider SDKs against a fake provider on a loopback port."""

from __future__ import annotations

import asyncio
import base64
import datetime
import json
import pickle
import signal
import threading
import time
import _thread
from urllib.parse import unquote

import aiohttp
import anthropic
import httpx
import openai
import pytest
import requests

from tarnel.common.redaction import REDACTED_SECRET
from tarnel.runner import context

REPLY = "Hello from the fake provider."


def _openai(provider, is_async=False):
    cls = openai.AsyncOpenAI if is_async else openai.OpenAI
    return cls(base_url=provider.url + "/v1", api_key="sk-test-secret-000000", max_retries=0)


def _anthropic(provider, is_async=False):
    cls = anthropic.AsyncAnthropic if is_async else anthropic.Anthropic
    return cls(base_url=provider.url, api_key="ak-test-secret-000000", max_retries=0)


# Provider SDK calls --------------------------------------------------------------------


def _openai_chat(provider, stream, is_async):
    client = _openai(provider, is_async)
    kwargs = dict(model="gpt-fake", messages=[{"role": "user", "content": "Say hi"}])

    def text_of(result):
        return result.choices[0].message.content

    def text_of_chunks(chunks):
        return "".join(chunk.choices[0].delta.content or "" for chunk in chunks if chunk.choices)

    if not is_async:
        result = client.chat.completions.create(stream=stream, **kwargs)
        return text_of_chunks(list(result)) if stream else text_of(result)

    async def run():
        result = await client.chat.completions.create(stream=stream, **kwargs)
        return text_of_chunks([chunk async for chunk in result]) if stream else text_of(result)

    return asyncio.run(run())


def _openai_responses(provider, stream, is_async):
    client = _openai(provider, is_async)
    if not is_async:
        if stream:
            events = list(client.responses.create(model="gpt-fake", input="Say hi", stream=True))
            return "".join(event.delta for event in events if event.type == "response.output_text.delta")
        return client.responses.create(model="gpt-fake", input="Say hi").output_text

    async def run():
        if stream:
            events = [event async for event in await client.responses.create(model="gpt-fake", input="Say hi", stream=True)]
            return "".join(event.delta for event in events if event.type == "response.output_text.delta")
        return (await client.responses.create(model="gpt-fake", input="Say hi")).output_text

    return asyncio.run(run())


def _anthropic_messages(provider, stream, is_async):
    client = _anthropic(provider, is_async)
    kwargs = dict(model="claude-fake", max_tokens=50, messages=[{"role": "user", "content": "Say hi"}])
    if not is_async:
        if stream:
            with client.messages.stream(**kwargs) as events:
                return events.get_final_text()
        return client.messages.create(**kwargs).content[0].text

    async def run():
        if stream:
            async with client.messages.stream(**kwargs) as events:
                return await events.get_final_text()
        return (await client.messages.create(**kwargs)).content[0].text

    return asyncio.run(run())


SDK_CALLS = [
    pytest.param(_openai_chat, "/v1/chat/completions", id="openai-chat"),
    pytest.param(_openai_responses, "/v1/responses", id="openai-responses"),
    pytest.param(_anthropic_messages, "/v1/messages", id="anthropic-messages"),
]


@pytest.mark.parametrize("is_async", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("stream", [False, True], ids=["json", "stream"])
@pytest.mark.parametrize("call, route", SDK_CALLS)
def test_provider_sdk_calls_are_recorded(provider, in_run, call, route, stream, is_async):
    assert call(provider, stream, is_async) == REPLY

    [recorded] = in_run.calls
    assert recorded.api_type == ("httpx.AsyncClient.send" if is_async else "httpx.Client.send")
    assert recorded.prepare_runtime_priors is True
    assert recorded.finalizations == 1 and recorded.error is None
    raw_in = recorded.input["raw"]
    assert raw_in["url"] == provider.url + route
    assert raw_in["body"]["model"] in ("gpt-fake", "claude-fake")
    raw_out = recorded.output["raw"]
    assert raw_out["status_code"] == 200
    assert raw_out["request_url"] == provider.url + route
    if stream:
        assert raw_out["_response_format"] == "sse"
        events = raw_out["sse"]["events"]
        assert len(events) > 3 and raw_out["content"] == [event["data"] for event in events]
    else:
        assert "_response_format" not in raw_out
        assert isinstance(raw_out["content"], dict)


def test_credentials_stay_out_of_recordings(provider, in_run):
    client = _openai(provider)
    client.chat.completions.create(model="gpt-fake", messages=[{"role": "user", "content": "hi"}])
    httpx.post(provider.url + "/v1/chat/completions?key=query-secret-000&x=1", json={"model": "m"}, headers={"x-goog-api-key": "goog-secret-000"})

    dumped = json.dumps([call.input for call in in_run.calls] + [call.output for call in in_run.calls])
    for secret in ("sk-test-secret", "query-secret", "goog-secret"):
        assert secret not in dumped
    for call in in_run.calls:
        serialised = pickle.loads(base64.b64decode(call.output["raw"]["_obj_str"]))
        assert "sk-test-secret" not in repr(serialised) and "query-secret" not in repr(serialised)
    assert in_run.calls[1].input["raw"]["url"] == provider.url + "/v1/chat/completions?x=1"
    # The live request kept its key: the provider received it.
    assert provider.requests[-1].path.endswith("?key=query-secret-000&x=1")

    # A password in the URL's user-info is masked too (the user name stays).
    with_user = provider.url.replace("://", "://alice:url-secret-000@") + "/v1/chat/completions"
    httpx.post(with_user, json={"model": "m"})
    recorded = in_run.calls[-1]
    assert recorded.input["raw"]["url"] == provider.url.replace("://", f"://alice:{REDACTED_SECRET}@") + "/v1/chat/completions"
    assert "url-secret" not in json.dumps(recorded.input) + json.dumps(recorded.output)
    assert "url-secret" not in repr(pickle.loads(base64.b64decode(recorded.output["raw"]["_obj_str"])))


# Streams read before the agent gets them --------------------------------------------


def _stream_body(provider):
    return {"model": "gpt-fake", "stream": True, "messages": []}


def test_httpx_stream_is_read_before_the_agent_gets_it(provider, in_run):
    with httpx.Client() as client:
        with client.stream("POST", provider.url + "/v1/chat/completions", json=_stream_body(provider)) as response:
            assert in_run.calls[0].finalizations == 1
            lines = [line for line in response.iter_lines() if line]
    assert lines[-1] == "data: [DONE]"
    assert in_run.calls[0].output["raw"]["content"][-1] == "[DONE]"


@pytest.mark.parametrize("make_client", [httpx.Client, lambda: _openai_httpx_client_class()()], ids=["httpx", "sdk-copy"])
def test_a_recorded_stream_still_tells_its_elapsed_time(provider, in_run, make_client):
    with make_client() as client:
        with client.stream("POST", provider.url + "/v1/chat/completions", json=_stream_body(provider)) as response:
            assert [line for line in response.iter_lines() if line][-1] == "data: [DONE]"
        assert response.elapsed.total_seconds() >= 0


def _openai_httpx_client_class():
    # The client class the provider SDKs send through (their own copy of httpx).
    import httpx2

    return httpx2.Client


def test_requests_stream_is_read_before_the_agent_gets_it(provider, in_run):
    response = requests.post(provider.url + "/v1/chat/completions", json=_stream_body(provider), stream=True)
    assert in_run.calls[0].finalizations == 1
    assert b"data: [DONE]" in b"".join(response.iter_content(7))
    # A requests response is never read as an event stream.
    assert isinstance(in_run.calls[0].output["raw"]["content"], str)


def _outcome(read):
    try:
        return read()
    except Exception as exc:
        return type(exc)


_REQUESTS_READS = {
    "raw": lambda response: response.raw.read(),
    "content": lambda response: response.content,
    "content-then-raw": lambda response: (_outcome(lambda: response.content), _outcome(response.raw.read)),
    "raw-then-closed": lambda response: (response.raw.read(), response.raw.closed),
    "lines": lambda response: list(response.iter_lines()),
}


@pytest.mark.parametrize("read", _REQUESTS_READS.values(), ids=_REQUESTS_READS.keys())
@pytest.mark.parametrize("body", ["event-stream", "gzip-json", "corrupt-gzip"])
def test_a_recorded_requests_stream_reads_as_it_would_unrecorded(provider, recorder, body, read):
    # The patch read the body before the agent got it; the agent still reads it from
    # its start, as it came (compressed or not) or decoded, with the same failures.
    provider.script.gzip = body != "event-stream"
    provider.script.gzip_corrupt = body == "corrupt-gzip"
    request = {"model": "gpt-fake", "messages": [], "stream": body == "event-stream"}

    def post():
        return requests.post(provider.url + "/v1/chat/completions", json=request, stream=True)

    unrecorded = _outcome(lambda: read(post()))
    with context.bind_run_id("run-test"):
        recorded = _outcome(lambda: read(post()))
    assert recorded == unrecorded
    [call] = recorder.calls
    assert call.finalizations == 1
    content = call.output["raw"]["content"]
    if body == "gzip-json":
        assert content["object"] == "chat.completion"
    elif body == "corrupt-gzip":
        assert content == ""  # nothing decodes before the bad checksum; no compressed bytes


_HTTPX_READS = {
    "raw": lambda response: b"".join(response.iter_raw()),
    "read": lambda response: response.read(),
    "lines": lambda response: list(response.iter_lines()),
}


@pytest.mark.parametrize("read", _HTTPX_READS.values(), ids=_HTTPX_READS.keys())
def test_a_recorded_httpx_body_that_does_not_decode_reads_as_it_would_unrecorded(provider, recorder, read):
    provider.script.gzip = True
    provider.script.gzip_corrupt = True

    def outcome():
        with httpx.Client() as client:
            with client.stream("POST", provider.url + "/v1/chat/completions", json={"model": "gpt-fake"}) as response:
                return _outcome(lambda: read(response))

    unrecorded = outcome()
    with context.bind_run_id("run-test"):
        recorded = outcome()
    assert recorded == unrecorded
    [call] = recorder.calls
    assert call.finalizations == 1
    assert call.output["raw"]["error"]["type"] == "DecodingError"


def test_an_async_httpx_body_that_does_not_decode_still_reads_raw(provider, recorder):
    provider.script.gzip = True
    provider.script.gzip_corrupt = True

    async def raw_body():
        async with httpx.AsyncClient() as client:
            async with client.stream("POST", provider.url + "/v1/chat/completions", json={"model": "gpt-fake"}) as response:
                return b"".join([chunk async for chunk in response.aiter_raw()])

    unrecorded = asyncio.run(raw_body())
    with context.bind_run_id("run-test"):
        assert asyncio.run(raw_body()) == unrecorded


_BROKEN_REQUESTS_READS = {
    "raw": lambda response: response.raw.read(),
    "raw-stream": lambda response: b"".join(response.raw.stream(64)),
    "content-twice": lambda response: (_outcome(lambda: response.content), _outcome(lambda: response.content)),
    "lines": lambda response: list(response.iter_lines()),
    "events-before-the-failure": lambda response: _events_until_failure(response.iter_content(None)),
}


def _events_until_failure(chunks):
    events = 0
    try:
        for chunk in chunks:
            events += chunk.count(b"data:")
    except Exception as exc:
        return events, type(exc)
    return events, None


@pytest.mark.parametrize("read", _BROKEN_REQUESTS_READS.values(), ids=_BROKEN_REQUESTS_READS.keys())
def test_a_recorded_requests_stream_broken_in_transport_reads_as_it_would_unrecorded(provider, recorder, read):
    # The same events and the same failure; where the failure falls between reads of
    # a given size can differ (the bytes are replayed, not the network's chunks).
    provider.script.truncate_after = 3

    def post():
        return requests.post(provider.url + "/v1/chat/completions", json=_stream_body(provider), stream=True)

    unrecorded = _outcome(lambda: read(post()))
    with context.bind_run_id("run-test"):
        recorded = _outcome(lambda: read(post()))
    assert recorded == unrecorded
    [call] = recorder.calls
    assert call.finalizations == 1
    assert call.output["raw"]["content"].count("data:") == 3


def test_a_requests_stream_a_hook_began_to_read_is_read_on_from_there(provider, recorder):
    provider.script.gzip = True

    def post():
        # A response hook that reads the start of the body, decoded.
        hooks = {"response": lambda response, **_: [next(response.iter_content(10))] and None}
        return requests.post(provider.url + "/v1/chat/completions", json={"model": "gpt-fake"}, stream=True, hooks=hooks)

    unrecorded = post().content
    with context.bind_run_id("run-test"):
        response = post()
    assert response.content == unrecorded
    assert recorder.calls[0].finalizations == 1
    # The agent's response holds its own copy of the body only.
    assert not hasattr(response, "tarnel_body_bytes")


# Broken streams ----------------------------------------------------------------------------


def _reference_error(read):
    """The error the same read meets without recording."""
    with pytest.raises(Exception) as caught:
        read()
    return type(caught.value)


def _httpx_sync_read(provider):
    with httpx.Client() as client:
        with client.stream("POST", provider.url + "/v1/chat/completions", json=_stream_body(provider)) as response:
            return b"".join(response.iter_bytes())


def _httpx_async_read(provider):
    async def run():
        async with httpx.AsyncClient() as client:
            async with client.stream("POST", provider.url + "/v1/chat/completions", json=_stream_body(provider)) as response:
                return b"".join([chunk async for chunk in response.aiter_bytes()])

    return asyncio.run(run())


def _requests_read(provider):
    response = requests.post(provider.url + "/v1/chat/completions", json=_stream_body(provider), stream=True)
    return b"".join(response.iter_content(64))


def _aiohttp_read(provider):
    async def run():
        async with aiohttp.ClientSession() as session:
            async with session.post(provider.url + "/v1/chat/completions", json=_stream_body(provider)) as response:
                return await response.read()

    return asyncio.run(run())


def _openai_stream_read(provider):
    stream = _openai(provider).chat.completions.create(model="gpt-fake", messages=[], stream=True)
    return list(stream)


@pytest.mark.parametrize(
    "read",
    [_httpx_sync_read, _httpx_async_read, _requests_read, _aiohttp_read, _openai_stream_read],
    ids=["httpx", "httpx-async", "requests", "aiohttp", "openai-sdk"],
)
def test_a_broken_stream_is_recorded_as_a_stream_error(provider, recorder, read):
    provider.script.truncate_after = 2
    expected_error = _reference_error(lambda: read(provider))
    assert recorder.calls == []

    with context.bind_run_id("run-test"):
        with pytest.raises(expected_error):
            read(provider)

    [recorded] = recorder.calls
    assert recorded.finalizations == 1
    raw = recorded.output["raw"]
    assert raw["incomplete_details"] == {"reason": "stream_error", "message": "Stream read failed before EOF."}
    assert raw["error"]["type"] and raw["error"]["message"]
    # The two events sent before the break are kept.
    content = raw["content"]
    assert len(content) == 2 if isinstance(content, list) else content.count("data:") == 2


def _once_streaming(provider, act):
    # Acts once the provider has the request and has sent a few of its events.
    def watch():
        deadline = time.monotonic() + 10
        while not provider.requests and time.monotonic() < deadline:
            time.sleep(0.005)
        time.sleep(0.25)
        act()

    threading.Thread(target=watch, daemon=True).start()


def _interrupted(provider, call):
    # Ctrl-C while the stream is being read. A process started in the background may
    # have inherited Ctrl-C as ignored, which the simulated one respects.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        _once_streaming(provider, _thread.interrupt_main)
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        signal.signal(signal.SIGINT, previous)


def _cancelled(provider, reading):
    # The agent gives up on the call while the stream is being read.
    async def run():
        task = asyncio.ensure_future(reading())
        loop = asyncio.get_running_loop()
        _once_streaming(provider, lambda: loop.call_soon_threadsafe(task.cancel))
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())


async def _httpx_async_reading(provider):
    async with httpx.AsyncClient() as client:
        async with client.stream("POST", provider.url + "/v1/chat/completions", json=_stream_body(provider)) as response:
            return [chunk async for chunk in response.aiter_bytes()]


async def _aiohttp_reading(provider):
    async with aiohttp.ClientSession() as session:
        async with session.post(provider.url + "/v1/chat/completions", json=_stream_body(provider)) as response:
            return await response.read()


@pytest.mark.parametrize(
    "give_up, error_type",
    [
        (lambda provider: _interrupted(provider, lambda: _httpx_sync_read(provider)), "KeyboardInterrupt"),
        (lambda provider: _interrupted(provider, lambda: _requests_read(provider)), "KeyboardInterrupt"),
        (lambda provider: _cancelled(provider, lambda: _httpx_async_reading(provider)), "CancelledError"),
        (lambda provider: _cancelled(provider, lambda: _aiohttp_reading(provider)), "CancelledError"),
    ],
    ids=["httpx", "requests", "httpx-async", "aiohttp"],
)
def test_a_stream_given_up_while_read_is_recorded_with_what_arrived(provider, in_run, give_up, error_type):
    provider.script.reply = "one two three four five six seven eight nine ten"
    provider.script.delay = 0.1
    give_up(provider)
    [recorded] = in_run.calls
    assert recorded.finalizations == 1 and recorded.error is None
    raw = recorded.output["raw"]
    assert raw["incomplete_details"] == {"reason": "stream_error", "message": "Stream read failed before EOF."}
    assert raw["error"]["type"] == error_type
    # What arrived before the agent gave up (requests bodies are never read as events).
    arrived = len(raw["sse"]["events"]) if "sse" in raw else raw["content"].count("data:")
    assert 1 <= arrived < 13


def test_a_stream_read_again_after_a_break_gives_the_same_bytes_then_the_error(provider, in_run):
    provider.script.truncate_after = 2
    with httpx.Client() as client:
        with client.stream("POST", provider.url + "/v1/chat/completions", json=_stream_body(provider)) as response:
            received = []
            with pytest.raises(httpx.RemoteProtocolError):
                for chunk in response.iter_bytes():
                    received.append(chunk)
    assert b"".join(received).count(b"data:") == 2


# aiohttp: recorded as the agent reads -----------------------------------------------


def _aiohttp_session_call(provider, handle):
    async def run():
        async with aiohttp.ClientSession() as session:
            response = await session.post(provider.url + "/v1/chat/completions", json=_stream_body(provider))
            return await handle(response)

    return asyncio.run(run())


def test_aiohttp_response_read_to_its_end_is_recorded_once_complete(provider, in_run):
    eof_seen = []

    async def handle(response):
        response.content.on_eof(lambda: eof_seen.append(True))
        assert in_run.calls[0].finalizations == 0
        lines = [line async for line in response.content]
        response.release()
        return lines

    lines = _aiohttp_session_call(provider, handle)
    [recorded] = in_run.calls
    assert recorded.finalizations == 1 and eof_seen == [True]
    raw = recorded.output["raw"]
    assert "incomplete_details" not in raw and "error" not in raw
    assert raw["content"][-1] == "[DONE]" and raw["status"] == 200 and raw["method"] == "POST"
    assert b"".join(lines).count(b"data:") == len(raw["sse"]["events"])


def test_aiohttp_response_closed_half_way_is_recorded_as_abandoned(provider, in_run):
    provider.script.delay = 0.01
    eof_seen = []

    async def handle(response):
        response.content.on_eof(lambda: eof_seen.append(True))
        first = await response.content.readline()
        assert in_run.calls[0].finalizations == 0
        response.close()
        return first

    first = _aiohttp_session_call(provider, handle)
    raw = in_run.calls[0].output["raw"]
    assert in_run.calls[0].finalizations == 1 and eof_seen == [True]
    assert raw["incomplete_details"] == {"reason": "stream_abandoned", "message": "Stream closed before EOF."}
    assert raw["content"] == json.loads(first.decode().removeprefix("data: "))


@pytest.mark.parametrize("ending", ["close", "release"])
def test_aiohttp_response_let_go_when_its_record_fails(provider, in_run, monkeypatch, ending):
    provider.script.delay = 0.01

    def refuse(prepared, output, api_type):
        raise RuntimeError("Run is not active: run-test")

    monkeypatch.setattr(in_run, "record_output", refuse)

    async def handle(response):
        await response.content.readline()
        with pytest.raises(RuntimeError, match="Run is not active"):
            getattr(response, ending)()
        return response.closed, response.connection

    assert _aiohttp_session_call(provider, handle) == (True, None)


def test_aiohttp_response_never_read_stays_in_flight(provider, in_run):
    async def handle(response):
        await asyncio.sleep(0.05)
        return in_run.calls[0].finalizations

    assert _aiohttp_session_call(provider, handle) == 0


def test_aiohttp_read_operations_all_capture(provider, in_run):
    async def handle(response):
        content = response.content
        parts = [await content.readuntil(b"\n\n"), await content.readexactly(5)]
        parts.append(content.read_nowait(3))
        parts.append(await content.readany())
        async for chunk in content.iter_chunked(11):
            parts.append(chunk)
        return b"".join(parts)

    body = _aiohttp_session_call(provider, handle)
    raw = in_run.calls[0].output["raw"]
    assert in_run.calls[0].finalizations == 1
    assert raw["sse"]["events"][-1]["data"] == "[DONE]"
    assert body.count(b"data:") == len(raw["sse"]["events"])


# Pass-through --------------------------------------------------------------------------


def test_nothing_is_recorded_outside_a_run_or_with_tracing_disabled(provider, recorder):
    _openai_chat(provider, stream=False, is_async=False)
    with context.bind_run_id("run-test"), context.disable_tracing():
        _openai_chat(provider, stream=True, is_async=False)
        requests.post(provider.url + "/v1/messages", json={})
    assert recorder.calls == []
    assert len(provider.requests) == 3


# Model routes the provider SDKs build, sent to the fake provider (which answers 404:
# an error answer is recorded all the same).
_ARN_MODEL_PATH = "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A123%3Aapplication-inference-profile%2Fabc123/invoke"


def _aiohttp_post(url, body=None, **session_options):
    async def run():
        async with aiohttp.ClientSession(**session_options) as session:
            async with session.post(url, json=body or {"model": "m"}) as response:
                await response.read()

    asyncio.run(run())


def _bedrock_sdk(provider):
    client = anthropic.AnthropicBedrock(api_key="bedrock-key", aws_region="us-east-1", base_url=provider.url, max_retries=0)
    with pytest.raises(anthropic.NotFoundError):
        client.messages.create(
            model="arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/abc123",
            max_tokens=5,
            messages=[{"role": "user", "content": "hi"}],
        )


def _vertex_sdk(provider):
    client = anthropic.AnthropicVertex(region="us-east5", project_id="p", access_token="tok", base_url=provider.url + "/v1", max_retries=0)
    with pytest.raises(anthropic.NotFoundError):
        client.messages.create(model="claude-sonnet-4", max_tokens=5, messages=[{"role": "user", "content": "hi"}])


def _azure_responses_sdk(provider):
    client = openai.AzureOpenAI(api_key="k", api_version="2025-04-01-preview", azure_endpoint=provider.url, max_retries=0)
    with pytest.raises(openai.NotFoundError):
        client.responses.create(model="dep", input="hi")


_PROVIDER_ROUTE_CALLS = {
    "httpx-arn": lambda provider: httpx.post(provider.url + _ARN_MODEL_PATH, json={}),
    "httpx-async-arn": lambda provider: asyncio.run(httpx.AsyncClient().post(provider.url + _ARN_MODEL_PATH, json={})),
    "requests-arn": lambda provider: requests.post(provider.url + _ARN_MODEL_PATH, json={}),
    "aiohttp-arn": lambda provider: _aiohttp_post(provider.url + _ARN_MODEL_PATH),
    "aiohttp-base-url": lambda provider: _aiohttp_post("/v1/chat/completions", base_url=provider.url),
    "bedrock-sdk-arn": _bedrock_sdk,
    "vertex-sdk-messages": _vertex_sdk,
    "azure-sdk-responses": _azure_responses_sdk,
}


@pytest.mark.parametrize("call", _PROVIDER_ROUTE_CALLS.values(), ids=_PROVIDER_ROUTE_CALLS.keys())
def test_provider_routes_are_recorded_through_every_library(provider, in_run, call):
    call(provider)
    [received] = provider.requests
    [recorded] = in_run.calls
    # aiohttp sends ":" where the agent wrote "%3A"; the record keeps the agent's text.
    assert unquote(recorded.input["raw"]["url"]) == unquote(provider.url + received.path)
    assert recorded.output is not None or recorded.error is not None


def test_an_aiohttp_session_base_url_is_joined_before_the_whitelist_test(in_run):
    # A local model server's route is admitted by its port, which only the base URL names.
    with pytest.raises(aiohttp.ClientConnectionError):
        _aiohttp_post("/api/chat", base_url="http://127.0.0.1:11434")
    [recorded] = in_run.calls
    assert recorded.input["raw"]["url"] == "http://127.0.0.1:11434/api/chat"
    assert recorded.error is not None


def test_requests_outside_the_whitelist_pass_untouched(provider, in_run):
    httpx.get(provider.url + "/v1/models")
    requests.post(provider.url + "/v1/embeddings", json={})
    httpx.post(provider.url + "/claude-proxy/runs/r/clients/c/v1/messages", json={})
    # Listings of stored completions: a GET of a model route calls no model.
    _outcome(lambda: _openai(provider).chat.completions.list(limit=5))
    requests.get(provider.url + "/v1/chat/completions?limit=5")
    asyncio.run(_aiohttp_get(provider.url + "/v1/chat/completions"))
    assert [request.method for request in provider.requests[-3:]] == ["GET"] * 3
    assert in_run.calls == []


async def _aiohttp_get(url):
    async with aiohttp.ClientSession() as session:
        async with session.get(url) as response:
            await response.read()


def test_send_without_a_sendable_request_fails_as_the_library_does(provider, in_run):
    with httpx.Client() as client:
        with pytest.raises(TypeError, match="request"):
            client.send()
    with requests.Session() as session:
        unprepared = requests.Request("POST", provider.url + "/v1/chat/completions", json={})
        with pytest.raises(ValueError, match="You can only send PreparedRequests."):
            session.send(unprepared)
    assert in_run.calls == []


def test_a_failing_library_call_is_recorded_and_the_same_error_reaches_the_agent(in_run):
    with httpx.Client() as client:
        with pytest.raises(httpx.ConnectError) as caught:
            client.post("http://127.0.0.1:9/v1/chat/completions", json={})
    [recorded] = in_run.calls
    assert recorded.error == {"type": "ConnectError", "message": str(caught.value)}
    assert recorded.output is None


def test_a_call_through_two_intercepted_libraries_is_recorded_once(provider, in_run):
    class RequestsTransport(httpx.BaseTransport):
        def handle_request(self, request):
            answer = requests.request(request.method, str(request.url), data=request.read(), headers=dict(request.headers))
            return httpx.Response(answer.status_code, content=answer.content, headers={"content-type": "application/json"})

    with httpx.Client(transport=RequestsTransport()) as client:
        client.post(provider.url + "/v1/chat/completions", json={"model": "m"})
    assert [call.api_type for call in in_run.calls] == ["httpx.Client.send"]


def test_runs_in_concurrent_tasks_keep_their_calls_apart(provider, in_run):
    async def call(run_id):
        with context.bind_run_id(run_id), context.disable_tracing() if run_id == "quiet" else _nothing():
            async with httpx.AsyncClient() as client:
                await client.post(provider.url + "/v1/messages", json={"model": run_id})

    async def both():
        await asyncio.gather(call("loud"), call("quiet"))

    asyncio.run(both())
    assert [call.input["raw"]["body"]["model"] for call in in_run.calls] == ["loud"]


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


# Server rewrites ----------------------------------------------------------------------------


def _inject(raw):
    rewritten = json.loads(json.dumps(raw))
    rewritten["body"]["messages"][0]["content"] = "PRIORS é\n" + rewritten["body"]["messages"][0]["content"]
    rewritten["url"] = "https://elsewhere.example/v1/chat/completions"
    return rewritten


def test_a_server_rewrite_reaches_the_provider_and_never_moves_the_request(provider, in_run):
    in_run.rewrite = _inject
    _openai_chat(provider, stream=False, is_async=False)

    received = provider.requests[-1]
    assert received.json()["messages"][0]["content"] == "PRIORS é\nSay hi"
    assert b'"PRIORS \\u00e9\\nSay hi"' in received.body and b'", "' in received.body
    assert int(received.header("content-length")) == len(received.body)
    # The live request kept its host and credentials.
    assert received.header("authorization") == "Bearer sk-test-secret-000000"


_COMPACT_BODY = b'{"model":"m","messages":[{"role":"user","content":"hi"}]}'


def _requests_post_compact(provider):
    requests.Session().post(
        provider.url + "/v1/chat/completions", data=_COMPACT_BODY, headers={"Content-Type": "application/json"}, timeout=5
    )


def _aiohttp_post_compact(provider):
    # The agent measured its own body and said so.
    async def run():
        headers = {"Content-Length": str(len(_COMPACT_BODY)), "Content-Type": "application/json"}
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=5)) as session:
            async with session.post(provider.url + "/v1/chat/completions", data=_COMPACT_BODY, headers=headers) as response:
                await response.read()

    asyncio.run(run())


def _emptied(raw):
    return {**raw, "body": ""}


def _prefixed(raw):
    rewritten = json.loads(json.dumps(raw))
    rewritten["body"]["messages"][0]["content"] = "PRIORS é\n" + rewritten["body"]["messages"][0]["content"]
    return rewritten


@pytest.mark.parametrize(
    "post, rewrite, expected_body",
    [
        (_requests_post_compact, _prefixed, b'{"model": "m", "messages": [{"role": "user", "content": "PRIORS \\u00e9\\nhi"}]}'),
        (_requests_post_compact, _emptied, b""),
        (_aiohttp_post_compact, _prefixed, b'{"model": "m", "messages": [{"role": "user", "content": "PRIORS \\u00e9\\nhi"}]}'),
        (_aiohttp_post_compact, _emptied, b""),
        (
            lambda provider: _aiohttp_post("/v1/chat/completions", json.loads(_COMPACT_BODY), base_url=provider.url),
            _prefixed,
            b'{"model": "m", "messages": [{"role": "user", "content": "PRIORS \\u00e9\\nhi"}]}',
        ),
    ],
    ids=["requests-longer", "requests-emptied", "aiohttp-longer", "aiohttp-emptied", "aiohttp-base-url"],
)
def test_a_rewritten_body_arrives_whole_with_its_own_length(provider, in_run, post, rewrite, expected_body):
    in_run.rewrite = rewrite
    post(provider)
    received = provider.requests[-1]
    assert received.body == expected_body
    assert received.header("content-length") == str(len(expected_body))
    assert in_run.calls[0].output["raw"]["content"]["object"] == "chat.completion"


def _dumps_dates(value):
    return json.dumps(value, default=str)


@pytest.mark.parametrize(
    "session_options",
    [{"json_serialize": _dumps_dates}, {"json_serialize_bytes": lambda value: _dumps_dates(value).encode()}],
    ids=["text", "bytes"],
)
@pytest.mark.parametrize("rewrite", [None, _prefixed], ids=["as-is", "rewritten"])
def test_aiohttp_json_is_captured_as_the_sessions_serializer_writes_it(provider, in_run, session_options, rewrite):
    in_run.rewrite = rewrite
    body = {"model": "m", "messages": [{"role": "user", "content": "hi"}], "metadata": {"at": datetime.date(2026, 1, 1)}}
    _aiohttp_post(provider.url + "/v1/chat/completions", body, **session_options)
    [recorded] = in_run.calls
    assert recorded.input["raw"]["body"]["metadata"] == {"at": "2026-01-01"}
    sent = provider.requests[-1].json()
    assert sent["metadata"] == {"at": "2026-01-01"}
    assert sent["messages"][0]["content"] == ("hi" if rewrite is None else "PRIORS é\nhi")
    assert body["metadata"]["at"] == datetime.date(2026, 1, 1)


def test_aiohttp_json_the_session_writes_as_other_text_goes_out_and_is_recorded_as_written(provider, in_run):
    # The provider gets what the session wrote; the record keeps that text.
    _aiohttp_post(provider.url + "/v1/chat/completions", {"model": "m"}, json_serialize=lambda value: "model=m")
    assert [request.body for request in provider.requests] == [b"model=m"]
    [call] = in_run.calls
    assert call.input["raw"]["body"] == "model=m"


def test_a_rewrite_leaves_the_agents_request_object_alone(provider, in_run):
    in_run.rewrite = _inject
    with httpx.Client() as client:
        request = client.build_request("POST", provider.url + "/v1/chat/completions", json={"messages": [{"role": "user", "content": "x"}]})
        before = request.content
        client.send(request)
    assert request.content == before
    assert provider.requests[-1].json()["messages"][0]["content"] == "PRIORS é\nx"


def test_a_recorded_httpx_stream_can_still_be_read_raw(provider, recorder):
    provider.script.gzip = True

    def read_raw():
        with httpx.Client() as client:
            with client.stream("POST", provider.url + "/v1/chat/completions", json={"model": "m"}) as response:
                return b"".join(response.iter_raw())

    unrecorded = read_raw()
    with context.bind_run_id("run-test"):
        recorded = read_raw()
    assert recorded == unrecorded and recorded.startswith(b"\x1f\x8b")
    assert recorder.calls[0].output["raw"]["content"]["model"] == "m"

"""Sends a fixed set of LLM calls through the real client libraries to a fresh fake
provider and prints, as JSON, what the provider received.

    python agent_traffic.py plain      # the libraries alone
    python agent_traffic.py patched    # with the recording client loaded, outside a run
    python agent_traffic.py recorded   # inside a run, the server preparing every call
                                       # without changing it

The Host header is left out: each run gets its own port.
"""

from __future__ import annotations

import asyncio
import base64
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

MODE = sys.argv[1]
recorder = None
if MODE != "plain":
    import tarnel  # noqa: F401
if MODE == "recorded":
    import tarnel.runner.runtime_client as runtime_client_module
    from recording_runtime_client import RecordingRuntimeClient
    from tarnel.runner import context

    recorder = RecordingRuntimeClient(rewrite=lambda raw: json.loads(json.dumps(raw)))
    runtime_client_module.runtime_client = recorder
    run_binding = context.bind_run_id("run-traffic")  # kept: dropping it would unbind
    run_binding.__enter__()

import aiohttp  # noqa: E402
import anthropic  # noqa: E402
import httpx  # noqa: E402
import openai  # noqa: E402
import requests  # noqa: E402
from fake_provider import FakeProvider  # noqa: E402

MESSAGES = [{"role": "user", "content": "Caf\u00e9 \U0001f600 and a compact body"}]


def send_everything(url: str) -> None:
    chat = url + "/v1/chat/completions"
    sdk = openai.OpenAI(base_url=url + "/v1", api_key="sk-traffic", max_retries=0)
    sdk.chat.completions.create(model="gpt-fake", messages=MESSAGES)
    list(sdk.chat.completions.create(model="gpt-fake", messages=MESSAGES, stream=True))
    anthropic.Anthropic(base_url=url, api_key="ak-traffic", max_retries=0).messages.create(
        model="claude-fake", max_tokens=5, messages=MESSAGES
    )

    async def async_sdk() -> None:
        client = openai.AsyncOpenAI(base_url=url + "/v1", api_key="sk-traffic", max_retries=0)
        await client.responses.create(model="gpt-fake", input="hi")

    asyncio.run(async_sdk())
    httpx.post(chat, content=b'{"model":"m","messages":[]}', headers={"content-type": "application/json"})
    httpx.post(chat, content=b"plain text, not JSON")
    requests.post(chat, json={"model": "m", "temperature": 0.7})
    requests.post(chat, data="text body")
    requests.post(chat, data=b"\xff\xfe raw bytes")

    async def with_aiohttp() -> None:
        async with aiohttp.ClientSession() as session:
            for kwargs in ({"json": {"model": "m"}}, {"data": b"\xff\x00 bytes"}, {"data": {"form": "value"}}, {"data": "x=1"}):
                async with session.post(chat, params={"q": "1"}, **kwargs) as response:
                    await response.read()

    asyncio.run(with_aiohttp())


with FakeProvider() as provider:
    send_everything(provider.url)
    received = [
        {
            "method": request.method,
            "path": request.path,
            "headers": [[name, value] for name, value in request.headers if name.lower() != "host"],
            "body": base64.b64encode(request.body).decode("ascii"),
        }
        for request in provider.requests
    ]

print(json.dumps({"recorded": len(recorder.calls) if recorder else 0, "requests": received}))

"""Streamed LLM calls of a recorded agent, through the real server: complete streams
become nodes with their events, a broken stream becomes a node with a stream error,
and the agent meets the same failure it would have met unrecorded."""
import json

from recording_agent import agent, recording_server, running_server, provider, stored_run  # noqa: F401  (fixtures)
from recording_agent import rows

AGENT = """
import asyncio, os
import aiohttp, anthropic, httpx

base = os.environ["PROVIDER_URL"]
client = anthropic.Anthropic(base_url=base, api_key="ak-test-key-123456", max_retries=0)
with client.messages.stream(model="claude-fake", max_tokens=20, messages=[{"role": "user", "content": "Say hi"}]) as stream:
    print("anthropic:", stream.get_final_text())

async def with_aiohttp():
    async with aiohttp.ClientSession() as session:
        async with session.post(base + "/v1/chat/completions", json={"model": "gpt-fake", "stream": True, "messages": []}) as response:
            return [line async for line in response.content if line.strip()]

print("aiohttp events:", len(asyncio.run(with_aiohttp())))

httpx.post(base + "/script", json={"truncate_after": 2})
try:
    with httpx.stream("POST", base + "/v1/chat/completions", json={"model": "gpt-fake", "stream": True, "messages": []}) as response:
        for _ in response.iter_bytes():
            pass
except httpx.RemoteProtocolError as exc:
    print("broken:", type(exc).__name__)

async def broken_aiohttp():
    async with aiohttp.ClientSession() as session:
        async with session.post(base + "/v1/chat/completions", json={"model": "gpt-fake", "stream": True, "messages": []}) as response:
            await response.read()

try:
    asyncio.run(broken_aiohttp())
except aiohttp.ClientPayloadError as exc:
    print("broken aiohttp:", type(exc).__name__)
"""


def test_streamed_calls_of_a_recorded_agent(agent, recording_server, provider):
    (agent.folder / "agent.py").write_text(AGENT)
    agent.env["PROVIDER_URL"] = provider.url
    done = agent.run("--project-name", "Streams", "--", "agent.py")
    assert done.returncode == 0, done.stderr
    assert "anthropic: Hello from the fake provider." in done.stdout
    assert "broken: RemoteProtocolError" in done.stdout
    assert "broken aiohttp: ClientPayloadError" in done.stdout
    run_id = agent.run_file_content()["run_id"]

    calls = rows(recording_server, "SELECT * FROM llm_calls WHERE run_id = ? ORDER BY timestamp, rowid", run_id)
    assert [row["api_type"] for row in calls] == [
        "httpx.Client.send",
        "aiohttp.ClientSession._request",
        "httpx.Client.send",
        "aiohttp.ClientSession._request",
    ]
    anthropic_out, aiohttp_out, broken_out, broken_aiohttp_out = (json.loads(row["output_json"])["raw"] for row in calls)
    assert anthropic_out["_response_format"] == "sse" and anthropic_out["sse"]["events"][-1]["data"]["type"] == "message_stop"
    assert aiohttp_out["_response_format"] == "sse" and aiohttp_out["content"][-1] == "[DONE]"
    assert broken_out["incomplete_details"]["reason"] == "stream_error"
    assert len(broken_out["sse"]["events"]) == 2
    assert len(broken_aiohttp_out["sse"]["events"]) == 2
    assert [row["status"] for row in calls][:2] == ["success", "success"]
    # Both broken streams failed in the agent, so neither call is a success.
    for broken_call, failure in ((calls[2], "RemoteProtocolError"), (calls[3], "ClientPayloadError")):
        error = json.loads(broken_call["error"])
        assert (broken_call["status"], error["kind"], error["type"]) == ("error", "stream_error", failure)

"""The run context's in-code API and the runtime client inside a recorded agent, against the real server."""
import json

import pytest

from recording_agent import CLIENT, agent, provider, recording_server, rows, running_server, stored_run  # noqa: F401  (fixtures)


def test_subruns_metrics_and_session_text(agent, recording_server):
    (agent.folder / "agent.py").write_text(
        "import threading\n"
        "from tarnel.runner.context import launch, log, log_input, log_output\n"
        "with launch('Step') as first:\n"
        "    pass\n"
        "with launch('Step') as second:\n"
        "    pass\n"
        "def in_thread():  # a thread that does not share the main context's names\n"
        "    global third\n"
        "    with launch('Step') as third:\n"
        "        pass\n"
        "thread = threading.Thread(target=in_thread)\n"
        "thread.start()\n"
        "thread.join()\n"
        "log(score=0.75, passed=True)\n"
        "log(score=0.5)  # a repeated key is refused by the server and dropped quietly\n"
        "log_input('the question')\n"
        "log_output('the answer')\n"
        "print(first, '|', second, '|', third)\n"
    )
    done = agent.run("--project-name", "Demo", "--", "agent.py")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "Step | Step (1) | Step (2)"
    run_id = agent.run_file_content()["run_id"]
    top = stored_run(recording_server, run_id)
    assert json.loads(top["custom_metrics"]) == {"passed": True, "score": 0.75}
    assert (top["session_input"], top["session_output"]) == ("the question", "the answer")
    children = rows(recording_server, "SELECT name FROM runs WHERE parent_run_id = ? AND run_id != ? ORDER BY name",
                    run_id, run_id)
    assert [row["name"] for row in children] == ["Step", "Step (1)", "Step (2)"]


OUTLIVING_TASKS = """
import asyncio, os
import aiohttp, httpx
from tarnel.runner.context import launch

base = os.environ["PROVIDER_URL"]
httpx.post(base + "/script", json={"delay": 0.1})

async def ask(text, wait=0.0):
    await asyncio.sleep(wait)
    async with httpx.AsyncClient() as client:
        answer = await client.post(base + "/v1/chat/completions",
                                   json={"model": "m", "stream": True, "messages": [{"role": "user", "content": text}]})
    print(text, answer.status_code, flush=True)

async def main():
    async with aiohttp.ClientSession() as session:
        with launch("Sub"):
            in_flight = asyncio.create_task(ask("in flight"))
            later = asyncio.create_task(ask("started later", wait=0.3))
            response = await session.post(base + "/v1/chat/completions",
                                          json={"model": "m", "messages": [{"role": "user", "content": "read later"}]})
            await asyncio.sleep(0.05)
        body = await response.json()  # an aiohttp call is recorded as its body is read
        print("read later", response.status, body["object"], flush=True)
        await asyncio.gather(in_flight, later)

asyncio.run(main())
"""


def test_tasks_that_outlive_their_sub_run_keep_their_answers(agent, recording_server, provider):
    (agent.folder / "agent.py").write_text(OUTLIVING_TASKS)
    agent.env["PROVIDER_URL"] = provider.url
    done = agent.run("--project-name", "Demo", "--", "agent.py")
    assert done.returncode == 0, done.stderr
    assert "in flight 200" in done.stdout and "started later 200" in done.stdout
    assert "read later 200 chat.completion" in done.stdout
    run_id = agent.run_file_content()["run_id"]
    calls = rows(recording_server, "SELECT r.name, c.status, c.input_json FROM llm_calls AS c "
                                   "JOIN runs AS r ON r.run_id = c.run_id WHERE r.parent_run_id = ?", run_id)
    placed = {json.loads(call["input_json"])["raw"]["body"]["messages"][0]["content"]: (call["name"], call["status"])
              for call in calls}
    # The call the block's end overtook stays as it was; the later one goes to the parent run.
    assert placed["in flight"][0] == "Sub" and placed["in flight"][1] != "success"
    assert placed["started later"] == (stored_run(recording_server, run_id)["name"], "success")


PREPARE_AND_FINALIZE = """
import json
from tarnel.runner.runtime_client import PreparedCall, runtime_client

API = "langchain_core.tools.BaseTool.run"
def tool_input(query):
    return {"tool_name": "lookup", "tool_call_id": "c-" + query, "tool_input": {"q": query}, "_meta": {},
            "tool_input_json": json.dumps({"q": query}, sort_keys=True)}

ok = runtime_client.prepare_call(tool_input("a"), API)
runtime_client.record_output(ok, {"tool_name": "lookup", "tool_call_id": "c-a", "status": "success",
                                  "tool_output": "found", "_meta": {}}, API)
failed = runtime_client.prepare_call(tool_input("b"), API)
runtime_client.record_exception(failed, TimeoutError(), API)
unknown = PreparedCall({}, "no-such-node", "{}", ok.run_id, started_at=0.0)
try:
    runtime_client.record_output(unknown, {}, API)
except Exception as exc:
    refused = str(exc)
print(json.dumps({"ok": ok.node_uuid, "failed": failed.node_uuid, "kind": ok.node_kind,
                  "latency": ok.latency_seconds, "unknown_latency": unknown.latency_seconds, "refused": refused}))
"""


def test_prepare_and_finalize_cycle(agent, recording_server):
    if not (CLIENT / "tarnel" / "runner" / "monkey_patching" / "api_parser.py").exists():
        pytest.skip("the captured request and response parsers are not in this checkout")
    (agent.folder / "agent.py").write_text(PREPARE_AND_FINALIZE)
    done = agent.run("--project-name", "Demo", "--", "agent.py")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["kind"] == "tool" and result["latency"] >= 0 and result["unknown_latency"] is None
    assert "404" in result["refused"] and "Active LLM call not found" in result["refused"]
    run_id = agent.run_file_content()["run_id"]
    calls = {row["node_uuid"]: row for row in rows(recording_server, "SELECT * FROM llm_calls WHERE run_id = ?", run_id)}
    assert calls[result["ok"]]["status"] == "success"
    failed = calls[result["failed"]]
    assert failed["status"] == "error"
    assert json.loads(failed["error"]) == {"details": {}, "kind": "exception", "message": "TimeoutError",
                                           "source": "langchain_core.tools.BaseTool.run", "type": "TimeoutError"}

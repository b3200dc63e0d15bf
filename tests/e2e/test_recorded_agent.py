"""The whole road: a real agent using the openai SDK and requests, run under the record
entry point against the real server, with a fake LLM provider on loopback."""
import json

from recording_agent import agent, recording_server, running_server, provider, stored_run  # noqa: F401  (fixtures)
from recording_agent import rows

AGENT = """
import os, sys
import openai, requests

base = os.environ["PROVIDER_URL"]
client = openai.OpenAI(base_url=base + "/v1", api_key="sk-test-key-123456")
first = client.chat.completions.create(model="gpt-4o-mini", messages=[{"role": "user", "content": "Say hi"}])
print("first:", first.choices[0].message.content)
answer = requests.post(base + "/v1/chat/completions", headers={"authorization": "Bearer sk-test-key-123456"},
                       json={"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Again"}]})
print("second:", answer.json()["choices"][0]["message"]["content"])
requests.get(base + "/not-an-llm-route")  # not whitelisted: passes through unrecorded
"""


def test_llm_calls_of_a_recorded_agent_become_nodes(agent, recording_server, provider):
    (agent.folder / "agent.py").write_text(AGENT)
    agent.env["PROVIDER_URL"] = provider.url
    done = agent.run("--project-name", "Demo", "--", "agent.py")
    assert done.returncode == 0, done.stderr
    assert "first: Hello from the fake provider." in done.stdout
    run_id = agent.run_file_content()["run_id"]

    calls = rows(recording_server, "SELECT * FROM llm_calls WHERE run_id = ? ORDER BY timestamp, rowid", run_id)
    assert [(row["api_type"], row["node_kind"], row["status"]) for row in calls] == [
        ("httpx.Client.send", "llm", "success"),
        ("requests.Session.send", "llm", "success"),
    ]
    for row in calls:
        assert row["latency_seconds"] > 0
        assert "sk-test-key-123456" not in row["input_json"] + row["output_json"]
        trace = row["stack_trace"]
        assert trace.startswith('  File "<frozen runpy>"') and "agent.py" in trace
        assert "agent_runner" not in trace and "target_execution" not in trace
    assert json.loads(calls[0]["input_json"])["raw"]["body"]["messages"][0]["content"] == "Say hi"
    assert "first: Hello from the fake provider." in stored_run(recording_server, run_id)["log"]

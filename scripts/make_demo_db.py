#!/usr/bin/env python3
"""Builds assets/default_runs.sqlite, the demo database a new installation starts with.

The content is scripted here (no real store is ever copied), so the file can be
rebuilt at any time and holds no credentials, replay keys or agent tokens:

    python3 scripts/make_demo_db.py [OUTPUT]

Wherever a stored text names the demo project's folder it holds the placeholder
__TARNEL_DEFAULT_PROJECT_ROOT__; the first start replaces it with the user's demo
folder. The tables are created from the store's own schema text, so the file
holds every table and column of the current schema.
"""
import json
import os
import sqlite3
import sys

PLACEHOLDER = "__TARNEL_DEFAULT_PROJECT_ROOT__"
PROJECT_ID = "648c3fe7-dd42-4c3f-a01e-2e5da068e0b0"
DEMO_USER_ID = "demo-user"
SCHEMA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "storage", "sqlite",
                           "schema_tables.sql.inc")


def dumps(value, sort_keys=False):
    """The text form the recording client writes (ASCII-only, default separators)."""
    return json.dumps(value, sort_keys=sort_keys)


def schema():
    """The store's CREATE statements: the text between the raw-string wrapper lines."""
    with open(SCHEMA_FILE, encoding="utf-8") as source:
        lines = source.read().splitlines()
    assert lines[0] == 'R"sql(' and lines[-1] == ')sql"', SCHEMA_FILE
    return "\n".join(lines[1:-1])


def chat_call(question, answer, model="gpt-5.4-mini"):
    """Input and output envelopes of one recorded chat completion."""
    body = {"model": model, "messages": [
        {"role": "system", "content": "You answer questions about the files of the demo project."},
        {"role": "user", "content": question}]}
    raw_in = {"url": "https://api.openai.com/v1/chat/completions", "method": "POST",
              "headers": {"content-type": "application/json"}, "body": body}
    to_show_in = {"model": model, "messages": body["messages"]}
    response = {"id": "chatcmpl-demo", "object": "chat.completion", "model": model,
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": answer}}],
                "usage": {"prompt_tokens": 40 + len(question) // 4, "completion_tokens": 10 + len(answer) // 4}}
    raw_out = {"status_code": 200, "headers": {"content-type": "application/json"}, "body": response}
    to_show_out = {"choices": response["choices"], "usage": response["usage"]}
    return (dumps({"raw": raw_in, "to_show": to_show_in}), dumps({"raw": raw_out, "to_show": to_show_out}),
            response["usage"]["prompt_tokens"], response["usage"]["completion_tokens"])


def tool_call(name, call_id, arguments, result):
    tool_in = {"tool_name": name, "tool_call_id": call_id, "tool_input": arguments, "_meta": {},
               "tool_input_json": dumps(arguments)}
    tool_out = {"tool_name": name, "tool_call_id": call_id, "status": "success", "tool_output": result,
                "_meta": {}}
    return (dumps({"raw": tool_in, "to_show": {"tool_name": name, "tool_input": arguments}}),
            dumps({"raw": tool_out, "to_show": {"tool_output": result}}))


RUNS = [
    # run id, name, timestamp, runtime, thumb label, question, answer, with a tool step
    ("0b6f5a3e-1c2d-4e5f-8a9b-0c1d2e3f4a51", "Summarise the README", "2025-01-06 09:15:00", 4.2, 1,
     "Summarise README.md in two sentences.",
     "The demo project reads local files and answers questions about them. Run it with python agent.py.", True),
    ("1c7a6b4f-2d3e-4f50-9b0c-1d2e3f4a5b62", "List the TODO items", "2025-01-06 10:02:30", 6.8, None,
     "Which TODO items are left in agent.py?",
     "Two: handle empty files, and add a retry when the model times out.", True),
    ("2d8b7c50-3e4f-4061-8c1d-2e3f4a5b6c73", "Explain the config", "2025-01-07 14:40:10", 2.9, 0,
     "What does config.toml set?",
     "It sets the model name only.", False),
]
TOOL_NODE_UUIDS = ["9f1e2d3c-4b5a-4697-8a1b-2c3d4e5f6071", "8e0d1c2b-3a49-4586-9f0a-1b2c3d4e5f60"]
LLM_NODE_UUIDS = ["7d9c0b1a-2938-4475-8e9f-0a1b2c3d4e5f", "6c8b9a09-1827-4364-9d8e-f0a1b2c3d4e6",
                  "5b7a8f98-0716-4253-8c7d-e9f0a1b2c3d5"]


def build(path):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.executescript(schema())
    db.execute("INSERT INTO users (user_id, full_name, email, created_at) VALUES (?, ?, ?, ?)",
               (DEMO_USER_ID, "Demo User", "demo@example.invalid", "2025-01-06 09:00:00"))
    db.execute("INSERT INTO projects (project_id, name, description, created_at, last_run_at) VALUES (?, ?, ?, ?, ?)",
               (PROJECT_ID, "Tarnel demo", "A small agent that answers questions about its own files.",
                "2025-01-06 09:00:00", RUNS[-1][2]))
    db.execute("INSERT INTO user_project_locations VALUES (?, ?, ?)", (DEMO_USER_ID, PROJECT_ID, PLACEHOLDER))
    for index, (run_id, name, timestamp, runtime, thumb, question, answer, with_tool) in enumerate(RUNS):
        llm_uuid = LLM_NODE_UUIDS[index]
        nodes = [{"uuid": llm_uuid, "step_id": 1}]
        edges = []
        if with_tool:
            tool_uuid = TOOL_NODE_UUIDS[index]
            nodes.append({"uuid": tool_uuid, "step_id": 2, "raw_node_name": "read_file"})
            edges.append({"id": f"e{llm_uuid}-{tool_uuid}", "source_uuid": llm_uuid, "target_uuid": tool_uuid})
        code_version = {"branch": "main", "commit_sha": "4f2a9c1e7b3d5a6f8e0c2b4d6a8f0e1c3b5d7a9f",
                        "dirty": False, "short_commit_sha": "4f2a9c1"}
        environment = {"PWD": PLACEHOLDER, "PYTHONUNBUFFERED": "1", "VIRTUAL_ENV": PLACEHOLDER + "/.venv"}
        db.execute(
            "INSERT INTO runs (run_id, parent_run_id, project_id, user_id, graph_topology, timestamp, "
            "runtime_seconds, cwd, command, environment, code_version_json, name, custom_metrics, thumb_label, "
            "notes, log, session_input, session_output) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '{}', ?, ?, ?, ?, ?)",
            (run_id, run_id, PROJECT_ID, DEMO_USER_ID, dumps({"nodes": nodes, "edges": edges}), timestamp, runtime,
             PLACEHOLDER, "python agent.py", dumps(environment), dumps(code_version, sort_keys=True), name, thumb,
             "Take notes.", f"Reading files under {PLACEHOLDER}\nDone.", question, answer))
        input_json, output_json, tokens_in, tokens_out = chat_call(question, answer)
        db.execute(
            "INSERT INTO llm_calls (run_id, node_uuid, input_json, input_size, output_json, output_size, label, "
            "api_type, node_kind, stack_trace, status, latency_seconds, input_tokens, output_tokens, timestamp, "
            "model_provider) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (run_id, llm_uuid, input_json, len(input_json), output_json, len(output_json), "gpt-5.4-mini",
             "httpx.Client.send", "llm", f'File "{PLACEHOLDER}/agent.py", line 42, in ask', "success",
             round(runtime / 3, 3), tokens_in, tokens_out, timestamp, "openai"))
        if with_tool:
            tool_in, tool_out = tool_call("read_file", f"call_{index:02d}demo", {"path": PLACEHOLDER + "/README.md"},
                                          "# Tarnel demo\nA small agent that answers questions about its files.")
            db.execute(
                "INSERT INTO llm_calls (run_id, node_uuid, input_json, input_size, output_json, output_size, label, "
                "api_type, node_kind, status, latency_seconds, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (run_id, TOOL_NODE_UUIDS[index], tool_in, len(tool_in), tool_out, len(tool_out), "read_file",
                 "tarnel.trace", "tool", "success", 0.004, timestamp))
    db.execute("INSERT INTO annotations (run_id, groundtruth, annotated, trace_summary, created_at, updated_at) "
               "VALUES (?, ?, 1, ?, ?, ?)",
               (RUNS[0][0], "The summary is correct.", f"Read {PLACEHOLDER}/README.md and summarised it.",
                "2025-01-06T09:20:00.000Z", "2025-01-06T09:20:00.000Z"))
    db.commit()
    db.execute("VACUUM")
    db.close()


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    build(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets", "default_runs.sqlite"))

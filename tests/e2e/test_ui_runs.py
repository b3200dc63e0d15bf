"""Run routes of the real server, on runs recorded through the real Python client:
lists, detail, graph, node detail and log; edits; deletion, also of a run that is
still recording; and the refusals of bad filters, paging and ids."""
import json
import pathlib
import sqlite3
import time

import pytest

from recording_agent import agent, recording_server, running_server, rows, provider, stored_run  # noqa: F401  (fixtures)
from ui_client import Ui, serve, wait_for  # noqa: F401  (fixture)

AGENT = """
import os, pathlib, time
import openai

client = openai.OpenAI(base_url=os.environ["PROVIDER_URL"] + "/v1", api_key="sk-test-key-123456")
def ask(text):
    return client.chat.completions.create(model="gpt-4o-mini", messages=[{"role": "user", "content": text}])
print("first:", ask("Say hi").choices[0].message.content, flush=True)
gate = pathlib.Path(os.environ.get("AGENT_GATE", ""))
if os.environ.get("AGENT_GATE"):
    pathlib.Path(str(gate) + ".waiting").write_text("")
    while not gate.exists():
        time.sleep(0.05)
    try:
        ask("Again")
        print("second: recorded", flush=True)
    except Exception as error:
        print("second failed:", type(error).__name__, error, flush=True)
"""


@pytest.fixture
def ui(recording_server):
    return Ui(recording_server.port)


def record(agent, provider, name):
    (agent.folder / "agent.py").write_text(AGENT)
    agent.env["PROVIDER_URL"] = provider.url
    done = agent.run("--project-name", name, "--", "agent.py")
    assert done.returncode == 0, done.stderr
    return agent.run_file_content()["run_id"]


def listed_ids(ui):
    return [run["run_id"] for run in ui.ok("GET", "/ui/runs")["runs"]]


def test_a_recorded_run_is_listed_read_edited_and_deleted(ui, agent, provider, recording_server):
    run_id = record(agent, provider, "Listed")
    project_id = stored_run(recording_server, run_id)["project_id"]
    assert run_id in listed_ids(ui)

    table = ui.ok("GET", f"/ui/projects/{project_id}/runs")
    assert table["running"] == [] and table["finished_total"] == 1
    assert [run["run_id"] for run in table["finished"]] == [run_id]
    assert "finished_total" not in ui.ok("GET", f"/ui/projects/{project_id}/runs?offset=10")

    detail = ui.ok("GET", f"/ui/run/{run_id}")
    assert (detail["type"], detail["run_id"], detail["status"], detail["tags"]) == ("run_detail", run_id, "finished", [])
    assert "first: Hello from the fake provider." in detail["log"]
    log = ui.ok("GET", f"/ui/run/{run_id[:8]}/log")
    assert (log["type"], log["run_id"], log["log"]) == ("run_log", run_id, detail["log"])

    graph = ui.ok("GET", f"/ui/graph/{run_id}")
    [node] = graph["payload"]["nodes"]
    assert (graph["type"], node["node_kind"], node["status"]) == ("graph_update", "llm", "success")
    node_detail = ui.ok("GET", f"/ui/run/{run_id}/node/{node['uuid']}")
    assert node_detail["input"]["body.messages"] == [{"role": "user", "content": "Say hi"}]
    assert node_detail["output"]["content.choices"][0]["message.content"] == "Hello from the fake provider."
    assert node_detail["is_overwritten"] is False and node_detail["api_type"] == "httpx.Client.send"
    assert node_detail["model_provider"] == "local" and node_detail["input_size"] > 0
    assert ui.get(f"/ui/run/{run_id}/node/missing") == (
        404, {"error": f"Node not found for run_id={run_id}, node_uuid=missing."})

    # Edits reach the store for a finished run.
    ui.ok("POST", "/ui/update-run-name", {"session_id": run_id, "name": ""})
    ui.ok("POST", "/ui/update-thumb-label", {"run_id": run_id, "thumb_label": True})
    ui.ok("POST", "/ui/update-notes", {"run_id": run_id, "notes": "looks fine"})
    tag = ui.ok("POST", f"/ui/projects/{project_id}/tags", {"name": "good", "color": "#1a7f37"})["tag"]
    assert ui.ok("POST", "/ui/update-run-tags", {"run_id": run_id, "tag_ids": [tag["tag_id"], tag["tag_id"]]}) == {
        "ok": True, "tags": [tag]}
    stored = stored_run(recording_server, run_id)
    assert (stored["name"], stored["thumb_label"], stored["notes"]) == ("", 1, "looks fine")
    ui.ok("POST", "/ui/update-thumb-label", {"run_id": run_id, "thumb_label": None})
    assert stored_run(recording_server, run_id)["thumb_label"] is None
    filtered = ui.ok("GET", f"/ui/projects/{project_id}/runs?tag_id={tag['tag_id']}&label=none")
    assert [run["run_id"] for run in filtered["finished"]] == [run_id]

    demo_tag = ui.ok("POST", "/ui/projects/648c3fe7-dd42-4c3f-a01e-2e5da068e0b0/tags",
                     {"name": "demo", "color": "#0969da"})["tag"]["tag_id"]
    refusals = [
        ("/ui/update-run-tags", {"run_id": run_id, "tag_ids": [demo_tag]}, 400,
         {"error": "All tags must belong to the run's project."}),
        ("/ui/update-run-name", {"run_id": run_id}, 400, {"error": "Missing required parameter: name"}),
        ("/ui/update-run-name", {"run_id": " ", "name": "x"}, 400, {"error": "Missing required parameter: run_id"}),
        ("/ui/update-run-tags", {"run_id": "missing", "tag_ids": []}, 404, {"error": "Run not found."}),
        ("/ui/delete-runs", {"run_ids": ["", ""]}, 400, {"error": "At least one run_id is required."}),
    ]
    for path, body, status, answer in refusals:
        assert ui.post(path, body) == (status, answer), path
    for path, body in [("/ui/update-thumb-label", {"run_id": run_id}), ("/ui/update-notes", {"run_id": run_id, "notes": 3}),
                       ("/ui/delete-runs", {"run_ids": "x"})]:
        assert ui.post(path, body)[0] == 422, path

    assert ui.ok("POST", "/ui/delete-runs", {"run_ids": [run_id, run_id]}) == {"ok": True, "deleted": 1}
    assert run_id not in listed_ids(ui)
    assert wait_for(lambda: not rows(recording_server, "SELECT 1 FROM llm_calls WHERE run_id = ?", run_id)
                    and stored_run(recording_server, run_id) is None)
    assert run_id not in listed_ids(ui)
    # An unknown run still has a detail in local mode: empty and finished.
    detail = ui.ok("GET", f"/ui/run/{run_id}")
    assert (detail["name"], detail["log"], detail["status"], detail["custom_metrics"]) == ("", "", "finished", {})
    assert ui.ok("GET", f"/ui/graph/{run_id}")["payload"] == {"nodes": [], "edges": []}


def test_deleting_a_run_while_it_records_ends_it_and_refuses_its_later_calls(ui, agent, provider, recording_server):
    (agent.folder / "agent.py").write_text(AGENT)
    gate = agent.folder.parent / "gate"
    agent.env.update(PROVIDER_URL=provider.url, AGENT_GATE=str(gate))
    process = agent.start("--project-name", "Live", "--", "agent.py")
    try:
        assert wait_for(lambda: pathlib.Path(str(gate) + ".waiting").exists(), 30), process.stderr
        run_id = wait_for(lambda: agent.run_file_content() and agent.run_file_content()["run_id"])
        project_id = stored_run(recording_server, run_id)["project_id"] if stored_run(recording_server, run_id) else None
        running = [row["run_id"] for row in ui.ok("GET", "/ui/runs")["runs"] if row["status"] == "running"]
        assert run_id in running

        # A live rename goes to the live state first and reaches the store with the next flush.
        ui.ok("POST", "/ui/update-run-name", {"run_id": run_id, "name": "renamed live"})
        assert ui.ok("GET", f"/ui/run/{run_id}")["name"] == "renamed live"
        assert wait_for(lambda: (stored_run(recording_server, run_id) or {"name": None})["name"] == "renamed live")
        project_id = stored_run(recording_server, run_id)["project_id"]
        assert [row["run_id"] for row in ui.ok("GET", f"/ui/projects/{project_id}/runs")["running"]] == [run_id]

        assert ui.ok("POST", "/ui/delete-runs", {"run_ids": [run_id]}) == {"ok": True, "deleted": 1}
        assert run_id not in listed_ids(ui)
        assert wait_for(lambda: stored_run(recording_server, run_id) is None
                        and not rows(recording_server, "SELECT 1 FROM llm_calls WHERE run_id = ?", run_id)), \
            recording_server.main_log()[-3000:]
        gate.write_text("")
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    # The agent's next call is refused loudly, not dropped, and nothing brings the run back.
    assert "second failed:" in out and f"Run is not active: {run_id}" in out, (out, err)
    time.sleep(0.5)
    assert stored_run(recording_server, run_id) is None
    assert run_id not in listed_ids(ui)
    assert ui.ok("GET", f"/ui/projects/{project_id}/runs")["running"] == []


def test_run_queries_refuse_bad_filters_paging_and_ids(ui, recording_server):
    project = "648c3fe7-dd42-4c3f-a01e-2e5da068e0b0"  # the first-run demo project
    runs = f"/ui/projects/{project}/runs"
    assert ui.get(runs + "?latency_min=5&latency_max=2") == (400, {"error": "latency_min cannot be greater than latency_max"})
    for query in ("?latency_min=5", "?latency_max=2", "?limit=1"):
        assert ui.get(runs + query)[0] == 200
    for bad in ("{not json", json.dumps({"score": {"kind": "bool", "values": []}})):
        status, answer = ui.get(runs + "?metric_filters=" + __import__("urllib.parse").parse.quote(bad))
        assert status == 400 and isinstance(answer["error"], list) and answer["error"][0]["msg"], answer
    for query in ("?limit=ten", "?offset=1.5", "?latency_min=fast"):
        status, answer = ui.get(runs + query)
        assert status == 422 and answer["detail"][0]["loc"][0] == "query", query
    assert ui.get("/ui/runs/more?offset=x")[0] == 422
    more = ui.ok("GET", "/ui/runs/more?offset=1")
    assert more["type"] == "more_runs" and more["has_more"] is False and len(more["runs"]) == 2

    series = f"/ui/projects/{project}/runs/timeseries"
    assert ui.get(series + "?time_from=&time_to=x") == (400, {"error": "time_from and time_to are required"})
    assert ui.get(series + "?time_from=2025-01-01&time_to=2025-02-01&bucket_seconds=0") == (
        400, {"error": "bucket_seconds must be >= 1"})
    assert ui.get(series + "?time_to=x")[0] == 422
    points = ui.ok("GET", series + "?time_from=2025-01-01&time_to=2025-02-01&bucket_seconds=86400")["points"]
    assert sum(point["count"] for point in points) == 3
    for kind in ("duration-timeseries", "tokens-timeseries"):
        answer = ui.ok("GET", f"/ui/projects/{project}/runs/{kind}?time_from=2025-01-01&time_to=2025-02-01")
        assert answer["type"] == kind.replace("-", "_") and answer["points"]

    assert ui.get("/ui/blobs/" + "A" * 64) == (400, {"error": "Invalid ref_id."})
    assert ui.get("/ui/blobs/" + "a" * 64) == (404, {"error": "Blob not found."})
    assert ui.get("/ui/run/nothing-like-this/log") == (404, {"error": "Run not found: nothing-like-this"})
    assert ui.get("/ui/run/2d8b7c50-3e4f-4061-8c1d-2e3f4a5b6c73/step-overview")[0] == 422


def test_node_detail_shows_the_edited_input_and_output_of_a_call(serve, server_home):
    ui = Ui(serve())
    # A stored call of the first-run demo project.
    run_id, node_uuid = "0b6f5a3e-1c2d-4e5f-8a9b-0c1d2e3f4a51", "7d9c0b1a-2938-4475-8e9f-0a1b2c3d4e5f"
    node = f"/ui/run/{run_id}/node/{node_uuid}"
    [(input_json, output_json)] = rows(server_home, "SELECT input_json, output_json FROM llm_calls "
                                                    "WHERE run_id = ? AND node_uuid = ?", run_id, node_uuid)
    recorded = ui.ok("GET", node)
    assert recorded["is_overwritten"] is False and recorded["input_size"] == len(input_json)

    edited_input = json.loads(input_json)
    edited_input["to_show"]["messages"][-1]["content"] = "Résumé the README in one sentence."
    edited_input = json.dumps(edited_input, ensure_ascii=False)
    edited_output = json.loads(output_json)
    edited_output["raw"]["body"]["choices"][0]["message"]["content"] = "An edited answer."
    edited_output = json.dumps(edited_output)

    def edit(overwritten_input, overwritten_output):
        with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as db:
            db.execute("UPDATE llm_calls SET overwritten_input = ?, overwritten_output = ? "
                       "WHERE run_id = ? AND node_uuid = ?", (overwritten_input, overwritten_output, run_id, node_uuid))

    # An edited input alone leaves the recorded output in place.
    edit(edited_input, "")
    detail = ui.ok("GET", node)
    assert detail["input"]["messages"][-1]["content"] == "Résumé the README in one sentence."
    assert (detail["input_size"], detail["is_overwritten"]) == (len(edited_input), True)
    assert (detail["output"], detail["output_size"]) == (recorded["output"], recorded["output_size"])

    edit(edited_input, edited_output)
    detail = ui.ok("GET", node)
    assert "An edited answer." in json.dumps(detail["output"]) and detail["output_size"] == len(edited_output)
    assert "An edited answer." not in json.dumps(recorded["output"])

    edit(edited_input, "not a payload")
    assert ui.get(node) == (400, {"error": f"Stored output payload is invalid for run_id={run_id}, "
                                           f"node_uuid={node_uuid}."})

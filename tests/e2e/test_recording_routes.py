"""A scripted runner drives the recording routes of the real server over plain HTTP."""
import json
import sqlite3
import time

import pytest

from ui_client import JWT_SECRET, Ui, keep_event_stream, serve, user_token, wait_for  # noqa: F401  (serve is a fixture)

API = "httpx.Client.send"
PROJECT = "11111111-2222-3333-4444-555555555555"


class Runner:
    """The runner's side of the protocol, spoken with the standard library only."""

    def __init__(self, port, token=None):
        self.port = port
        self.client = Ui(port, agent_token=token)

    def post(self, path, body):
        return self.client.post(path, body)

    def ok(self, path, body):
        status, answer = self.post(path, body)
        assert status == 200, (path, status, answer)
        return answer

    def listen(self, run_id):
        """Keeps the run's event stream open, as a runner does, so the run is not swept."""
        keep_event_stream(self.port, run_id, self.client.headers)

    def register(self, **members):
        body = {"cwd": "/work/agent", "command": "python agent.py", "name": "road", **members}
        run_id = self.ok("/runner/register", body)["run_id"]
        self.listen(run_id)
        return run_id

    def prepare(self, run_id, messages, **members):
        body = {"run_id": run_id, "input_json": chat_input(messages), "api_type": API, **members}
        return self.ok("/internal/runner/llm/prepare", body)

    def finalize(self, run_id, prepared, answer_text, **members):
        body = {"run_id": run_id, "node_uuid": prepared["node_uuid"], "input_json": prepared["prepared_input_json"],
                "output_json": chat_output(answer_text), "latency_seconds": 0.25, **members}
        return self.ok("/internal/runner/llm/finalize", body)


def chat_input(messages):
    raw = {"url": "https://api.openai.com/v1/chat/completions", "method": "POST",
           "body": {"model": "gpt-4o", "messages": [{"role": "user", "content": m} for m in messages]}}
    return json.dumps({"raw": raw, "to_show": raw["body"]})


def chat_output(text):
    raw = {"status_code": 200, "body": {"choices": [{"message": {"role": "assistant", "content": text}}]}}
    return json.dumps({"raw": raw, "to_show": raw["body"]})


@pytest.fixture
def runner(server_home):
    started = server_home.command("start")
    assert started.returncode == 0, started.stderr
    server_home.wait_healthy()
    return Runner(server_home.port)


def store(server_home):
    return sqlite3.connect(server_home.data / "db" / "runs.sqlite")


def test_calls_whose_inputs_carry_earlier_outputs_are_stored_with_their_edges(runner, server_home):
    run_id = runner.register(project_id=PROJECT, project_name="Road",
                             command="python agent.py --api-key sk-cmdline0123456789",
                             environment={"OPENAI_API_KEY": "sk-live-123456789", "HOME": "/home/a",
                                          "DATABASE_URL": "postgres://u:hunter2@db/x", "DB_PASS": "dbpass-value"})
    first = runner.prepare(run_id, ["Name the capital of France."])
    assert first["node_kind"] == "llm" and first["prepared_raw_input"] is None
    assert json.loads(first["prompt_suffix_json"]) == [{"key": "messages.0.content",
                                                        "value": "Name the capital of France."}]
    assert json.loads(first["retrieval_input"])["prefix"] == []
    answer = "The capital of France is Paris, a city on the river Seine"
    assert runner.finalize(run_id, first, answer) == {"ok": True, "status": "success"}

    second = runner.prepare(run_id, ["Name the capital of France.", answer, "Describe it in one line."],
                            node_uuid="aaaaaaaa-0000-0000-0000-000000000002")
    assert second["node_uuid"] == "aaaaaaaa-0000-0000-0000-000000000002"
    # Only what the first call had not sent counts as the new part of the prompt.
    assert [p["key"] for p in json.loads(second["prompt_suffix_json"])] == ["messages.1.content", "messages.2.content"]
    runner.finalize(run_id, second, "Paris is elegant")
    # A call that failed at its provider.
    third = runner.prepare(run_id, ["Paris is elegant. Say more."])
    error = {"kind": "http_error", "message": "rate limited"}
    assert runner.finalize(run_id, third, "", error_json=json.dumps(error))["status"] == "error"

    assert runner.ok("/runner/deregister", {"run_id": run_id}) == {"ok": True}

    with store(server_home) as db:
        graph = json.loads(db.execute("select graph_topology from runs where run_id=?", (run_id,)).fetchone()[0])
        rows = dict(db.execute("select node_uuid, status from llm_calls where run_id=?", (run_id,)).fetchall())
        environment = json.loads(db.execute("select environment from runs where run_id=?", (run_id,)).fetchone()[0])
        command, = db.execute("select command from runs where run_id=?", (run_id,)).fetchone()
    uuids = [first["node_uuid"], second["node_uuid"], third["node_uuid"]]
    assert [n["uuid"] for n in graph["nodes"]] == uuids
    edges = {(e["source_uuid"], e["target_uuid"]) for e in graph["edges"]}
    assert (uuids[0], uuids[1]) in edges and (uuids[1], uuids[2]) in edges
    assert rows == {uuids[0]: "success", uuids[1]: "success", uuids[2]: "error"}
    assert environment["OPENAI_API_KEY"] == "*" * 16 and environment["HOME"] == "/home/a"
    assert "hunter2" not in environment["DATABASE_URL"]
    assert environment["DB_PASS"] == "*" * 16
    assert command.startswith("python agent.py --api-key ") and "sk-cmdline" not in command


def test_refused_requests_answer_with_status_and_body_and_lose_nothing(runner, server_home):
    run_id = runner.register(project_id=PROJECT)
    kept = runner.prepare(run_id, ["keep me"])
    runner.finalize(run_id, kept, "kept answer text here")
    unknown = "00000000-0000-0000-0000-000000000000"

    cases = [
        # (path, body, status, answer)
        ("/internal/runner/llm/finalize", {"run_id": run_id, "node_uuid": "nope"}, 404,
         {"detail": f"Active LLM call not found for run {run_id}: nope"}),
        ("/internal/runner/llm/prepare", {"run_id": unknown, "input_json": "{}", "api_type": API}, 409,
         {"detail": f"Run is not active: {unknown}"}),
        ("/internal/priors/query", {"run_id": unknown}, 404, {"detail": f"Run not found: {unknown}"}),
        ("/internal/runner/llm/prepare", {"run_id": run_id, "input_json": {"raw": {}}, "api_type": API}, 422,
         {"detail": [{"loc": ["body", "input_json"], "msg": "Input should be a valid string", "type": "string_type"}]}),
        ("/runner/register", {"cwd": "/w", "surprise": True}, 422,
         {"detail": [{"loc": ["body", "surprise"], "msg": "Extra inputs are not permitted", "type": "extra_forbidden"}]}),
        ("/runner/log", {"run_id": run_id, "metrics": {"score": 1}}, 200, {"ok": True}),
        ("/runner/log", {"run_id": run_id, "metrics": {"score": 2}}, 400,
         {"error": "Metrics already logged for this run: score"}),
        ("/internal/runner/llm/finalize", {"run_id": run_id, "node_uuid": kept["node_uuid"], "error_json": "{oops"},
         500, "Internal Server Error"),
        # A kind or status no call row can hold would fail the writing of the whole run.
        ("/internal/runner/llm/prepare", {"run_id": run_id, "input_json": "{}", "api_type": API, "node_kind": "agent"},
         422, {"detail": [{"loc": ["body", "node_kind"], "msg": "Input should be 'llm', 'tool' or 'mcp'",
                           "type": "literal_error"}]}),
        ("/internal/runner/llm/finalize", {"run_id": run_id, "node_uuid": kept["node_uuid"], "status": "cancelled"},
         422, {"detail": [{"loc": ["body", "status"], "msg": "Input should be 'in_flight', 'success' or 'error'",
                           "type": "literal_error"}]}),
        ("/runner/add-node", {"run_id": run_id, "node": {**node("odd"), "status": "cancelled", "node_kind": "agent"}},
         200, {"ok": True}),
        # A whole number beyond a double's range is infinite, as 1e400 is.
        ("/runner/add-node", {"run_id": run_id, "node": {**node("far"), "latency_seconds": 10 ** 400}}, 200,
         {"ok": True}),
        ("/internal/runner/claude-proxy/register-client",
         {"run_id": run_id, "client_id": "c1", "upstream_base_url": "file:///etc"}, 400,
         {"detail": "upstream_base_url must be an absolute http or https URL."}),
        ("/internal/runner/claude-proxy/register-client",
         {"run_id": run_id, "client_id": "c1", "upstream_base_url": "https://api.anthropic.com"}, 200, {"ok": True}),
    ]
    for path, body, status, expected in cases:
        assert runner.post(path, body) == (status, expected), (path, body)

    # An input that is not an envelope fails a preparation with runtime priors;
    # without a project the run cannot have priors at all.
    no_project = runner.register()
    assert runner.post("/internal/runner/llm/prepare", {"run_id": no_project, "input_json": "{}", "api_type": API,
                                                        "prepare_runtime_priors": True}) == (
        400, {"detail": "Run is missing project scope."})
    status, _ = runner.post("/internal/runner/llm/prepare", {"run_id": run_id, "input_json": "[1, 2]",
                                                            "api_type": API, "prepare_runtime_priors": True})
    assert status == 500

    after = runner.prepare(run_id, ["kept answer text here, and more"])
    runner.finalize(run_id, after, "fine")
    assert runner.ok("/runner/deregister", {"run_id": run_id}) == {"ok": True}
    finished = f"Run is not active: {run_id}"
    for path, body in [("/runner/deregister", {"run_id": run_id}),
                       ("/runner/update-log", {"run_id": run_id, "log_text": "x"}),
                       ("/runner/subrun", {"name": "child", "parent_run_id": run_id}),
                       ("/internal/runner/llm/prepare", {"run_id": run_id, "input_json": "{}", "api_type": API}),
                       ("/internal/runner/llm/finalize", {"run_id": run_id, "node_uuid": after["node_uuid"]})]:
        assert runner.post(path, body) == (409, {"detail": finished}), path

    with store(server_home) as db:
        graph = json.loads(db.execute("select graph_topology from runs where run_id=?", (run_id,)).fetchone()[0])
        metrics = db.execute("select custom_metrics from runs where run_id=?", (run_id,)).fetchone()[0]
    assert [n["uuid"] for n in graph["nodes"]] == [kept["node_uuid"], "odd", "far", after["node_uuid"]]
    assert [(e["source_uuid"], e["target_uuid"]) for e in graph["edges"]] == [(kept["node_uuid"], after["node_uuid"])]
    assert json.loads(metrics) == {"score": 1}


def test_sub_runs_logs_and_session_io(runner, server_home):
    parent = runner.register(environment={"AWS_SECRET_ACCESS_KEY": "abc", "HOME": "/h"})
    first = runner.ok("/runner/subrun", {"name": "step", "parent_run_id": parent})["run_id"]
    second = runner.ok("/runner/subrun", {"name": "step", "parent_run_id": parent})["run_id"]
    assert first != second
    runner.ok("/runner/update-log", {"run_id": parent, "log_text": "a"})
    runner.ok("/runner/update-log", {"run_id": parent, "log_text": "b"})
    runner.ok("/runner/session-io", {"run_id": parent, "kind": "input", "value": "Plan a trip to Paris"})
    status, answer = runner.post("/runner/session-io", {"run_id": parent, "kind": "middle", "value": "x"})
    assert status == 422
    for run_id in (first, second, parent):
        runner.ok("/runner/deregister", {"run_id": run_id})
    with store(server_home) as db:
        rows = {r[0]: r[1:] for r in db.execute(
            "select run_id, name, parent_run_id, environment, log, session_input from runs")}
    # Two sub-runs of one name under one parent both keep their rows.
    assert rows[first][1] == parent and rows[second][1] == parent
    assert {rows[first][0], rows[second][0]} == {"step", "step (1)"}
    assert json.loads(rows[first][2]) == {"AWS_SECRET_ACCESS_KEY": "*" * 16, "HOME": "/h"}
    assert rows[parent][3] == "ab" and rows[parent][4] == "Plan a trip to Paris"


def test_names_stay_unique_under_a_parent(runner, server_home):
    # The store keeps one run per name under a parent, the parent itself included.
    parent = runner.register(name="Workflow run")
    child = runner.ok("/runner/subrun", {"name": "Workflow run", "parent_run_id": parent})["run_id"]
    sibling = runner.ok("/runner/subrun", {"name": "other", "parent_run_id": parent})["run_id"]
    assert runner.post("/ui/update-run-name", {"run_id": sibling, "name": "Workflow run (1)"}) == (
        409, {"error": "A run named 'Workflow run (1)' already exists under the same parent run."})
    runner.ok("/ui/update-run-name", {"run_id": sibling, "name": "renamed"})
    later = runner.ok("/runner/subrun", {"name": "renamed", "parent_run_id": parent})["run_id"]
    runner.ok("/runner/update-log", {"run_id": sibling, "log_text": "kept"})
    # A sub-run renamed after it finished keeps its new name too.
    done = runner.ok("/runner/subrun", {"name": "done", "parent_run_id": parent})["run_id"]
    runner.ok("/runner/update-log", {"run_id": done, "log_text": "done's log"})
    runner.ok("/runner/deregister", {"run_id": done})
    runner.ok("/ui/update-run-name", {"run_id": done, "name": "again"})
    again = runner.ok("/runner/subrun", {"name": "again", "parent_run_id": parent})["run_id"]
    for run_id in (child, sibling, later, again, parent):
        runner.ok("/runner/deregister", {"run_id": run_id})
    with store(server_home) as db:
        rows = {r[0]: r[1:] for r in db.execute("select run_id, name, log from runs")}
    assert {run_id: rows[run_id][0] for run_id in (parent, child, sibling, later, done, again)} == {
        parent: "Workflow run", child: "Workflow run (1)", sibling: "renamed", later: "renamed (1)",
        done: "again", again: "again (1)"}
    assert rows[sibling][1] == "kept" and rows[done][1] == "done's log"


def test_sub_runs_opened_while_their_parent_ends_do_not_stay_open(runner):
    import threading

    def status(run_id):
        return runner.client.ok("GET", f"/ui/run/{run_id}")["status"]

    for trial in range(10):
        parent = runner.register(name=f"race {trial}")
        answers = []
        go = threading.Event()

        def open_subrun(index):
            go.wait()
            answers.append(runner.post("/runner/subrun", {"name": f"s{index}", "parent_run_id": parent}))

        threads = [threading.Thread(target=open_subrun, args=(index,)) for index in range(12)]
        for thread in threads:
            thread.start()
        go.set()
        runner.ok("/runner/deregister", {"run_id": parent})
        for thread in threads:
            thread.join()
        opened = [answer["run_id"] for code, answer in answers if code == 200]
        assert all(code in (200, 409) for code, _ in answers), answers
        assert [run_id for run_id in opened if status(run_id) == "running"] == []


def test_sub_runs_left_open_end_with_their_runners_event_stream(runner, server_home):
    import http.client

    parent = runner.ok("/runner/register", {"cwd": "/work/agent", "command": "python agent.py", "name": "gone"})["run_id"]
    stream = http.client.HTTPConnection("127.0.0.1", server_home.port, timeout=10)
    stream.request("GET", f"/runner/events/{parent}")
    assert stream.getresponse().status == 200
    child = runner.ok("/runner/subrun", {"name": "left open", "parent_run_id": parent})["run_id"]
    nested = runner.ok("/runner/subrun", {"name": "inside it", "parent_run_id": child})["run_id"]
    stream.close()  # the runner's process is gone, its sub-runs' blocks never ended

    def status(run_id):
        return runner.client.ok("GET", f"/ui/run/{run_id}")["status"]

    assert wait_for(lambda: {status(run_id) for run_id in (parent, child, nested)} == {"finished"})
    assert runner.post("/runner/update-log", {"run_id": child, "log_text": "late"})[0] in (404, 409)

    # A parent deregistered without any event stream takes its open sub-runs along too.
    quiet = runner.ok("/runner/register", {"cwd": "/work/agent", "command": "python agent.py", "name": "quiet"})["run_id"]
    open_child = runner.ok("/runner/subrun", {"name": "left open", "parent_run_id": quiet})["run_id"]
    runner.ok("/runner/deregister", {"run_id": quiet})
    assert status(open_child) == "finished"


def test_live_updates_reach_a_connected_interface(runner, server_home):
    import websocket

    socket = websocket.create_connection(f"ws://127.0.0.1:{server_home.port}/ws", timeout=10)
    try:
        run_id = runner.register(project_id=PROJECT)
        runner.ok("/runner/update-log", {"run_id": run_id, "log_text": "a"})
        runner.ok("/runner/update-log", {"run_id": run_id, "log_text": "b"})
        call = runner.prepare(run_id, ["hello there"])
        runner.finalize(run_id, call, "general kenobi")
        seen = {"log": None, "graph": None}
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (seen["log"] == "ab" and seen["graph"]):
            message = json.loads(socket.recv())
            if message.get("run_id") != run_id:
                continue
            if message["type"] == "run_log_update":
                assert message["replace"] is True
                seen["log"] = message["log_text"]
            elif message["type"] == "graph_update":
                nodes = message["payload"]["nodes"]
                if any(node["uuid"] == call["node_uuid"] for node in nodes):
                    seen["graph"] = nodes
        # Each log update carries the whole log, also after an append.
        assert seen["log"] == "ab"
        assert seen["graph"], "no graph_update with the finalized node"
        runner.ok("/runner/deregister", {"run_id": run_id})
    finally:
        socket.close()


def test_nodes_added_by_a_runner_join_the_run_that_holds_their_sources(runner, server_home):
    source_run = runner.register(project_id=PROJECT)
    call = runner.prepare(source_run, ["produce"])
    runner.finalize(source_run, call, "the produced text")
    other_project = runner.register(project_id="99999999-2222-3333-4444-555555555555")
    runner.ok("/runner/add-node", {"run_id": other_project, "node": node("other"), "incoming_edges": [call["node_uuid"]]})
    consumer = runner.register(project_id=PROJECT)
    runner.ok("/runner/add-node", {"run_id": consumer, "node": node("drawn"), "incoming_edges": [call["node_uuid"]]})
    runner.ok("/runner/add-node", {"run_id": consumer, "node": node("alone"), "incoming_edges": ["missing"]})
    for run_id in (source_run, other_project, consumer):
        runner.ok("/runner/deregister", {"run_id": run_id})

    def graph_of(run_id):
        with store(server_home) as db:
            return json.loads(db.execute("select graph_topology from runs where run_id=?", (run_id,)).fetchone()[0])

    # A node whose source lives in another run of the project is drawn there, next to it.
    source_graph = graph_of(source_run)
    assert [n["uuid"] for n in source_graph["nodes"]] == [call["node_uuid"], "drawn"]
    assert [(e["source_uuid"], e["target_uuid"]) for e in source_graph["edges"]] == [(call["node_uuid"], "drawn")]
    assert [n["uuid"] for n in graph_of(consumer)["nodes"]] == ["alone"]
    assert graph_of(consumer)["edges"] == []
    # Another project's runs are never written into: the node stays in its own run, without the edge.
    assert [n["uuid"] for n in graph_of(other_project)["nodes"]] == ["other"]
    assert graph_of(other_project)["edges"] == []


def node(uuid):
    return {"uuid": uuid, "input": "{}", "output": "{}", "label": uuid}


def test_registration_times_names_and_summaries(runner, server_home):
    named = runner.register(created_at="2024-05-06T07:08:09", name="")
    unparsable = runner.register(created_at="yesterday")
    # strftime("%z") writes the offset without a colon; it is read all the same.
    compact_offset = runner.register(created_at="2024-05-06T07:08:09+0500")
    # Times whose UTC form leaves the years 1..9999 count as not parsing.
    out_of_range = [runner.register(created_at=text)
                    for text in ("9999-12-31T23:59:59-05:00", "0001-01-01T00:00:00+05:00")]
    runner.ok("/runner/session-io", {"run_id": named, "kind": "output", "value": "x" * 100})
    for run_id in (named, unparsable, compact_offset, *out_of_range):
        runner.ok("/runner/deregister", {"run_id": run_id})

    def row(run_id):
        with store(server_home) as db:
            return db.execute("select name, timestamp, session_output_summary from runs where run_id=?",
                              (run_id,)).fetchone()

    name, timestamp, _ = row(named)
    assert name == "Run " + named[:8] and timestamp == "2024-05-06 07:08:09"
    # A blank project id names no project: the run has none, and no project "" appears.
    blank = runner.register(project_id=" ")
    with store(server_home) as db:
        assert db.execute("select project_id from runs where run_id=?", (blank,)).fetchone() == (None,)
        assert db.execute("select count(*) from projects where trim(project_id) = ''").fetchone() == (0,)
    assert row(compact_offset)[1] == "2024-05-06 02:08:09"
    today = time.strftime("%Y-%m-%d", time.gmtime())
    for run_id in (unparsable, *out_of_range):
        assert row(run_id)[1].startswith(today)
    # Without a model the summary is the short preview of the text.
    assert wait_for(lambda: row(named)[2]) == "x" * 20 + "\u2026" + "x" * 10


def test_outside_local_mode_runner_routes_need_an_agent_token(serve, server_home):
    import hashlib

    port = serve(TARNEL_AUTH_MODE="test-jwt", TARNEL_TEST_JWT_SECRET=JWT_SECRET)
    other_project = "99999999-2222-3333-4444-555555555555"
    with store(server_home) as db:
        for project, token in ((PROJECT, "token-a"), (other_project, "token-b")):
            db.execute("insert into projects (project_id, org_id, name) values (?, 'default', ?)", (project, project))
            db.execute("insert into project_agents (agent_id, project_id, name, token_hash) values (?, ?, 'a', ?)",
                       (project[:8], project, hashlib.sha256(token.encode()).hexdigest()))
    anonymous = Runner(port)
    unknown = "00000000-0000-0000-0000-000000000000"
    assert anonymous.post("/runner/register", {"cwd": "/w"}) == (
        400, {"detail": "Runner registration requires project_id."})
    assert anonymous.post("/runner/register", {"cwd": "/w", "project_id": PROJECT}) == (
        401, {"detail": "Missing Tarnel agent token."})
    assert anonymous.post("/internal/runner/run-scope", {"run_id": unknown}) == (
        404, {"detail": f"Run not found: {unknown}"})
    assert anonymous.post("/internal/llm/embed", {"input": "x"}) == (401, {"detail": "Missing Tarnel agent token."})
    refused = (403, {"detail": "Agent token is not valid for this project."})
    assert Runner(port, "token-b").post("/runner/register", {"cwd": "/w", "project_id": PROJECT}) == refused

    runner = Runner(port, "token-a")
    run_id = runner.ok("/runner/register", {"cwd": "/w", "project_id": PROJECT})["run_id"]
    runner.listen(run_id)
    call = runner.prepare(run_id, ["hello"])
    stranger = Runner(port, "token-b")
    assert stranger.post("/internal/runner/llm/finalize", {"run_id": run_id, "node_uuid": call["node_uuid"]}) == refused
    assert stranger.post("/runner/update-log", {"run_id": run_id, "log_text": "x"}) == refused
    assert anonymous.post("/internal/runner/run-scope", {"run_id": run_id}) == (
        401, {"detail": "Missing Tarnel agent token."})
    runner.finalize(run_id, call, "world")
    scope = {"run": {"project_id": PROJECT, "user_id": None}}
    assert runner.ok("/internal/runner/run-scope", {"run_id": run_id}) == scope
    runner.ok("/runner/deregister", {"run_id": run_id})
    # A finished run's scope is read from the store.
    assert runner.ok("/internal/runner/run-scope", {"run_id": run_id}) == scope
    assert stranger.post("/internal/runner/run-scope", {"run_id": run_id}) == refused


def test_live_updates_reach_only_readers_of_the_run_project(serve):
    import websocket

    port = serve(TARNEL_AUTH_MODE="test-jwt", TARNEL_TEST_JWT_SECRET=JWT_SECRET)
    alice, carol = Ui(port, user_token("alice")), Ui(port, user_token("carol"))
    carol.ok("GET", "/ui/projects")
    project_id = alice.ok("POST", "/ui/create-project", {"name": "Team", "location": ""})["project_id"]
    token = alice.ok("POST", f"/ui/projects/{project_id}/agents", {"name": "ci"})["agent"]["token"]

    def socket_of(user):
        ticket = user.ok("POST", "/auth/ws-ticket")["ticket"]
        return websocket.create_connection(f"ws://127.0.0.1:{port}/ws?ticket={ticket}", timeout=10)

    readers, outsider = socket_of(alice), socket_of(carol)
    try:
        runner = Runner(port, token)
        run_id = runner.ok("/runner/register", {"cwd": "/w", "project_id": project_id})["run_id"]
        runner.listen(run_id)
        runner.ok("/runner/update-log", {"run_id": run_id, "log_text": "private log line"})
        call = runner.prepare(run_id, ["hello"])
        runner.finalize(run_id, call, "private answer")

        def messages_for_run(socket, until):
            seen = []
            socket.settimeout(0.5)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    message = json.loads(socket.recv())
                except websocket.WebSocketTimeoutException:
                    if until is None:
                        return seen
                    continue
                if message.get("run_id") == run_id:
                    seen.append(message["type"])
                    if until is not None and until <= set(seen):
                        return seen
            return seen

        assert {"run_log_update", "graph_update"} <= set(messages_for_run(readers, {"run_log_update", "graph_update"}))
        assert messages_for_run(outsider, None) == []
        # Membership changes reach open sockets at once: added, she reads; removed, she reads no more.
        members = f"/ui/projects/{project_id}/members"
        alice.ok("POST", members, {"user_id": "carol", "role": "viewer"})
        runner.ok("/runner/update-log", {"run_id": run_id, "log_text": " for carol"})
        assert "run_log_update" in messages_for_run(outsider, {"run_log_update"})
        alice.ok("POST", members + "/delete", {"user_id": "carol"})
        runner.ok("/runner/update-log", {"run_id": run_id, "log_text": " after her removal"})
        assert messages_for_run(outsider, None) == []
        runner.ok("/runner/deregister", {"run_id": run_id})
    finally:
        readers.close()
        outsider.close()


def test_a_sockets_run_list_holds_the_runs_of_its_own_projects(serve):
    import websocket

    port = serve(TARNEL_AUTH_MODE="test-jwt", TARNEL_TEST_JWT_SECRET=JWT_SECRET)
    alice, bob = Ui(port, user_token("alice")), Ui(port, user_token("bob"))
    mine = alice.ok("POST", "/ui/create-project", {"name": "Mine", "location": ""})["project_id"]
    busy = bob.ok("POST", "/ui/create-project", {"name": "Busy", "location": ""})["project_id"]

    def record_runs(user, project_id, count, **members):
        token = user.ok("POST", f"/ui/projects/{project_id}/agents", {"name": "ci"})["agent"]["token"]
        runner = Runner(port, token)
        ids = []
        for _ in range(count):
            run_id = runner.ok("/runner/register", {"cwd": "/w", "project_id": project_id, **members})["run_id"]
            runner.ok("/runner/deregister", {"run_id": run_id})
            ids.append(run_id)
        return ids

    own = record_runs(alice, mine, 1, created_at="2020-01-01T00:00:00+00:00")
    record_runs(bob, busy, 51)  # newer than alice's: the store's first page holds none of hers
    ticket = alice.ok("POST", "/auth/ws-ticket")["ticket"]
    socket = websocket.create_connection(f"ws://127.0.0.1:{port}/ws?ticket={ticket}", timeout=10)
    try:
        message = json.loads(socket.recv())
        while message["type"] != "run_list":
            message = json.loads(socket.recv())
    finally:
        socket.close()
    assert [row["run_id"] for row in message["runs"]] == own
    assert message["has_more"] is False


def test_sigterm_stops_a_server_with_a_large_live_run_and_keeps_its_calls(server_home):
    """An agent sending one prompt again and again through an HTTP client: every
    response echoes the address it was sent to. The run stays live, a user
    interface watches it, and the server is stopped by SIGTERM."""
    import signal
    import subprocess

    import websocket

    url = "http://127.0.0.1:9/v1/chat/completions"
    body = {"model": "gpt-4o", "messages": [{"role": "user", "content": "Plan a three-day trip to Lisbon."}]}
    input_json = json.dumps({"raw": {"url": url, "body": body}, "to_show": {"url": url, "body.model": "gpt-4o",
                                                                             "body.messages": body["messages"]}})
    output_json = json.dumps({"raw": {"status_code": 200}, "to_show": {
        "status_code": 200, "request_url": url, "content.choices": [{"message.content": "Day one: Alfama."}]}})
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=server_home.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server_home.wait_healthy()
        socket = websocket.create_connection(f"ws://127.0.0.1:{server_home.port}/ws", timeout=10)
        runner = Runner(server_home.port)
        run_id = runner.register(project_id=PROJECT)
        calls = 150
        for _ in range(calls):
            prepared = runner.ok("/internal/runner/llm/prepare", {"run_id": run_id, "input_json": input_json,
                                                                 "api_type": API})
            runner.ok("/internal/runner/llm/finalize", {"run_id": run_id, "node_uuid": prepared["node_uuid"],
                                                        "input_json": prepared["prepared_input_json"],
                                                        "output_json": output_json, "latency_seconds": 0.1})
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0
        socket.close()
    finally:
        if process.poll() is None:
            process.kill()
    with store(server_home) as db:
        graph = json.loads(db.execute("select graph_topology from runs where run_id=?", (run_id,)).fetchone()[0])
        stored = db.execute("select count(*) from llm_calls where run_id=?", (run_id,)).fetchone()[0]
    # The shut-down flush kept every call; identical calls share no data, so no edges.
    assert stored == calls
    assert len(graph["nodes"]) == calls
    assert graph["edges"] == []


def test_reading_a_run_ends_it_when_its_runner_never_connected(runner):
    run_id = runner.ok("/runner/register", {"cwd": "/work/agent", "name": "lost"})["run_id"]  # no event stream
    status, detail = runner.client.get(f"/ui/run/{run_id}")
    assert (status, detail["status"]) == (200, "running")
    time.sleep(5.5)  # the runner's grace to connect
    status, detail = runner.client.get(f"/ui/run/{run_id}")
    assert (status, detail["status"]) == (200, "finished")

"""The UI WebSocket and the runner event stream of the real server."""
import http.client
import json
import sqlite3
import subprocess
import time
import urllib.error
import urllib.request

import pytest
import websocket

DEMO_PROJECT_ID = "648c3fe7-dd42-4c3f-a01e-2e5da068e0b0"


@pytest.fixture
def serving(server_home):
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=server_home.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server_home.wait_healthy()
        yield server_home
    finally:
        process.terminate()
        process.wait(timeout=15)


def ws_url(home):
    return f"ws://127.0.0.1:{home.port}/ws"


def receive(sock, count):
    return [json.loads(sock.recv()) for _ in range(count)]


def test_new_socket_gets_greeting_service_status_and_a_run_list(serving):
    sock = websocket.create_connection(ws_url(serving), timeout=5)
    try:
        greeting, status, run_list = receive(sock, 3)
    finally:
        sock.close()
    assert greeting == {"type": "run_id", "run_id": None, "priors_url": f"http://127.0.0.1:{serving.port}"}
    assert status["type"] == "service_status" and status["service"] == "inference"
    assert status["status"] == "unavailable"
    # The first-run demo copy fills the store: its runs are listed as finished rows.
    assert run_list["type"] == "run_list" and run_list["has_more"] is (len(run_list["runs"]) > 50)
    for row in run_list["runs"]:
        assert list(row) == ["run_id", "session_id", "status", "timestamp", "runtime_seconds",
                             "active_runtime_seconds", "code_version", "name", "run_name", "custom_metrics",
                             "thumb_label", "session_input", "session_input_summary", "session_output",
                             "session_output_summary", "tags", "project_id"]
        assert row["status"] == "finished" and row["session_id"] == row["run_id"]


def test_greeting_names_an_ipv6_server_by_a_usable_url(server_home):
    env = dict(server_home.env, HOST="::1")
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                sock = websocket.create_connection(f"ws://[::1]:{server_home.port}/ws", timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        try:
            greeting = json.loads(sock.recv())
        finally:
            sock.close()
    finally:
        process.terminate()
        process.wait(timeout=15)
    assert greeting["priors_url"] == f"http://[::1]:{server_home.port}"


def test_every_open_socket_gets_the_run_list_of_a_new_one_once(serving):
    first = websocket.create_connection(ws_url(serving), timeout=5)
    try:
        receive(first, 3)
        second = websocket.create_connection(ws_url(serving), timeout=5)
        try:
            receive(second, 3)
            assert json.loads(first.recv())["type"] == "run_list"
            first.settimeout(0.5)
            with pytest.raises(websocket.WebSocketTimeoutException):
                first.recv()
        finally:
            second.close()
    finally:
        first.close()


def test_deleting_the_demo_project_resets_the_demo_install_status(serving):
    sock = websocket.create_connection(ws_url(serving), timeout=5)
    try:
        receive(sock, 3)
        body = json.dumps({"project_id": DEMO_PROJECT_ID, "confirmation_name": "Tarnel demo"}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{serving.port}/ui/delete-project", data=body,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            assert json.loads(answer.read()) == {"ok": True}
        message = json.loads(sock.recv())
        while message["type"] != "palantir_demo_install_status":
            message = json.loads(sock.recv())
    finally:
        sock.close()
    assert message["status"]["state"] == "idle"


def test_disabled_inference_is_reported(server_home):
    server_home.env["TARNEL_DISABLE_INFERENCE_SERVER"] = "1"
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=server_home.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server_home.wait_healthy()
        sock = websocket.create_connection(ws_url(server_home), timeout=5)
        try:
            _, status = receive(sock, 2)
        finally:
            sock.close()
        assert status == {"type": "service_status", "service": "inference", "status": "disabled",
                          "detail": "Disabled by TARNEL_DISABLE_INFERENCE_SERVER"}
    finally:
        process.terminate()
        process.wait(timeout=15)


def test_a_foreign_web_page_cannot_open_the_socket(serving):
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(ws_url(serving), timeout=5, origin="https://evil.example")
    assert refused.value.status_code == 403


def test_event_stream_of_an_unregistered_run(serving):
    with pytest.raises(urllib.error.HTTPError) as answer:
        urllib.request.urlopen(serving.url + "/runner/events/unknown-run", timeout=5)
    assert answer.value.code == 404
    assert json.loads(answer.value.read()) == {"error": "Run not registered"}


def test_store_is_prepared_at_start_up(serving):
    assert (serving.data / "runs.sqlite").exists() or any(serving.data.rglob("runs.sqlite"))


def test_a_live_run_with_its_event_stream_open_until_shutdown(server_home):
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=server_home.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server_home.wait_healthy()
        request = urllib.request.Request(server_home.url + "/runner/register", method="POST",
                                         data=json.dumps({"cwd": "/tmp", "name": "live"}).encode(),
                                         headers={"content-type": "application/json"})
        run_id = json.loads(urllib.request.urlopen(request, timeout=5).read())["run_id"]
        stream = http.client.HTTPConnection("127.0.0.1", server_home.port, timeout=5)
        stream.request("GET", f"/runner/events/{run_id}")
        answer = stream.getresponse()  # kept: the stream stays open until the server ends
        assert answer.status == 200
        assert [answer.getheader(name) for name in ("cache-control", "connection", "x-accel-buffering")] == [
            "no-cache", "keep-alive", "no"]
        request = urllib.request.Request(server_home.url + "/runner/subrun", method="POST",
                                         data=json.dumps({"name": "step", "parent_run_id": run_id}).encode(),
                                         headers={"content-type": "application/json"})
        subrun_id = json.loads(urllib.request.urlopen(request, timeout=5).read())["run_id"]
        time.sleep(0.5)  # recording for a while
        detail = json.loads(urllib.request.urlopen(f"{server_home.url}/ui/run/{run_id}", timeout=5).read())
        assert detail["status"] == "running" and detail["timestamp"].endswith("+00:00")
        urllib.request.urlopen(urllib.request.Request(server_home.url + "/ui/shutdown", method="POST"), timeout=5)
        assert process.wait(timeout=15) == 0
        answer.close()
        stream.close()
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=15)
    # The run and its sub-run still open both keep their runtime.
    with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as store:
        for recorded in (run_id, subrun_id):
            active_runtime, = store.execute("SELECT active_runtime_seconds FROM runs WHERE run_id = ?",
                                            (recorded,)).fetchone()
            assert active_runtime is not None and active_runtime >= 0.5, recorded


def test_runs_deleted_just_before_shutdown_stay_deleted(server_home):
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=server_home.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server_home.wait_healthy()
        # Enough finished runs with calls that their deletion is still going when the exit comes.
        run_ids = [f"00000000-0000-0000-0000-{number:012d}" for number in range(400)]
        with sqlite3.connect(server_home.data / "db" / "runs.sqlite", timeout=30) as store:
            store.executemany("INSERT INTO runs (run_id, parent_run_id, name, runtime_seconds) VALUES (?, ?, ?, 1.0)",
                              [(run_id, run_id, f"run {run_id[-4:]}") for run_id in run_ids])
            store.executemany("INSERT INTO llm_calls (run_id, node_uuid, input_json) VALUES (?, ?, ?)",
                              [(run_id, f"n{call}", "x" * 500) for run_id in run_ids for call in range(40)])
        request = urllib.request.Request(server_home.url + "/ui/delete-runs", method="POST",
                                         data=json.dumps({"run_ids": run_ids}).encode(),
                                         headers={"content-type": "application/json"})
        assert json.loads(urllib.request.urlopen(request, timeout=30).read()) == {"ok": True, "deleted": 400}
        urllib.request.urlopen(urllib.request.Request(server_home.url + "/ui/shutdown", method="POST"), timeout=5)
        assert process.wait(timeout=60) == 0
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=15)
    with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as store:
        for table in ("runs", "llm_calls"):
            assert store.execute(f"SELECT count(*) FROM {table} WHERE run_id LIKE '00000000-%'").fetchone()[0] == 0

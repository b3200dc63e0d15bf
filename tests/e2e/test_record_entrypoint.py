"""The record entry point against the real tarnel-server: failure paths, and whole
recordings once the server offers the runner routes."""
import json
import os
import signal
import time
import urllib.request

import pytest

from recording_agent import agent, recording_server, running_server, stored_run  # noqa: F401  (fixtures)


def test_server_not_reachable(agent):
    (agent.folder / "agent.py").write_text("print('never runs')\n")
    done = agent.run("--project-name", "demo", "--", "agent.py")
    assert done.returncode == 1
    assert done.stderr.strip().endswith(
        f"RuntimeError: Tarnel backend is not reachable at http://127.0.0.1:{agent.home.port}. Open the Tarnel "
        "desktop app or run `tarnel connect-agent` for an enterprise agent project."
    )
    assert "never runs" not in done.stdout
    assert agent.run_file_content() is None


def test_usage_error_and_missing_targets(agent):
    done = agent.run("--run-name", "x")
    assert done.returncode == 2 and "missing target script or module after --" in done.stderr
    missing_script = agent.run("--", "nope.py")
    assert missing_script.returncode == 1
    assert missing_script.stderr == f"can't open file {str(agent.folder / 'nope.py')!r}: [Errno 2] No such file or directory\n"
    missing_module = agent.run("-m", "--", "no_such_module_here.sub")
    assert (missing_module.returncode, missing_module.stderr) == (1, "No module named no_such_module_here.sub\n")


def test_setup_messages_without_a_terminal(agent, running_server):
    (agent.folder / "agent.py").write_text("print('never runs')\n")
    done = agent.run("--", "agent.py")
    assert done.returncode == 1
    assert done.stderr == (
        "Tarnel project setup is missing and this session cannot prompt for it.\n"
        f"Run `tarnel init --project-root {agent.folder} --project-name agent` and retry.\n"
    )
    assert not (agent.folder / ".tarnel").exists()

    elsewhere = agent.folder.parent / "elsewhere"
    elsewhere.mkdir()
    done = agent.run("--project-root", str(elsewhere), "--", "agent.py")
    assert done.returncode == 1
    assert done.stderr == (
        "--project-root must contain the script or module working directory.\n"
        f"Project root: {elsewhere}\nScript directory: {agent.folder}\n"
    )
    assert agent.run_file_content() is None


def test_recording_of_a_script(agent, recording_server):
    (agent.folder / "agent.py").write_text(
        "import sys\n"
        "print('hello from the agent', sys.argv[1:])\n"
        "sys.stdout.flush()\n"
        "sys.stdout.buffer.write(b'bad byte \\xff end\\n')\n"
        "sys.exit(3)\n"
    )
    done = agent.run("--run-name", "first", "--project-name", "Demo", "--", "agent.py", "a b", "c", "--password", "hunter2")
    assert done.returncode == 3, done.stderr
    assert "hello from the agent ['a b', 'c', '--password', 'hunter2']" in done.stdout
    written = agent.run_file_content()
    assert set(written) == {"run_id", "pid"} and written["pid"] > 0
    assert (agent.folder / ".tarnel" / ".project_id").is_file()

    row = stored_run(recording_server, written["run_id"])
    assert row["name"] == "first"
    # The agent has its arguments as given; the stored command line masks a secret among them.
    assert row["command"].endswith("agent.py 'a b' c --password " + "*" * 16)
    assert "hello from the agent" in row["log"] and "bad byte \ufffd end" in row["log"]
    assert "s3cr3t-value-123" not in row["environment"]
    assert json.loads(row["code_version_json"])["type"] == "git"


def test_failing_script_shows_its_own_traceback(agent, recording_server):
    (agent.folder / "agent.py").write_text("def step():\n    raise ValueError('broken agent')\nstep()\n")
    done = agent.run("--project-name", "Demo", "--", "agent.py")
    assert done.returncode == 1
    assert "ValueError: broken agent" in done.stderr and "agent_runner.py" not in done.stderr
    row = stored_run(recording_server, agent.run_file_content()["run_id"])
    assert "ValueError: broken agent" in row["log"]


def test_interrupt_while_the_targets_threads_finish_exits_130(agent, recording_server):
    (agent.folder / "agent.py").write_text(
        "import threading, time\n"
        "threading.Thread(target=time.sleep, args=(30,)).start()\n"
        "print('returned', flush=True)\n"
    )
    process = agent.start("--project-name", "Demo", "--", "agent.py")
    try:
        assert process.stdout.readline().strip() == "returned"
        time.sleep(0.5)  # past the run's end: the interpreter waits for the thread
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=15) == 130
    finally:
        process.kill()
        process.communicate()


def test_interrupt_deregisters_and_exits_130(agent, recording_server):
    (agent.folder / "agent.py").write_text("import time\nprint('started', flush=True)\ntime.sleep(60)\n")
    process = agent.start("--project-name", "Demo", "--", "agent.py")
    try:
        assert process.stdout.readline().strip() == "started"
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=15) == 130
    finally:
        process.kill()
        process.communicate()
    run_id = agent.run_file_content()["run_id"]
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        row = stored_run(recording_server, run_id)
        if row is not None and row["log"] and "started" in row["log"]:
            break
        time.sleep(0.1)
    assert "started" in stored_run(recording_server, run_id)["log"]


def test_a_killed_runner_ends_its_run_though_a_forked_child_lives_on(agent, recording_server):
    (agent.folder / "agent.py").write_text(
        "import os, time\n"
        "child = os.fork()\n"
        "if child == 0:\n    time.sleep(60)\n    os._exit(0)\n"
        "print('child', child, flush=True)\n"
        "time.sleep(60)\n"
    )
    process = agent.start("--project-name", "Demo", "--", "agent.py")
    child = None
    try:
        child = int(process.stdout.readline().split()[1])
        run_id = agent.run_file_content()["run_id"]
        process.kill()
        process.wait(timeout=15)
        # The run's event stream closes with the runner, not with the child.
        def status():
            with urllib.request.urlopen(f"{recording_server.url}/ui/run/{run_id}", timeout=5) as answer:
                return json.loads(answer.read())["status"]

        deadline = time.monotonic() + 10
        while status() == "running" and time.monotonic() < deadline:
            time.sleep(0.1)
        assert status() != "running"
    finally:
        if child is not None:
            os.kill(child, signal.SIGKILL)
        process.kill()
        process.communicate()


def test_connected_project_records_to_its_server(agent, recording_server):
    from tarnel.common.agent_connection import AGENT_CREDENTIAL_SERVICE, store_agent_connection
    from tarnel.common.credential_store import usable_keyring
    from tarnel.common.project_marker import write_project_id

    keyring = usable_keyring()
    if keyring is None:
        pytest.skip("no OS credential store in this session (run under scripts/with-keyring)")
    project_id = f"connected-{agent.home.port}"
    write_project_id(agent.folder, project_id)
    store_agent_connection(project_id, recording_server.url, "agent-token-value")
    try:
        (agent.folder / "agent.py").write_text("print('recorded far away')\n")
        # The local server address points nowhere: only the connection's URL can work.
        agent.env["PYTHON_PORT"] = "1"
        done = agent.run("--", "agent.py")
        assert done.returncode == 0, done.stderr
        row = stored_run(recording_server, agent.run_file_content()["run_id"])
        assert row["project_id"] == project_id and "recorded far away" in row["log"]
    finally:
        keyring.delete_password(AGENT_CREDENTIAL_SERVICE, project_id)


def test_a_run_the_server_no_longer_takes_gets_no_more_log_text(agent, recording_server):
    import urllib.request

    (agent.folder / "agent.py").write_text(
        "import time\nprint('started', flush=True)\nfor i in range(60):\n    print('tick', i, flush=True)\n    time.sleep(0.05)\n"
    )
    process = agent.start("--project-name", "Demo", "--", "agent.py")
    try:
        assert process.stdout.readline().strip() == "started"
        run_id = agent.run_file_content()["run_id"]
        request = urllib.request.Request(f"{recording_server.url}/ui/delete-runs", method="POST",
                                         data=json.dumps({"run_ids": [run_id]}).encode(),
                                         headers={"content-type": "application/json"})
        urllib.request.urlopen(request, timeout=10).read()
        assert process.wait(timeout=30) == 0
    finally:
        process.kill()
        process.communicate()
    refused = [line for line in recording_server.main_log().splitlines()
               if "path=/runner/update-log" in line and "status=409" in line]
    assert len(refused) <= 1, refused

"""The record entry point against the real tarnel-server: failure paths, and whole
recordings once the server offers the runner routes."""
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CLIENT = REPO / "client"


class Agent:
    """Runs `python -m tarnel.runner.record_entrypoint` for one server home."""

    def __init__(self, home, folder):
        self.home = home
        self.folder = folder
        self.run_file = folder.parent / "run.json"
        self.env = dict(home.env, PYTHONPATH=str(CLIENT), TARNEL_RUN_FILE=str(self.run_file), AGENT_SECRET_TOKEN="s3cr3t-value-123")

    def command(self, *args):
        return [sys.executable, "-m", "tarnel.runner.record_entrypoint", *args]

    def run(self, *args, timeout=60):
        return subprocess.run(self.command(*args), cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=timeout)

    def start(self, *args):
        return subprocess.Popen(self.command(*args), cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run_file_content(self):
        return json.loads(self.run_file.read_text()) if self.run_file.exists() else None


@pytest.fixture
def agent(server_home, tmp_path):
    folder = tmp_path / "agent"
    folder.mkdir()
    return Agent(server_home, folder)


@pytest.fixture
def running_server(server_home):
    assert server_home.command("start").returncode == 0
    server_home.wait_healthy()
    return server_home


@pytest.fixture
def recording_server(running_server):
    """A running server that offers the runner routes; skips while it does not."""
    request = urllib.request.Request(running_server.url + "/runner/register", data=b"{}", method="POST",
                                     headers={"content-type": "application/json"})
    try:
        urllib.request.urlopen(request, timeout=5)
    except urllib.error.HTTPError as answer:
        if answer.code == 404:
            pytest.skip("the server does not offer the runner routes (POST /runner/register answers 404)")
    return running_server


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


def stored_run(server_home, run_id):
    with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as db:
        db.row_factory = sqlite3.Row
        return db.execute("SELECT * FROM runs WHERE run_id = ?", (run_id,)).fetchone()


def test_recording_of_a_script(agent, recording_server):
    (agent.folder / "agent.py").write_text(
        "import sys\n"
        "print('hello from the agent', sys.argv[1:])\n"
        "sys.stdout.flush()\n"
        "sys.stdout.buffer.write(b'bad byte \\xff end\\n')\n"
        "sys.exit(3)\n"
    )
    done = agent.run("--run-name", "first", "--project-name", "Demo", "--", "agent.py", "a b", "c")
    assert done.returncode == 3, done.stderr
    assert "hello from the agent ['a b', 'c']" in done.stdout
    written = agent.run_file_content()
    assert set(written) == {"run_id", "pid"} and written["pid"] > 0
    assert (agent.folder / ".tarnel" / ".project_id").is_file()

    row = stored_run(recording_server, written["run_id"])
    assert row["name"] == "first"
    assert row["command"].endswith("agent.py 'a b' c")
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

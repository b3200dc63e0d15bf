"""The `tarnel` tool end to end: output convention, setup commands, install-skill,
and the record command's process handling."""
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
STUB = REPO / "tests" / "support" / "record_entrypoint_stub.py"
VENV_PYTHON = REPO / ".venv" / "bin" / "python"
UNREACHABLE = ("Tarnel backend is not reachable at http://127.0.0.1:{port}. Open the Tarnel desktop app, "
               "or use the remote desktop app for enterprise backends.")


class Tool:
    def __init__(self, binary, home):
        self.binary = binary
        self.home = home
        self.env = dict(home.env)
        self.tmp = home.home / "tmp"
        self.tmp.mkdir()
        self.env["TMPDIR"] = str(self.tmp)
        # A recorded agent imports the recording client of this checkout.
        self.env["PYTHONPATH"] = str(REPO / "client")

    def run(self, *args, env=None, cwd=None, input=None, timeout=60):
        return subprocess.run([str(self.binary), *args], env={**self.env, **(env or {})}, cwd=cwd,
                              capture_output=True, text=True, timeout=timeout,
                              input=input, stdin=None if input is not None else subprocess.DEVNULL)

    def json(self, *args, expect_status, **kwargs):
        result = self.run(*args, **kwargs)
        assert result.returncode == expect_status, (result.stdout, result.stderr)
        return json.loads(result.stdout)


@pytest.fixture
def tool(tarnel_bin, server_home):
    return Tool(tarnel_bin, server_home)


# ---- output convention and server access ----

@pytest.mark.parametrize("args", [["projects"], ["runs"], ["logs", "abc"], ["runs", "--status", "running"]])
def test_commands_that_need_the_server_say_where_it_was_expected(tool, args):
    result = tool.run(*args)
    assert result.returncode == 1
    assert result.stdout == json.dumps(
        {"status": "error", "error": UNREACHABLE.format(port=tool.home.port)}, indent=2) + "\n"


def test_usage_errors_exit_2(tool):
    assert tool.run("runs", "--status", "sleeping").returncode == 2
    assert tool.run("annotations").returncode == 2
    # A mistyped command is named as unknown, with the commands there are.
    for words, unknown in [(("nonsense",), "nonsense"), (("runz", "--range", ":1"), "runz"),
                           (("annotations", "queu"), "annotations queu")]:
        result = tool.run(*words)
        assert result.returncode == 2
        assert result.stderr.startswith(f"Unknown command '{unknown}'. Commands: "), result.stderr


# ---- init without the store or server ----

def test_init_without_root(tool, tmp_path):
    assert tool.json("init", expect_status=0) == {"status": "ok", "project": {"status": "skipped"}}
    body = tool.json("init", "--project-description", "it's mine", expect_status=1, cwd=tmp_path)
    assert body == {"status": "error", "error": "--project-root is required when setting project metadata.",
                    "next_command": f"tarnel init --project-root {tmp_path} --project-name '<project-name>' "
                                    "--project-description 'it'\"'\"'s mine'"}
    missing = tmp_path / "nowhere"
    assert tool.json("init", "--project-root", str(missing), expect_status=1) == {
        "status": "error", "error": f"Directory does not exist: {missing}"}
    blank = tool.json("init", "--project-root", str(tmp_path), "--project-name", "  ", expect_status=1)
    assert blank["error"] == "Project name is required."


# ---- connect-agent ----

def test_connect_agent_validates_before_storing(tool, tmp_path):
    agent = tmp_path / "agent"
    agent.mkdir()
    body = tool.json("connect-agent", "--project-root", str(agent), "--server-url", "ftp://h",
                     "--project-id", "p1", "--agent-token", "t", expect_status=1)
    assert body == {"status": "error", "error": "Server URL must start with http:// or https://."}
    body = tool.json("connect-agent", "--project-root", str(agent), "--server-url", "https://h",
                     "--project-id", " ", "--agent-token", "t", expect_status=1)
    assert body["error"] == "Project ID is required."
    assert not (agent / ".tarnel").exists()
    body = tool.json("connect-agent", "--project-root", str(tmp_path / "gone"), "--server-url", "https://h",
                     "--project-id", "p1", "--agent-token", "t", expect_status=1)
    assert body["error"] == f"Directory does not exist: {tmp_path / 'gone'}"
    assert tool.run("connect-agent", "--project-root", str(agent), "--server-url", "https://h",
                    "--project-id", "p1").returncode == 2


@pytest.mark.skipif(os.environ.get("TARNEL_IN_KEYRING_SESSION") != "1",
                    reason="needs the private credential store of scripts/with-keyring")
def test_connect_agent_stores_a_connection_the_recording_client_reads(tool, tmp_path):
    agent = tmp_path / "agent"
    agent.mkdir()
    body = tool.json("connect-agent", "--project-root", str(agent), "--server-url", "https://tarnel.example.com//",
                     "--project-id", " proj-e2e ", "--agent-token", "-", input="tok-123\n", expect_status=0)
    assert body == {"status": "ok", "project_root": str(agent), "project_id": "proj-e2e",
                    "server_url": "https://tarnel.example.com",
                    "credential": {"service": "tarnel-agent", "account": "proj-e2e"}}
    assert (agent / ".tarnel" / ".project_id").read_text() == "proj-e2e\n"
    read_back = subprocess.run(
        [str(VENV_PYTHON), "-c", "from tarnel.common.agent_connection import load_agent_connection as l; "
                                 "c = l('proj-e2e'); print(c.server_url, c.agent_token)"],
        env=tool.env, capture_output=True, text=True, timeout=60)
    assert read_back.stdout == "https://tarnel.example.com tok-123\n", read_back.stderr

    # The token may also come from the environment; plain HTTP to another host is warned about.
    result = tool.run("connect-agent", "--project-root", str(agent), "--server-url", "http://10.1.2.3:5959",
                      "--project-id", "proj-e2e", env={"TARNEL_AGENT_TOKEN": "tok-456"})
    assert result.returncode == 0, result.stdout
    assert "plain HTTP" in result.stderr


# ---- install-skill ----

def skill_file(root, folder):
    return root / folder / "skills" / "tarnel" / "SKILL.md"


def test_install_skill_into_a_project_for_one_target(tool, tmp_path):
    home = tool.home.home
    project = tmp_path / "proj"
    project.mkdir()
    skill_file(home, ".claude").parent.mkdir(parents=True)
    skill_file(home, ".claude").write_text("old claude install")

    first = tool.run("install-skill", "--level", "project", "--project-dir", str(project), "--target", "codex")
    assert first.returncode == 0, first.stderr
    assert first.stdout == (f"\x1b[32mInstalled Codex skill to {skill_file(project, '.agents')}\x1b[0m\n\n"
                            "Installed in the selected project for Codex. Restart Codex if needed.\n")
    packaged = (REPO / "assets" / "skills" / "tarnel")
    for source in packaged.iterdir():
        assert (skill_file(project, ".agents").parent / source.name).read_bytes() == source.read_bytes()
    assert skill_file(home, ".claude").read_text() == "old claude install"  # not a requested target
    assert not (project / ".claude").exists()

    skill_file(project, ".agents").write_text("edited")
    second = tool.run("install-skill", "--level", "project", "--project-dir", str(project), "--target", "codex")
    assert second.stdout == first.stdout
    assert skill_file(project, ".agents").read_bytes() == (packaged / "SKILL.md").read_bytes()


def test_install_skill_globally_refreshes_the_nearest_install_above_the_working_folder(tool):
    home = tool.home.home
    work = home / "code" / "app" / "src"
    work.mkdir(parents=True)
    skill_file(home / "code" / "app", ".claude").parent.mkdir(parents=True)
    skill_file(home / "code" / "app", ".claude").write_text("stale")

    result = tool.run("install-skill", cwd=work)
    assert result.returncode == 0, result.stderr
    app = home / "code" / "app"
    assert result.stdout.splitlines() == [
        f"\x1b[32mInstalled Codex skill to {skill_file(home, '.agents')}\x1b[0m",
        f"\x1b[32mInstalled Claude Code skill to {skill_file(home, '.claude')}\x1b[0m",
        f"\x1b[32mInstalled Codex skill to {skill_file(app, '.agents')}\x1b[0m",
        f"\x1b[32mInstalled Claude Code skill to {skill_file(app, '.claude')}\x1b[0m",
        "",
        "Installed globally. Re-open Claude Code, and restart Codex if the skill does not appear.",
    ]
    assert skill_file(app, ".claude").read_text() != "stale"


@pytest.mark.parametrize("args, message", [
    (["--project-dir", "/tmp"], "Error: --project-dir can only be used with --level project\n"),
    (["--level", "project", "--project-dir", "/no/such/dir"], "Error: Invalid path.\n"),
])
def test_install_skill_failures_go_to_standard_error(tool, args, message):
    result = tool.run("install-skill", *args)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message)


# ---- record ----

def record(tool, *args, env=None, **kwargs):
    return tool.run("record", *args, env={"TARNEL_PYTHON": str(STUB), **(env or {})}, **kwargs)


def run_files(tool):
    return sorted(tool.tmp.glob("tarnel-run-*"))


@pytest.mark.parametrize("code, status", [(0, "completed"), (3, "failed")])
def test_record_reports_the_agent_outcome_after_its_output(tool, tmp_path, code, status):
    script = tmp_path / "agent.py"
    script.write_text(f"import sys\nprint('agent says hi')\nsys.exit({code})\n")
    result = record(tool, "--", "python", str(script))
    assert result.returncode == 0, result.stderr
    first, rest = result.stdout.split("\n", 1)
    assert first == "agent says hi"
    body = json.loads(rest)
    assert list(body) == ["status", "run_id", "exit_code", "duration_seconds"]
    assert (body["status"], body["run_id"], body["exit_code"]) == (status, "stub-run", code)
    assert isinstance(body["duration_seconds"], float) and body["duration_seconds"] >= 0
    assert run_files(tool) == []


def test_record_builds_the_entry_point_command_line_and_environment(tool, tmp_path):
    script = tmp_path / "agent.py"
    script.write_text("pass\n")
    report = tmp_path / "report.json"
    result = record(tool, "--run-name", "nightly", "python", "-X", "dev", str(script), "a", "-u",
                    env={"STUB_REPORT": str(report), "TARNEL_ACTIVE_RUN": "1", "TARNEL_RUN_ID": "outer"})
    assert result.returncode == 0, result.stderr
    seen = json.loads(report.read_text())
    # "-X dev" stays with the interpreter; the agent's own "-u" after its script stays the agent's.
    assert seen["argv"] == ["-X", "dev", "-m", "tarnel.runner.record_entrypoint", "--run-name", "nightly", "--",
                            str(script), "a", "-u"]
    assert seen["inherited"] == {"TARNEL_ACTIVE_RUN": None, "TARNEL_RUN_ID": None}
    assert seen["stdin_is_null"]


def test_record_exit_before_registration(tool):
    body = tool.json("record", "--", "python", "exit-before-registration", "4", expect_status=1,
                     env={"TARNEL_PYTHON": str(STUB)})
    assert list(body) == ["status", "error", "exit_code", "pid"]
    assert body["error"] == "Tarnel record entrypoint exited before run registration."
    assert body["exit_code"] == 4
    assert run_files(tool) == []


@pytest.mark.parametrize("words, message", [
    (["node", "agent.js"], "Use `tarnel record -- python <script.py>` or `tarnel record -- uv run python <script.py>`."),
    (["python", "-m"], "`python -m` requires a module name."),
    (["python", "-u"], "Missing Python script or module after `tarnel record -- python`."),
])
def test_record_refuses_command_lines_without_a_python_target(tool, words, message):
    assert tool.json("record", "--", *words, expect_status=1) == {"status": "error", "error": message}


def test_record_timeout_terminates_the_agent_and_reports_it(tool, tmp_path):
    script = tmp_path / "agent.py"
    pid_file = tmp_path / "pid"
    script.write_text(f"import os, time\nopen({str(pid_file)!r}, 'w').write(str(os.getpid()))\ntime.sleep(60)\n")
    result = record(tool, "--timeout", "0.5", "--", "python", str(script))
    assert result.returncode == 0, result.stderr
    body = json.loads(result.stdout)
    assert list(body) == ["status", "run_id", "pid"] and body["status"] == "timeout"
    pid = int(pid_file.read_text())
    assert body["pid"] == pid
    assert wait_until_ended(pid), "the agent was not terminated"


def wait_until_ended(pid, seconds=10.0):
    """True once the process is gone or a zombie (its reaper is not ours)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def test_record_interrupt_waits_for_the_agent_and_reports_its_exit(tool, tmp_path):
    script = tmp_path / "agent.py"
    ready = tmp_path / "ready"
    cleaned_up = tmp_path / "cleaned-up"
    # The agent's clean-up outlasts a few seconds; a second interrupt would cut it short.
    script.write_text(
        "import signal, sys, time\n"
        "stopping = []\n"
        "def stop(*_):\n"
        "    if stopping:\n"
        "        raise KeyboardInterrupt\n"
        "    stopping.append(True)\n"
        "signal.signal(signal.SIGINT, stop)\n"
        f"open({str(ready)!r}, 'w').close()\n"
        "while not stopping:\n"
        "    time.sleep(0.05)\n"
        "time.sleep(3)\n"
        f"open({str(cleaned_up)!r}, 'w').close()\n"
        "sys.exit(130)\n")
    process = subprocess.Popen([str(tool.binary), "record", "--", "python", str(script)],
                               env={**tool.env, "TARNEL_PYTHON": str(STUB)}, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, start_new_session=True)
    deadline = time.monotonic() + 20
    while not ready.exists():
        assert time.monotonic() < deadline, "agent never started"
        time.sleep(0.05)
    os.killpg(process.pid, signal.SIGINT)  # what Ctrl-C in a terminal does
    out, err = process.communicate(timeout=30)
    assert process.returncode == 0, err
    body = json.loads(out)
    assert (body["status"], body["exit_code"]) == ("failed", 130)
    assert cleaned_up.exists()
    assert run_files(tool) == []


def test_record_without_a_server_stops_before_registration(tool, tmp_path):
    if not (REPO / "client" / "tarnel" / "runner" / "record_entrypoint.py").exists():
        pytest.skip("this checkout's recording client has no record entry point yet")
    script = tmp_path / "agent.py"
    script.write_text("print('never runs')\n")
    result = tool.run("record", "--project-name", "e2e", "--", "python", str(script))
    assert result.returncode == 1
    body = json.loads(result.stdout)
    assert body["error"] == "Tarnel record entrypoint exited before run registration."
    assert body["exit_code"] == 1
    assert "never runs" not in result.stdout
    assert "not reachable" in result.stderr


def test_record_terminated_passes_the_signal_on_and_removes_the_run_file(tool, tmp_path):
    script = tmp_path / "agent.py"
    pid_file = tmp_path / "pid"
    script.write_text(f"import os, time\nopen({str(pid_file)!r}, 'w').write(str(os.getpid()))\ntime.sleep(60)\n")
    process = subprocess.Popen([str(tool.binary), "record", "--", "python", str(script)],
                               env={**tool.env, "TARNEL_PYTHON": str(STUB)}, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 20
    while not pid_file.exists() or not pid_file.read_text():
        assert time.monotonic() < deadline, "agent never started"
        time.sleep(0.05)
    process.send_signal(signal.SIGTERM)
    out, _ = process.communicate(timeout=30)
    assert (process.returncode, out) == (128 + signal.SIGTERM, "")
    assert wait_until_ended(int(pid_file.read_text())), "the agent was not terminated"
    assert run_files(tool) == []


def test_record_passes_over_a_temporary_folder_setting_that_names_no_folder(tool, tmp_path):
    script = tmp_path / "agent.py"
    script.write_text("print('done')\n")
    result = record(tool, "--", "python", str(script), env={"TMPDIR": str(tmp_path / "gone")})
    assert result.returncode == 0, result.stderr
    body = json.loads(result.stdout.split("\n", 1)[1])
    assert (body["status"], body["run_id"]) == ("completed", "stub-run")


def fake_python(folder, probe, run):
    """A `python` on PATH whose probe of the recorder is `probe` and whose runs are `run`."""
    folder.mkdir()
    python = folder / "python"
    python.write_text(f'#!/bin/sh\nif [ "$1" = "-c" ]; then exec {probe} "$@"; fi\n{run}\n')
    python.chmod(0o755)
    return folder


def base_python():
    base = subprocess.run([str(VENV_PYTHON), "-c", "import sys; print(sys.base_prefix)"],
                          capture_output=True, text=True, check=True).stdout.strip()
    return pathlib.Path(base) / "bin" / "python3"


def test_record_runs_a_bare_python_from_path_when_it_has_the_recorder(tool, tmp_path):
    # An activated virtual environment with the tarnel package: the agent runs
    # there, with its own libraries, not in the installation's environment.
    script = tmp_path / "agent.py"
    script.write_text("print('in the named python')\n")
    with_package = fake_python(tmp_path / "with", VENV_PYTHON, f'exec {STUB} "$@"')
    path = {"PATH": f"{with_package}:{os.environ['PATH']}"}
    result = tool.run("record", "--", "python", str(script), env=path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("in the named python\n")
    assert json.loads(result.stdout.split("\n", 1)[1])["run_id"] == "stub-run"

    # One without the package is passed over for the installation's.
    used = tmp_path / "used"
    without_package = fake_python(tmp_path / "without", f"{base_python()} -I", f"touch {used}; exit 9")
    result = tool.run("record", "--", "python", str(script),
                      env={"PATH": f"{without_package}:{os.environ['PATH']}", "PYTHONPATH": ""})
    assert not used.exists(), result.stdout

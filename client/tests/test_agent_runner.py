"""Agent runner pieces that need no run server: command string, health check, project
resolution, running the target in-process, and the entry point's arguments."""
import json
import os
import pathlib
import shlex
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from tarnel.common import http_helpers
from tarnel.common.agent_connection import AgentConnection
from tarnel.common.project_marker import read_project_id, write_project_id
from tarnel.runner import agent_runner, server_health
from tarnel.runner.agent_runner import AgentRunner, SetupRequiredError, ensure_server_running
from tarnel.runner.record_entrypoint import parse_arguments

CLIENT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture
def make_runner(monkeypatch):
    monkeypatch.setattr(agent_runner.signal, "signal", lambda *args: None)
    monkeypatch.setattr(agent_runner, "load_agent_connection", lambda project_id: None)
    monkeypatch.delenv(agent_runner.TESTING_ENV, raising=False)
    monkeypatch.setattr(agent_runner, "_can_prompt", lambda: False)
    monkeypatch.setattr(http_helpers, "_server_url", None)
    monkeypatch.setattr(http_helpers, "_agent_token", None)

    def make(script, *args, **options):
        return AgentRunner(str(script), list(args), **options)

    return make


@pytest.mark.parametrize(
    "script, args, options, tail",
    [
        ("my agent.py", ["--flag", "two words"], {}, "'my agent.py' --flag 'two words'"),
        ("pkg.agent", [], {"is_module_execution": True}, "-m pkg.agent"),
        ("a.py", ["x"], {"unbuffered": True}, "-u a.py x"),
    ],
)
def test_command_string(make_runner, script, args, options, tail):
    assert make_runner(script, *args, **options).command_string() == f"{sys.executable} {tail}"


def test_command_string_splits_back_into_the_words_run(make_runner, monkeypatch):
    monkeypatch.setattr(sys, "executable", "/opt/my env/bin/python")
    command = make_runner("a.py", "x y").command_string()
    assert shlex.split(command) == ["/opt/my env/bin/python", "a.py", "x y"]


class HealthAnswers(BaseHTTPRequestHandler):
    status = 200
    body = b""

    def do_GET(self):
        self.send_response(self.status)
        self.send_header("content-length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


@pytest.mark.parametrize(
    "status, body, healthy",
    [
        (200, {"status": "ok", "service": "tarnel", "python_executable": "/elsewhere/python"}, True),
        (200, {"status": "ok", "service": "other"}, False),
        (200, {"status": "starting", "service": "tarnel"}, False),
        (200, ["ok"], False),
        (503, {"status": "ok", "service": "tarnel"}, False),
        (200, "not json", False),
    ],
)
def test_health_check(status, body, healthy):
    answers = type("Answers", (HealthAnswers,), {"status": status, "body": json.dumps(body).encode()
                                                  if not isinstance(body, str) else body.encode()})
    server = ThreadingHTTPServer(("127.0.0.1", 0), answers)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        if healthy:
            ensure_server_running(url)
        else:
            with pytest.raises(RuntimeError) as failure:
                ensure_server_running(url)
            assert str(failure.value) == (
                f"Tarnel backend is not reachable at {url}. Open the Tarnel desktop app or run "
                "`tarnel connect-agent` for an enterprise agent project."
            )
    finally:
        server.shutdown()
        server.server_close()


def test_no_marker_and_no_terminal_asks_for_setup(make_runner, tmp_path):
    folder = tmp_path / "my agent"
    folder.mkdir()
    runner = make_runner(folder / "agent.py", project_description="does things")
    with pytest.raises(SetupRequiredError) as failure:
        runner._resolve_project()
    command = shlex.join(["tarnel", "init", "--project-root", str(folder), "--project-name", "my agent",
                          "--project-description", "does things"])
    assert str(failure.value) == (
        "Tarnel project setup is missing and this session cannot prompt for it.\n"
        f"Run `{command}` and retry."
    )
    assert not (folder / ".tarnel").exists()


def test_project_root_must_contain_the_script(make_runner, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    runner = make_runner(tmp_path / "b" / "agent.py", project_root=str(tmp_path / "a"))
    with pytest.raises(SetupRequiredError) as failure:
        runner._resolve_project()
    assert str(failure.value) == (
        "--project-root must contain the script or module working directory.\n"
        f"Project root: {tmp_path / 'a'}\nScript directory: {tmp_path / 'b'}"
    )


def test_new_project_writes_a_marker_in_the_target_folder(make_runner, tmp_path):
    (tmp_path / "src").mkdir()
    runner = make_runner(tmp_path / "src" / "agent.py", project_root=str(tmp_path), project_name="  Demo ")
    runner._resolve_project()
    assert (runner.project_name, runner.project_description, runner.project_root) == ("Demo", "", str(tmp_path))
    assert read_project_id(tmp_path) == runner.project_id and len(runner.project_id) == 36
    with pytest.raises(ValueError, match="Project name is required."):
        make_runner(tmp_path / "x" / "agent.py", project_name="  ")._resolve_project()


@pytest.mark.parametrize("marker_text", ["", "  \n"])
def test_an_empty_project_marker_is_refused(make_runner, tmp_path, monkeypatch, marker_text):
    from tarnel.common import agent_connection

    monkeypatch.setattr(agent_runner, "load_agent_connection", agent_connection.load_agent_connection)
    (tmp_path / ".tarnel").mkdir()
    (tmp_path / ".tarnel" / ".project_id").write_text(marker_text, encoding="utf-8")
    with pytest.raises(ValueError, match="Project ID is required."):
        make_runner(tmp_path / "agent.py", project_name="Demo")._resolve_project()


def test_prompted_name_takes_default_and_refuses_blanks(make_runner, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(agent_runner, "_can_prompt", lambda: True)
    answers = iter(["   ", ""])
    monkeypatch.setattr("builtins.input", lambda prompt: next(answers))
    runner = make_runner(tmp_path / "agent.py")
    runner._resolve_project()
    assert runner.project_name == tmp_path.name
    assert capsys.readouterr().out == f"Project name (default: {tmp_path.name})\nProject name is required.\n"


def test_marked_project_names(make_runner, tmp_path, monkeypatch):
    write_project_id(tmp_path, "p-1")
    (tmp_path / "deep").mkdir()
    stored = {}
    monkeypatch.setattr(agent_runner.runtime_client, "get_project", lambda project_id: stored.get(project_id))

    runner = make_runner(tmp_path / "deep" / "agent.py")
    runner._resolve_project()
    assert (runner.project_id, runner.project_name, runner.project_root) == ("p-1", tmp_path.name, str(tmp_path))

    stored["p-1"] = {"project_id": "p-1", "name": "Stored", "description": "kept"}
    runner = make_runner(tmp_path / "deep" / "agent.py")
    runner._resolve_project()
    assert (runner.project_name, runner.project_description) == ("Stored", "kept")

    runner = make_runner(tmp_path / "deep" / "agent.py", project_name="Given", project_description=" new ")
    runner._resolve_project()
    assert (runner.project_name, runner.project_description) == ("Given", "new")


def test_connected_project_switches_server_and_sends_no_name(make_runner, tmp_path, monkeypatch):
    write_project_id(tmp_path, "p-2")
    lookups = []

    def load(project_id):
        lookups.append(project_id)
        return AgentConnection("https://shared.example.com", "agent-token")

    monkeypatch.setattr(agent_runner, "load_agent_connection", load)
    runner = make_runner(tmp_path / "agent.py")
    runner._adopt_agent_connection_of_target()
    runner._resolve_project()
    assert runner.server_url == http_helpers.get_server_url() == "https://shared.example.com"
    assert http_helpers.tarnel_auth_headers()["x-tarnel-agent-token"] == "agent-token"
    assert (runner.project_id, runner.project_name) == ("p-2", "")
    assert lookups == ["p-2"]  # the credential store is read once per run


def test_testing_mode_fixes_the_project(make_runner, tmp_path, monkeypatch):
    monkeypatch.setenv(agent_runner.TESTING_ENV, "1")
    runner = make_runner(tmp_path / "agent.py")
    runner._resolve_project()
    assert (runner.project_id, runner.project_name, runner.project_root) == ("test-project", "tarnel-test", os.getcwd())


RUN_TARGET = """
import sys
from tarnel.runner.target_execution import Target, run_target
print("STATUS", run_target(Target(sys.argv[1], tuple(sys.argv[2:]), sys.argv[1] == "user_module")))
"""


def run_target(tmp_path, target, *args):
    environment = dict(os.environ, PYTHONPATH=str(CLIENT))
    return subprocess.run([sys.executable, "-c", RUN_TARGET, target, *args], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=60)


def test_script_runs_as_main_with_its_arguments_and_folder_first(tmp_path):
    folder = tmp_path / "agent dir"
    folder.mkdir()
    (folder / "agent_helpers.py").write_text("SIBLING = True\n")
    script = folder / "run.v2.py"
    script.write_text(
        "import sys, agent_helpers\n"
        "print('NAME', __name__)\nprint('ARGV', sys.argv)\nprint('PATH0', sys.path[0])\n"
        "print('SIBLING', agent_helpers.SIBLING)\n"
    )
    done = run_target(tmp_path, str(script), "one", "two")
    assert done.stdout.splitlines() == [
        "NAME __main__", f"ARGV [{str(script)!r}, 'one', 'two']", f"PATH0 {folder}", "SIBLING True", "STATUS 0"
    ]


@pytest.mark.parametrize("typed", ["agent.py", "./agent.py", "sub/../agent.py"])
def test_script_file_and_argv_are_those_the_interpreter_gives(tmp_path, typed):
    (tmp_path / "sub").mkdir()
    (tmp_path / "agent.py").write_text("import os, sys\nprint(__file__, sys.argv)\nos.chdir('/')\n"
                                       "print(open(os.path.join(os.path.dirname(__file__), 'agent.py')).read()[:6])\n"
                                       "x: undefined_name = 1\n")
    plain = subprocess.run([sys.executable, typed, "a"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    recorded = run_target(tmp_path, typed, "a")
    assert plain.stdout.splitlines()[1] == "import"
    # The annotation is evaluated, as in the script run plainly: no future statement of the runner's leaks in.
    assert recorded.stdout.splitlines() == [*plain.stdout.splitlines(), "STATUS 1"]
    assert "NameError: name 'undefined_name' is not defined" in recorded.stderr


@pytest.mark.parametrize(
    "source, status",
    [
        ("import sys\nsys.exit(3)\n", 3),
        ("import sys\nsys.exit()\n", 0),
        ("import sys\nsys.exit('bye text')\n", 1),
        ("raise SystemExit(True)\n", 1),
    ],
)
def test_exit_requests_give_the_status(tmp_path, source, status):
    (tmp_path / "agent.py").write_text(source)
    done = run_target(tmp_path, "agent.py")
    assert done.stdout.splitlines()[-1] == f"STATUS {status}"
    assert "bye text" not in done.stdout + done.stderr


def test_script_failure_prints_the_users_traceback(tmp_path):
    (tmp_path / "agent.py").write_text("def step():\n    raise ValueError('broken agent')\nstep()\n")
    done = run_target(tmp_path, "agent.py")
    assert done.stdout.splitlines()[-1] == "STATUS 1"
    assert 'agent.py", line 2, in step' in done.stderr and "ValueError: broken agent" in done.stderr
    assert "agent_runner.py" not in done.stderr


@pytest.mark.parametrize(
    "hook_body, stdout, stderr_has, status",
    [
        ("print('handled by my hook:', kind.__name__)", ["handled by my hook: ValueError"], [], 1),
        ("raise KeyError('hook broke')", [], ["Error in sys.excepthook:", "KeyError: 'hook broke'",
                                              "Original exception was:", "ValueError: broken agent"], 1),
        ("sys.exit(3)", [], [], 3),
    ],
    ids=["hook", "failing-hook", "exiting-hook"],
)
def test_script_failure_goes_to_the_agents_own_exception_hook(tmp_path, hook_body, stdout, stderr_has, status):
    (tmp_path / "agent.py").write_text(
        "import sys\n"
        f"def hook(kind, value, traceback):\n    {hook_body}\n"
        "sys.excepthook = hook\nraise ValueError('broken agent')\n"
    )
    done = run_target(tmp_path, "agent.py")
    assert done.stdout.splitlines() == [*stdout, f"STATUS {status}"]
    for text in stderr_has:
        assert text in done.stderr
    if not stderr_has:
        assert done.stderr == ""


def test_module_mode_runs_the_module_as_main_with_its_name_as_argv0(tmp_path):
    (tmp_path / "user_module.py").write_text(
        "import sys\nprint('NAME', __name__, sys.modules['__main__'].__file__.endswith('user_module.py'))\n"
        "print('ARGV', sys.argv)\n"
    )
    done = run_target(tmp_path, "user_module", "x")
    assert done.stdout.splitlines() == ["NAME __main__ True", "ARGV ['user_module', 'x']", "STATUS 0"]


@pytest.mark.parametrize(
    "argv, target, options",
    [
        (["--", "a.py", "-u", "--run-name", "x"], ["a.py", "-u", "--run-name", "x"], {}),
        (["--run-name", "n", "-m", "-u", "--", "pkg.mod"], ["pkg.mod"], {"run_name": "n", "module": True,
                                                                         "unbuffered": True}),
        (["--project-root", "/r", "--project-name", "N", "--project-description", "D", "a.py"], ["a.py"],
         {"project_root": "/r", "project_name": "N", "project_description": "D"}),
    ],
)
def test_entrypoint_arguments(argv, target, options):
    parsed = parse_arguments(argv)
    assert parsed.target == target
    for name, value in options.items():
        assert getattr(parsed, name) == value


@pytest.mark.parametrize("argv", [[], ["--"], ["--run-name", "x", "--"], ["--run", "x", "a.py"]])
def test_entrypoint_usage_errors(argv, capsys):
    with pytest.raises(SystemExit) as exit_request:
        parse_arguments(argv)
    assert exit_request.value.code == 2
    assert "usage: python -m tarnel.runner.record_entrypoint [options] -- <script.py|module> [args...]" in (
        capsys.readouterr().err
    )


@pytest.mark.parametrize(
    "url, warned",
    [("http://shared.example.com:5959", True), ("https://shared.example.com", False),
     ("http://localhost:5959", False), ("http://127.0.0.2:5959", False), ("http://[::1]:5959", False)],
)
def test_plain_http_to_another_host_is_warned_about(url, warned, capsys):
    server_health.warn_if_token_sent_in_clear(url)
    assert ("travel unencrypted" in capsys.readouterr().err) is warned


SIGNALLED_TARGET = """
import os, signal, sys, time
from tarnel.runner.agent_runner import AgentRunner
from tarnel.runner.target_execution import run_target
runner = AgentRunner("agent.py", [])
status = run_target(runner.target)
print("STATUS", status, runner.shutdown_flag, flush=True)
"""


def test_first_interrupt_ends_the_target_with_130(tmp_path):
    (tmp_path / "agent.py").write_text(
        "import os, signal, time\n"
        "try:\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "    time.sleep(30)\n"
        "finally:\n"
        "    print('cleanup ran', flush=True)\n"
    )
    environment = dict(os.environ, PYTHONPATH=str(CLIENT))
    done = subprocess.run([sys.executable, "-c", SIGNALLED_TARGET], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.splitlines() == ["cleanup ran", "STATUS 130 True"]


def test_second_interrupt_ends_the_process_at_once(tmp_path):
    (tmp_path / "agent.py").write_text(
        "import os, signal, time\n"
        "try:\n"
        "    os.kill(os.getpid(), signal.SIGTERM)\n"
        "finally:\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "    print('never printed', flush=True)\n"
    )
    environment = dict(os.environ, PYTHONPATH=str(CLIENT))
    done = subprocess.run([sys.executable, "-c", SIGNALLED_TARGET], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 130 and done.stdout == ""


def test_the_signal_path_does_not_wait_for_the_logging_lock_the_interrupted_thread_holds(tmp_path):
    # The signal lands while the agent is inside the logging module's own section,
    # and the deregistration fails (the server is down), which the runner reports.
    (tmp_path / "agent.py").write_text(
        "import logging, os, signal, time\n"
        "with logging._lock:\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "    time.sleep(30)\n"
    )
    harness = (
        "import logging, time\n"
        "from tarnel.common.http_helpers import set_server_url\n"
        "from tarnel.common.log import logger\n"
        "from tarnel.runner.agent_runner import AgentRunner\n"
        "from tarnel.runner.target_execution import run_target\n"
        "logger.setLevel(logging.ERROR)\n"
        "set_server_url('http://127.0.0.1:9')\n"
        "runner = AgentRunner('agent.py', [])\n"
        "runner.run_id = 'run-1'\n"
        "began = time.monotonic()\n"
        "status = run_target(runner.target)\n"
        "print('STATUS', status, round(time.monotonic() - began, 1), flush=True)\n"
    )
    environment = dict(os.environ, PYTHONPATH=str(CLIENT))
    done = subprocess.run([sys.executable, "-c", harness], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=60)
    _, status, seconds = done.stdout.split()
    assert status == "130"
    assert float(seconds) < 2, "the signal path waited for the logging lock until its time limit"
    assert "ERROR - [AgentRunner] Failed to send deregister" in done.stderr

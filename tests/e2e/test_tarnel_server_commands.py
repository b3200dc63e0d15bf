"""`tarnel` commands that read through the real run server: projects, init,
runs and logs, on runs stored in the real SQLite store."""
import json
import sqlite3
import subprocess
import urllib.error
import urllib.request

import pytest

REPO = __import__("pathlib").Path(__file__).resolve().parents[2]
LOCAL_USER = "__local_deployment__"
PROJECT = "5e1f0c2a-7d3b-4c1e-9a55-0b6e2f3d4c10"
OTHER = "5e1f9999-0000-4000-8000-000000000000"
LOG = "\n".join(f"line {i}: {'ERROR boom' if i % 4 == 0 else 'ok'}" for i in range(1, 11)) + "\n"


class Server:
    def __init__(self, home, tarnel_bin):
        self.home = home
        self.tarnel_bin = tarnel_bin
        self.db = home.data / "db" / "runs.sqlite"

    def tool(self, *args, cwd=None, expect_status=None):
        # The recorded agent imports the recording client of this checkout.
        env = {**self.home.env, "PYTHONPATH": str(REPO / "client")}
        result = subprocess.run([str(self.tarnel_bin), *args], env=env, cwd=cwd, capture_output=True,
                                text=True, timeout=60, stdin=subprocess.DEVNULL)
        if expect_status is not None:
            assert result.returncode == expect_status, (result.stdout, result.stderr)
        return result

    def json(self, *args, expect_status=0, cwd=None):
        return json.loads(self.tool(*args, cwd=cwd, expect_status=expect_status).stdout)

    def seed(self, project_id, name, runs):
        with sqlite3.connect(self.db) as db:
            db.execute("INSERT INTO projects (project_id, name, description) VALUES (?, ?, '')", (project_id, name))
            for run_id, run_name, timestamp, log in runs:
                db.execute("INSERT INTO runs (run_id, parent_run_id, project_id, user_id, timestamp, name, log, "
                           "runtime_seconds, code_version_json) VALUES (?, ?, ?, ?, ?, ?, ?, 1.5, '{}')",
                           (run_id, run_id, project_id, LOCAL_USER, timestamp, run_name, log))


@pytest.fixture
def server(server_home, tarnel_bin):
    server_home.env.update(TARNEL_DISABLE_DEFAULT_DB_SEED="1", TARNEL_DISABLE_INFERENCE_SERVER="1")
    started = server_home.command("start")
    assert started.returncode == 0, started.stderr
    server_home.wait_healthy()
    try:
        urllib.request.urlopen(server_home.url + "/ui/projects", timeout=5)
    except urllib.error.HTTPError as error:
        if error.code == 404:
            pytest.skip("this build's server has no project and run routes yet")
        raise
    return Server(server_home, tarnel_bin)


def run_id(i):
    return f"00000000-0000-4000-8000-{i:012d}"


@pytest.fixture
def stored(server):
    server.seed(PROJECT, "Seeded", [(run_id(i), f"run {i} {'even' if i % 2 == 0 else 'odd'}",
                                     f"2024-05-01 10:{i:02d}:00", LOG if i == 1 else None) for i in range(60)])
    server.seed(OTHER, "Other", [])
    return server


def test_runs_fetches_every_page_and_cuts_the_range(stored):
    body = stored.json("runs")
    assert (body["total"], body["range"], len(body["runs"])) == (60, "0:50", 50)
    first = body["runs"][0]
    assert list(first) == ["run_id", "name", "status", "timestamp", "custom_metrics", "thumb_label", "code_version"]
    assert first["timestamp"] == "2024-05-01 10:59:00" and first["custom_metrics"] == {}
    assert len({run["run_id"] for run in body["runs"]}) == 50

    tail = stored.json("runs", "--range", "55:")
    assert (tail["range"], [run["run_id"] for run in tail["runs"]]) == ("55:", [run_id(i) for i in range(4, -1, -1)])
    assert stored.json("runs", "--range", "0:0")["runs"] == []
    assert stored.json("runs", "--range", "-1")["runs"] == []  # -1 means -1:0, as a Python slice


def test_runs_of_a_project_by_prefix_with_a_pattern_after_the_range(stored):
    body = stored.json("runs", "--proj-id", PROJECT[:6].upper() + PROJECT[6:9], "--range", ":5", "--regex", "even$")
    assert body["total"] == 60
    assert [run["name"] for run in body["runs"]] == ["run 58 even", "run 56 even"]
    assert stored.json("runs", "--project-id", "5e1f", expect_status=1)["error"] == "Project-id prefix '5e1f' is ambiguous."


@pytest.mark.parametrize("args, error", [
    (["--regex", "("], "Invalid regex: "),
    (["--range", "1:x"], "Invalid --range '1:x'"),
])
def test_runs_refusals(stored, args, error):
    assert stored.json("runs", *args, expect_status=1)["error"].startswith(error)


def test_logs_render_the_stored_transcript(stored):
    assert stored.tool("logs", run_id(1), expect_status=0).stdout == LOG
    grep = stored.tool("logs", run_id(1), "--grep", "ERROR", "--context", "1", "--line-numbers", "--tail", "4",
                       expect_status=0).stdout
    assert grep == "--\n7: line 7: ok\n8: line 8: ERROR boom\n9: line 9: ok\n"
    assert stored.tool("logs", run_id(1), "--tail", "0", expect_status=0).stdout == ""
    assert stored.json("logs", run_id(1), "--tail", "-1", expect_status=1) == {
        "status": "error", "error": "--tail must be greater than or equal to 0"}
    missing = stored.json("logs", "ffffffff-0000-4000-8000-000000000000", expect_status=1)
    assert missing["code"] == 404 and missing["status"] == "error"


def test_projects_lists_and_fetches_by_prefix(stored):
    listed = stored.json("projects")
    assert {PROJECT, OTHER} <= {project["project_id"] for project in listed["projects"]}
    one = stored.json("projects", PROJECT[:6])
    assert one["project_id"] == PROJECT and one["name"] == "Seeded"


def test_init_creates_updates_and_reports_a_project(server, tmp_path):
    root = tmp_path / "agent"
    (root / "src").mkdir(parents=True)
    created = server.json("init", "--project-root", str(root), "--project-name", " Agent ")
    project_id = (root / ".tarnel" / ".project_id").read_text().strip()
    assert created == {"status": "ok", "project": {"status": "created", "project_root": str(root),
                                                  "project_id": project_id, "name": "Agent", "description": ""}}

    existing = server.json("init", "--project-root", str(root / "src"))["project"]
    assert (existing["status"], existing["project_root"], existing["name"]) == ("existing", str(root), "Agent")

    updated = server.json("init", "--project-root", str(root / "src"), "--project-description", " does things ")
    assert updated["project"]["status"] == "updated"
    assert (updated["project"]["name"], updated["project"]["description"]) == ("Agent", "does things")

    status = server.json("status", "--path", str(root))["project"]
    assert (status["status"], status["name"], status["db_record_present"]) == ("existing", "Agent", True)


def test_record_runs_an_agent_whose_run_is_then_listed_and_logged(server, tmp_path):
    request = urllib.request.Request(server.home.url + "/runner/register", data=b"{}", method="POST",
                                     headers={"content-type": "application/json"})
    try:
        urllib.request.urlopen(request, timeout=5)
    except urllib.error.HTTPError as error:
        if error.code == 404:
            pytest.skip("this build's server has no runner routes yet")
    folder = tmp_path / "agent"
    folder.mkdir()
    (folder / "agent.py").write_text("import sys\nprint('hello from the agent', flush=True)\nsys.exit(3)\n")

    result = server.tool("record", "--run-name", "e2e record", "--project-name", "Recorded", "--", "python",
                         "agent.py", cwd=folder)
    assert result.returncode == 0, result.stderr
    agent_output, answer = result.stdout.split("\n", 1)
    assert agent_output == "hello from the agent"
    body = json.loads(answer)
    assert (body["status"], body["exit_code"]) == ("failed", 3)
    assert (folder / ".tarnel" / ".project_id").exists()

    listed = server.json("runs", "--regex", "^e2e record$")["runs"]
    assert [run["run_id"] for run in listed] == [body["run_id"]]
    assert "hello from the agent" in server.tool("logs", body["run_id"], expect_status=0).stdout


def test_init_asks_for_the_name_on_a_terminal(server, tmp_path):
    import os
    import pty
    import select

    root = tmp_path / "prompted"
    root.mkdir()
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(str(server.tarnel_bin), [str(server.tarnel_bin), "init", "--project-root", str(root)], server.home.env)

    def read_until(marker, seconds=20):
        seen = b""
        while marker not in seen:
            ready, _, _ = select.select([terminal], [], [], seconds)
            assert ready, f"no {marker!r} in {seen!r}"
            try:
                chunk = os.read(terminal, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        return seen

    assert b"Project name (default: prompted)" in read_until(b"> ")
    os.write(terminal, b"   \n")
    assert b"Project name is required." in read_until(b"> ")
    os.write(terminal, b"Named On Terminal\n")
    rest = read_until(b"}\r\n}")
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    body = json.loads(rest[rest.index(b"{"):].decode().replace("\r\n", "\n"))
    assert body["project"]["status"] == "created" and body["project"]["name"] == "Named On Terminal"

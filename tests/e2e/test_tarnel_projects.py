"""`tarnel status` and project-id prefixes against the real SQLite store in a
temporary home folder (no server)."""
import json
import sqlite3
import subprocess

import pytest

LOCAL_USER = "__local_deployment__"


class Store:
    """The tool's own store, seeded with plain SQL after the tool created it."""

    def __init__(self, tarnel_bin, home):
        self.tarnel_bin = tarnel_bin
        self.env = {**home.env, "TARNEL_DISABLE_DEFAULT_DB_SEED": "1"}
        self.path = home.data / "db" / "runs.sqlite"

    def run(self, *args, cwd=None):
        return subprocess.run([str(self.tarnel_bin), *args], env=self.env, cwd=cwd, capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)

    def json(self, *args, expect_status=0, cwd=None):
        result = self.run(*args, cwd=cwd)
        assert result.returncode == expect_status, (result.stdout, result.stderr)
        return json.loads(result.stdout)

    def add_project(self, project_id, name, description="", location=None):
        with sqlite3.connect(self.path) as db:
            db.execute("INSERT INTO projects (project_id, name, description) VALUES (?, ?, ?)",
                       (project_id, name, description))
            if location is not None:
                db.execute("INSERT INTO user_project_locations (user_id, project_id, project_location) "
                           "VALUES (?, ?, ?)", (LOCAL_USER, project_id, str(location)))


@pytest.fixture
def store(tarnel_bin, server_home, tmp_path):
    made = Store(tarnel_bin, server_home)
    made.json("status", "--path", str(tmp_path))  # creates the store
    return made


def test_status_of_a_folder_without_project(store, tmp_path):
    folder = tmp_path / "agent"
    folder.mkdir()
    (folder / "main.py").write_text("")
    store.add_project("p-1", "agent")
    body = store.json("status", "--path", str(folder / "main.py"))
    assert body == {
        "status": "ok",
        "path": str(folder / "main.py"),
        "user": {"status": "configured", "user_id": LOCAL_USER, "full_name": "Local Deployment", "email": ""},
        "project": {"status": "missing", "checked_path": str(folder), "suggested_name": "agent-2"},
        "ready": {"user": True, "project": False, "record": False},
    }


def test_status_with_a_marker_above_the_folder(store, tmp_path):
    root = tmp_path / "app"
    (root / "src" / "deep").mkdir(parents=True)
    (root / ".tarnel").mkdir()
    (root / ".tarnel" / ".project_id").write_text("p-app\n")

    unstored = store.json("status", cwd=root / "src" / "deep")["project"]
    assert unstored == {"status": "existing", "checked_path": str(root / "src" / "deep"), "project_root": str(root),
                        "project_id": "p-app", "name": "app", "description": "", "db_record_present": False}

    store.add_project("p-app", "My app", "does things")
    body = store.json("status", "--path", str(root / "src"))
    assert body["project"]["name"] == "My app" and body["project"]["description"] == "does things"
    assert body["project"]["db_record_present"] is True
    assert body["ready"] == {"user": True, "project": True, "record": True}


def test_status_below_a_stored_location_is_restorable(store, tmp_path):
    root = tmp_path / "work" / "app"
    (root / "src").mkdir(parents=True)
    (tmp_path / "work" / "apple").mkdir()
    store.add_project("p-r", "Restorable", "back again", location=root)
    project = store.json("status", "--path", str(root / "src"))["project"]
    assert project == {"status": "restorable", "checked_path": str(root / "src"), "project_root": str(root),
                       "project_id": "p-r", "name": "Restorable", "description": "back again"}
    assert store.json("status", "--path", str(tmp_path / "work" / "apple"))["project"]["status"] == "missing"


def test_project_prefixes(store, server_home):
    for i in range(12):
        store.add_project(f"ab{i:02d}-x", f"Project {i}")
    store.add_project("cd-1", "Only")

    ambiguous = store.json("projects", "AB", expect_status=1)
    assert ambiguous["error"] == "Project-id prefix 'AB' is ambiguous."
    assert len(ambiguous["matches"]) == 10
    assert all(set(match) == {"project_id", "name"} for match in ambiguous["matches"])

    unknown = store.json("projects", "zz", expect_status=1)
    assert unknown == {"status": "error", "error": "No project found for project-id prefix 'zz'.",
                       "hint": "Run `uv run tarnel projects` to list available project IDs."}

    # A unique prefix resolves; with no server running the request then fails on the health check.
    resolved = store.json("runs", "--project-id", "CD", expect_status=1)
    assert resolved["error"].startswith(f"Tarnel backend is not reachable at http://127.0.0.1:{server_home.port}.")


def test_init_without_terminal_or_name_gives_the_command_to_run(store, tmp_path):
    root = tmp_path / "my agent"
    root.mkdir()
    store.add_project("p-taken", "my agent")
    body = store.json("init", "--project-root", str(root), "--project-description", "x", expect_status=1)
    assert body == {"status": "error", "error": "Missing required project field: --project-name",
                    "next_command": f"tarnel init --project-root '{root}' --project-name 'my agent-2' "
                                    "--project-description x"}
    assert not (root / ".tarnel").exists()


@pytest.mark.parametrize("target", ["/proc/self/environ", "secret.txt"])
def test_a_marker_that_is_a_link_is_neither_shown_nor_written_through(store, tmp_path, target):
    store.env["TARNEL_E2E_SECRET"] = "sk-e2e-secret"
    secret = tmp_path / "secret.txt"
    secret.write_text("API_KEY=sk-file-secret\n")
    root = tmp_path / "agent"
    (root / ".tarnel").mkdir(parents=True)
    (root / ".tarnel" / ".project_id").symlink_to(tmp_path / target)

    shown = store.run("status", "--path", str(root))
    assert shown.returncode == 0, shown.stderr
    assert json.loads(shown.stdout)["project"]["status"] == "missing"
    assert "sk-" not in shown.stdout + shown.stderr

    refused = store.json("init", "--project-root", str(root), "--project-name", "agent", expect_status=1)
    assert refused["status"] == "error" and "symbolic link" in refused["error"], refused
    assert secret.read_text() == "API_KEY=sk-file-secret\n"
    assert (root / ".tarnel" / ".project_id").is_symlink()

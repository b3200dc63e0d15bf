"""`tarnel init`, `projects`, `runs` and `logs` against the real server's UI routes."""
import json
import subprocess

from recording_agent import running_server  # noqa: F401  (fixture)

DEMO_RUN = "2d8b7c50-3e4f-4061-8c1d-2e3f4a5b6c73"


def tarnel(tarnel_bin, home, *args):
    done = subprocess.run([str(tarnel_bin), *args], env=home.env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout


def test_init_then_list_and_read_runs(tarnel_bin, running_server, tmp_path):
    root = tmp_path / "agent-repo"
    root.mkdir()
    status, out = tarnel(tarnel_bin, running_server, "init", "--project-root", str(root), "--project-name", "Agent Repo")
    assert status == 0, out
    created = json.loads(out)["project"]
    assert (created["status"], created["name"]) == ("created", "Agent Repo")
    assert (root / ".tarnel" / ".project_id").read_text().strip() == created["project_id"]

    status, out = tarnel(tarnel_bin, running_server, "init", "--project-root", str(root / "."),
                         "--project-description", "records the agent")
    updated = json.loads(out)["project"]
    assert (status, updated["status"], updated["project_id"], updated["description"]) == (
        0, "updated", created["project_id"], "records the agent")

    status, out = tarnel(tarnel_bin, running_server, "projects")
    assert status == 0 and "Agent Repo" in [p["name"] for p in json.loads(out)["projects"]]

    status, out = tarnel(tarnel_bin, running_server, "runs")
    assert status == 0 and DEMO_RUN in [run["run_id"] for run in json.loads(out)["runs"]]

    status, out = tarnel(tarnel_bin, running_server, "logs", DEMO_RUN[:6])
    assert status == 0 and out.rstrip().endswith("Done.")

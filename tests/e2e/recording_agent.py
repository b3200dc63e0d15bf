"""A recorded agent process for end-to-end tests: the record entry point of this
checkout's client, run against one server home, with the fixtures that start the server."""
import json
import pathlib
import sqlite3
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CLIENT = REPO / "client"

sys.path.insert(0, str(REPO / "tests" / "support"))
from fake_provider import FakeProvider  # noqa: E402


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
def provider():
    """A fake LLM provider on loopback."""
    with FakeProvider() as running:
        yield running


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


def stored_run(server_home, run_id):
    with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as db:
        db.row_factory = sqlite3.Row
        return db.execute("SELECT * FROM runs WHERE run_id = ?", (run_id,)).fetchone()


def rows(server_home, sql, *args):
    with sqlite3.connect(server_home.data / "db" / "runs.sqlite") as db:
        db.row_factory = sqlite3.Row
        return db.execute(sql, args).fetchall()

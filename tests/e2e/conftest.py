"""End-to-end tests drive the real binaries built into $TARNEL_BUILD_DIR (default build/)."""
import json
import os
import pathlib
import socket
import subprocess
import time
import urllib.request

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("TARNEL_BUILD_DIR", REPO / "build"))


@pytest.fixture(scope="session")
def tarnel_bin(build_dir) -> pathlib.Path:
    return build_dir / "src" / "cli" / "tarnel"


@pytest.fixture(scope="session")
def server_bin(build_dir) -> pathlib.Path:
    return build_dir / "src" / "cli" / "tarnel-server"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerHome:
    """A temporary HOME and port for one server, with helpers to drive it."""

    def __init__(self, home: pathlib.Path, server_bin: pathlib.Path):
        self.home = home
        self.server_bin = server_bin
        self.port = free_port()
        self.env = {
            key: value for key, value in os.environ.items()
            if not key.startswith(("TARNEL_", "PYTHON_PORT", "HOST", "PRIORS_SERVER_URL"))
        }
        self.env.update(HOME=str(home), PYTHON_PORT=str(self.port))
        if "TARNEL_IN_KEYRING_SESSION" in os.environ:
            self.env["TARNEL_IN_KEYRING_SESSION"] = os.environ["TARNEL_IN_KEYRING_SESSION"]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def data(self) -> pathlib.Path:
        return self.home / ".tarnel"

    def command(self, *args, timeout=60, **kwargs):
        return subprocess.run([str(self.server_bin), *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, **kwargs)

    def health(self):
        try:
            with urllib.request.urlopen(self.url + "/health", timeout=2) as answer:
                return json.loads(answer.read())
        except OSError:
            return None

    def wait_healthy(self, seconds=15.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            body = self.health()
            if body is not None:
                return body
            time.sleep(0.05)
        raise AssertionError(f"server on {self.url} did not become healthy; log:\n{self.main_log()}")

    def wait_gone(self, seconds=15.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.health() is None:
                return
            time.sleep(0.05)
        raise AssertionError("server still answers")

    def main_log(self) -> str:
        path = self.data / "logs" / "main_server.log"
        return path.read_text() if path.exists() else ""


@pytest.fixture
def server_home(tmp_path, server_bin):
    home = ServerHome(tmp_path, server_bin)
    yield home
    # Never leave a server behind.
    if home.health() is not None:
        try:
            urllib.request.urlopen(urllib.request.Request(home.url + "/ui/shutdown", method="POST"), timeout=2)
        except OSError:
            pass
        home.wait_gone()

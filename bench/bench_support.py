"""Shared pieces of the Python benchmarks: a real server in a temporary home on a free
loopback port, the serving process's resident memory, and the figures every benchmark
prints (median and spread). Nothing here asserts a time."""
from __future__ import annotations

import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from typing import Iterable, Sequence

REPO = pathlib.Path(__file__).resolve().parents[1]
CLIENT = REPO / "client"
SUPPORT = REPO / "tests" / "support"
BUILD = pathlib.Path(os.environ.get("TARNEL_BUILD_DIR", REPO / "build"))
SERVER_BIN = BUILD / "src" / "cli" / "tarnel-server"


def smoke() -> bool:
    """A much smaller run that only shows the benchmark works (TARNEL_BENCH_SMOKE=1)."""
    return os.environ.get("TARNEL_BENCH_SMOKE") == "1"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Figures -------------------------------------------------------------------------------


def percentile(values: Sequence[float], fraction: float) -> float:
    """The nearest-rank percentile of `values` (fraction in [0, 1])."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(0, min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1)))))
    return ordered[rank]


def spread(values: Sequence[float]) -> dict:
    return {
        "n": len(values),
        "min": min(values),
        "p50": statistics.median(values),
        "p90": percentile(values, 0.90),
        "p99": percentile(values, 0.99),
        "max": max(values),
    }


def format_spread(label: str, values: Sequence[float], unit: str = "ms", width: int = 44) -> str:
    s = spread(values)
    return (f"{label:<{width}} median {s['p50']:8.3f} {unit}   p90 {s['p90']:8.3f}   p99 {s['p99']:8.3f}   "
            f"min {s['min']:8.3f}   max {s['max']:8.3f}   (n={s['n']})")


def print_line(text: str) -> None:
    print(text, flush=True)


# Server ---------------------------------------------------------------------------------


class BenchServer:
    """One `tarnel-server` in a temporary HOME on a free loopback port. Use as a context
    manager; the server is shut down and the home removed on exit."""

    def __init__(self) -> None:
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="tarnel-bench-home-"))
        self.port = free_port()
        self.env = {
            key: value for key, value in os.environ.items()
            if not key.startswith(("TARNEL_", "PYTHON_PORT", "HOST", "PRIORS_SERVER_URL"))
        }
        self.env.update(HOME=str(self.home), PYTHON_PORT=str(self.port))
        self.started_seconds: float | None = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def database(self) -> pathlib.Path:
        return self.home / ".tarnel" / "db" / "runs.sqlite"

    def health(self) -> bool:
        try:
            with urllib.request.urlopen(self.url + "/health", timeout=2) as answer:
                json.loads(answer.read())
                return True
        except (OSError, ValueError):
            return False

    def start(self, limit_seconds: float = 30.0) -> float:
        """Runs `tarnel-server start` and polls /health; the seconds until it answered."""
        began = time.perf_counter()
        done = subprocess.run([str(SERVER_BIN), "start"], env=self.env, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"tarnel-server start failed: {done.stderr}")
        while time.perf_counter() - began < limit_seconds:
            if self.health():
                self.started_seconds = time.perf_counter() - began
                return self.started_seconds
            time.sleep(0.005)
        raise RuntimeError(f"server did not answer /health within {limit_seconds} s; log:\n{self.main_log()}")

    def stop(self) -> None:
        if self.health():
            try:
                urllib.request.urlopen(urllib.request.Request(self.url + "/ui/shutdown", method="POST"), timeout=5)
            except OSError:
                pass
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.health():
                time.sleep(0.05)

    def main_log(self) -> str:
        path = self.home / ".tarnel" / "logs" / "main_server.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def serving_pid(self) -> int:
        """The process serving this home's port: the detached `_serve` child."""
        wanted = f"HOME={self.home}".encode()
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                arguments = (entry / "cmdline").read_bytes().split(b"\0")
                if b"_serve" not in arguments:
                    continue
                if wanted in (entry / "environ").read_bytes().split(b"\0"):
                    return int(entry.name)
            except OSError:
                continue
        raise RuntimeError(f"no serving process found for {self.home}")

    def resident_kib(self) -> int:
        """VmRSS of the serving process, in KiB."""
        for line in pathlib.Path(f"/proc/{self.serving_pid()}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise RuntimeError("VmRSS missing from /proc status")

    def get_json(self, path: str):
        with urllib.request.urlopen(self.url + path, timeout=30) as answer:
            return json.loads(answer.read())

    def __enter__(self) -> "BenchServer":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        try:
            self.stop()
        finally:
            shutil.rmtree(self.home, ignore_errors=True)


def agent_env(server: BenchServer, folder: pathlib.Path, **extra: str) -> dict:
    """The environment of an agent recorded against `server`, importing this checkout's client."""
    env = dict(server.env, PYTHONPATH=os.pathsep.join([str(CLIENT), str(SUPPORT)]),
               TARNEL_RUN_FILE=str(folder / "run.json"))
    env.update(extra)
    return env


def record_command(script: pathlib.Path, *args: str, project: str = "Bench") -> list[str]:
    return [sys.executable, "-m", "tarnel.runner.record_entrypoint", "--project-name", project, "--",
            str(script), *args]


def run_id_of(folder: pathlib.Path) -> str:
    return json.loads((folder / "run.json").read_text())["run_id"]


def fake_provider():
    """The loopback fake LLM provider of the tests."""
    if str(SUPPORT) not in sys.path:
        sys.path.insert(0, str(SUPPORT))
    from fake_provider import FakeProvider  # noqa: PLC0415  (tests/support is not a package)

    return FakeProvider()


def windows(values: Sequence[float], bounds: Iterable[tuple[int, int]]):
    """(label, slice) per 1-based inclusive call window that fits in `values`."""
    for first, last in bounds:
        if last <= len(values):
            yield f"calls {first}-{last}", values[first - 1:last]

"""Recording overhead seen by the agent: a recorded non-streamed LLM call through
httpx and through the openai SDK, against a loopback fake provider, compared with the
same call unrecorded, and how the recorded cost moves as the run grows.

Starts the real server from $TARNEL_BUILD_DIR (default build/) in a temporary home
and runs an agent under the record entry point. Prints medians; asserts nothing.

    python bench/recording_overhead.py [calls] [calls while the run grows]
"""

from __future__ import annotations

import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[1]

AGENT = r"""
import json, statistics, sys, time
sys.path.insert(0, sys.argv[1])
import httpx, openai
from fake_provider import FakeProvider
from tarnel.runner.context import disable_tracing

calls, growth = int(sys.argv[2]), int(sys.argv[3])
messages = [{"role": "user", "content": "Plan a three-day trip to Lisbon. " * 20}]


def timed(call, count):
    samples = []
    for _ in range(count):
        started = time.perf_counter()
        call()
        samples.append(time.perf_counter() - started)
    return samples


def ms(samples):
    return round(statistics.median(samples) * 1000, 3)


with FakeProvider() as provider:
    http = httpx.Client()
    sdk = openai.OpenAI(base_url=provider.url + "/v1", api_key="sk-bench", max_retries=0)
    calls_by_client = {
        "httpx": lambda: http.post(provider.url + "/v1/chat/completions", json={"model": "gpt-fake", "messages": messages}),
        "openai": lambda: sdk.chat.completions.create(model="gpt-fake", messages=messages),
    }
    report = {}
    for name, call in calls_by_client.items():
        with disable_tracing():
            timed(call, 20)
            unrecorded = timed(call, calls)
        timed(call, 20)
        recorded = timed(call, calls)
        report[name] = {"unrecorded_ms": ms(unrecorded), "recorded_ms": ms(recorded), "overhead_ms": round(ms(recorded) - ms(unrecorded), 3)}
    growing = timed(calls_by_client["httpx"], growth)
    window = max(1, growth // 10)
    report["growth"] = {"first_calls_ms": ms(growing[:window]), "last_calls_ms": ms(growing[-window:]), "run_size": growth + 2 * calls + 20}
    print(json.dumps(report))
"""


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _wait_healthy(url: str, seconds: float = 30.0) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(url + "/health", timeout=2):
                return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"server on {url} did not become healthy")


def main() -> None:
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    growth = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    build = pathlib.Path(os.environ.get("TARNEL_BUILD_DIR", REPO / "build"))
    server = build / "src" / "cli" / "tarnel-server"
    with tempfile.TemporaryDirectory() as home:
        port = _free_port()
        env = {key: value for key, value in os.environ.items() if not key.startswith(("TARNEL_", "PYTHON_PORT", "HOST"))}
        env.update(HOME=home, PYTHON_PORT=str(port), TARNEL_DISABLE_INFERENCE_SERVER="1")
        subprocess.run([str(server), "start"], env=env, check=True, capture_output=True, timeout=60)
        _wait_healthy(f"http://127.0.0.1:{port}")
        try:
            folder = pathlib.Path(home) / "agent"
            folder.mkdir()
            (folder / "agent.py").write_text(AGENT)
            agent_env = dict(env, PYTHONPATH=str(REPO / "client"))
            done = subprocess.run(
                [sys.executable, "-m", "tarnel.runner.record_entrypoint", "--project-name", "Bench", "--",
                 "agent.py", str(REPO / "tests" / "support"), str(calls), str(growth)],
                cwd=folder, env=agent_env, capture_output=True, text=True, timeout=1800, stdin=subprocess.DEVNULL,
            )
            if done.returncode != 0:
                sys.exit(f"agent failed:\n{done.stderr}")
            report = json.loads(done.stdout.strip().splitlines()[-1])
        finally:
            request = urllib.request.Request(f"http://127.0.0.1:{port}/ui/shutdown", method="POST")
            try:
                urllib.request.urlopen(request, timeout=5)
            except OSError:
                pass
            time.sleep(0.5)
    for name in ("httpx", "openai"):
        row = report[name]
        print(f"{name}: unrecorded median {row['unrecorded_ms']} ms, recorded median {row['recorded_ms']} ms, overhead {row['overhead_ms']} ms")
    growth = report["growth"]
    print(f"run growth to {growth['run_size']} calls: recorded median {growth['first_calls_ms']} ms early, {growth['last_calls_ms']} ms late")


if __name__ == "__main__":
    main()

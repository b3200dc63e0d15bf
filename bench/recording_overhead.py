"""Recording overhead as the agent sees it: the same non-streamed chat call through the
openai SDK (over httpx), httpx, requests and aiohttp against the loopback fake provider,
recorded by the real client into the real server, and unrecorded.

Per library and repetition, one agent process runs under the record entry point and
alternates recorded and unrecorded calls (paired); a plain process (no client loaded)
gives the untouched baseline. Reports milliseconds added per call at the median and
p99, and at call 1 and call N of the run.

Each call goes to its own URL ("?call=N") so that URL matching cannot link the calls
in the run's graph, which would measure that graph rather than the recording; a
shorter run with one URL for every call shows whether it does.

    bench/recording_overhead.py [--calls N] [--repetitions R] [--libraries a,b]
"""
from __future__ import annotations

import argparse
import json
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_support import (  # noqa: E402
    BenchServer, agent_env, fake_provider, format_spread, print_line, record_command, run_id_of, smoke, spread,
)

AGENT = pathlib.Path(__file__).resolve().parent / "overhead_agent.py"
LIBRARIES = ("openai", "httpx", "requests", "aiohttp")


def run_agent(server: BenchServer, provider_url: str, library: str, calls: int, recorded: bool,
              urls: str = "distinct-urls") -> dict:
    with tempfile.TemporaryDirectory(prefix="tarnel-bench-agent-") as folder_name:
        folder = pathlib.Path(folder_name)
        out = folder / "times.json"
        env = agent_env(server, folder, PROVIDER_URL=provider_url)
        arguments = [library, str(calls), str(out), urls]
        command = record_command(AGENT, *arguments) if recorded else [sys.executable, str(AGENT), *arguments]
        done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=600)
        if done.returncode != 0:
            raise RuntimeError(f"{library} agent failed ({'recorded' if recorded else 'plain'}):\n{done.stderr}")
        times = json.loads(out.read_text())
        if recorded:
            times["stored_calls"] = stored_calls(server, run_id_of(folder), calls)
        return times


def stored_calls(server: BenchServer, run_id: str, expected: int) -> int:
    """Calls of the run in the store, waiting (bounded) for the last flush."""
    deadline = time.monotonic() + 15
    count = 0
    while time.monotonic() < deadline:
        with sqlite3.connect(server.database) as db:
            count = db.execute("SELECT count(*) FROM llm_calls WHERE run_id = ? AND status = 'success'",
                               (run_id,)).fetchone()[0]
        if count >= expected:
            break
        time.sleep(0.1)
    return count


def report(library: str, runs: list[dict], plain: list[list[float]], calls: int) -> dict:
    recorded = [t for run in runs for t in run["recorded"]]
    unrecorded = [t for run in runs for t in run["unrecorded"]]
    added = [r - u for run in runs for r, u in zip(run["recorded"], run["unrecorded"])]
    baseline = [t for times in plain for t in times]
    print_line(f"-- {library}: {len(runs)} run(s) of {calls} recorded calls, each paired with an unrecorded call")
    print_line(format_spread("recorded call", recorded))
    print_line(format_spread("unrecorded call, same process", unrecorded))
    print_line(format_spread("plain process, no client loaded", baseline))
    print_line(format_spread("added per call (paired difference)", added))
    median_added = statistics.median(recorded) - statistics.median(unrecorded)
    p99_added = spread(recorded)["p99"] - spread(unrecorded)["p99"]
    print_line(f"{'added at the median / at p99':<44} {median_added:8.3f} ms / {p99_added:8.3f} ms")
    first = [run["recorded"][0] - run["unrecorded"][0] for run in runs]
    last = [run["recorded"][-1] - run["unrecorded"][-1] for run in runs]
    print_line(f"{'added at call 1 / call ' + str(calls) + ' (median of runs)':<44} "
               f"{statistics.median(first):8.3f} ms / {statistics.median(last):8.3f} ms")
    edge = max(1, min(50, calls // 10))
    early = [r - u for run in runs for r, u in zip(run["recorded"][1:edge + 1], run["unrecorded"][1:edge + 1])]
    late = [r - u for run in runs for r, u in zip(run["recorded"][-edge:], run["unrecorded"][-edge:])]
    print_line(f"{f'added, calls 2-{edge + 1} / last {edge} calls (median)':<44} "
               f"{statistics.median(early):8.3f} ms / {statistics.median(late):8.3f} ms")
    lost = [calls - run["stored_calls"] for run in runs]
    print_line(f"{'recorded calls missing from the store':<44} {sum(lost)}")
    return {"median_added": median_added, "p99_added": p99_added, "lost": sum(lost)}


def report_same_url(runs: list[dict], calls: int) -> None:
    print_line(f"-- openai, one URL for every call: {calls} recorded calls")
    run = runs[0]
    added = [r - u for r, u in zip(run["recorded"], run["unrecorded"])]
    step = max(1, calls // 5)
    for first in range(0, calls, step):
        window = added[first:first + step]
        print_line(f"{f'added, calls {first + 1}-{first + len(window)} (median)':<44} {statistics.median(window):8.3f} ms")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20 if smoke() else 1000)
    parser.add_argument("--repetitions", type=int, default=1 if smoke() else 3)
    parser.add_argument("--libraries", default=",".join(LIBRARIES))
    parser.add_argument("--same-url-calls", type=int, default=10 if smoke() else 200)
    options = parser.parse_args()
    failures = 0
    with fake_provider() as provider, BenchServer() as server:
        for library in options.libraries.split(","):
            runs, plain = [], []
            calls = options.calls
            for _ in range(options.repetitions):
                plain.append(run_agent(server, provider.url, library, calls, recorded=False)["unrecorded"])
                runs.append(run_agent(server, provider.url, library, calls, recorded=True))
            failures += report(library, runs, plain, calls)["lost"] > 0
        if options.same_url_calls > 0:
            same = run_agent(server, provider.url, "openai", options.same_url_calls, recorded=True, urls="same-url")
            report_same_url([same], options.same_url_calls)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

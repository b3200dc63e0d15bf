"""Ingest: AGENTS recorded agents at once, CALLS calls each, through the real client into
one real server. Reports the calls per second the server finalized, the call latency the
agents saw, the server's resident memory before and after, and checks that every call is
stored and is a node of its run's stored graph (nothing lost).

    bench/ingest.py [--agents 16] [--calls 200]
"""
from __future__ import annotations

import argparse
import json
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_support import (  # noqa: E402
    BenchServer, agent_env, fake_provider, format_spread, print_line, record_command, run_id_of, smoke,
)

AGENT = pathlib.Path(__file__).resolve().parent / "ingest_agent.py"


def stored(server: BenchServer, run_ids: list[str]) -> tuple[int, int]:
    """(successful call rows, those that are nodes of their run's stored graph)."""
    rows = in_graph = 0
    with sqlite3.connect(server.database) as db:
        for run_id in run_ids:
            calls = {uuid for (uuid,) in db.execute(
                "SELECT node_uuid FROM llm_calls WHERE run_id = ? AND status = 'success'", (run_id,))}
            graph = json.loads(db.execute("SELECT graph_topology FROM runs WHERE run_id = ?", (run_id,)).fetchone()[0])
            nodes = {node["uuid"] for node in graph.get("nodes", [])}
            rows += len(calls)
            in_graph += len(calls & nodes)
    return rows, in_graph


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agents", type=int, default=4 if smoke() else 16)
    parser.add_argument("--calls", type=int, default=10 if smoke() else 200)
    options = parser.parse_args()
    expected = options.agents * options.calls
    with fake_provider() as provider, BenchServer() as server, tempfile.TemporaryDirectory() as scratch:
        idle_kib = server.resident_kib()
        folders = []
        agents = []
        for number in range(options.agents):
            folder = pathlib.Path(scratch) / f"agent-{number}"
            folder.mkdir()
            folders.append(folder)
            env = agent_env(server, folder, PROVIDER_URL=provider.url)
            command = record_command(AGENT, str(options.calls), str(folder / "times.json"))
            agents.append(subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
        failed = 0
        for agent in agents:
            _, errors = agent.communicate(timeout=900)
            if agent.returncode != 0:
                failed += 1
                print_line(f"agent failed ({agent.returncode}): {errors[-2000:]}")
        if failed:
            return 1
        times = [json.loads((folder / "times.json").read_text()) for folder in folders]
        run_ids = [run_id_of(folder) for folder in folders]
        began = min(t["began"] for t in times)
        calls_done = max(t["ended"] for t in times)
        deadline = time.monotonic() + 60
        rows = in_graph = 0
        while time.monotonic() < deadline:
            rows, in_graph = stored(server, run_ids)
            if rows >= expected and in_graph >= expected:
                break
            time.sleep(0.1)
        all_stored = time.time()
        loaded_kib = server.resident_kib()

        print_line(f"-- {options.agents} recorded agents x {options.calls} calls (httpx, each finalized by the server)")
        print_line(format_spread("call as the agent saw it", [ms for t in times for ms in t["latencies"]]))
        print_line(f"{'calls finalized per second':<44} {expected / (calls_done - began):8.1f} "
                   f"({expected} calls in {calls_done - began:.2f} s)")
        print_line(f"{'calls stored per second (until all stored)':<44} {expected / (all_stored - began):8.1f}")
        print_line(f"{'calls stored / in their run graph / expected':<44} {rows} / {in_graph} / {expected}")
        print_line(f"{'server resident memory idle / after load':<44} {idle_kib / 1024:8.1f} MiB / "
                   f"{loaded_kib / 1024:8.1f} MiB")
        return 0 if rows == expected and in_graph == expected else 1


if __name__ == "__main__":
    sys.exit(main())

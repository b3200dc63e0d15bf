"""Start-up to healthy and idle memory: `tarnel-server start` until GET /health answers,
in a fresh home (first start: the store is created) and again in the same home (later
start), and the serving process's resident memory (VmRSS) once idle.

    bench/startup_memory.py [--starts 10]
"""
from __future__ import annotations

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_support import BenchServer, format_spread, print_line, smoke  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--starts", type=int, default=2 if smoke() else 10)
    options = parser.parse_args()
    first, later, idle_mib = [], [], []
    for _ in range(options.starts):
        server = BenchServer()
        try:
            first.append(server.start() * 1000.0)
            server.stop()
            later.append(server.start() * 1000.0)
            time.sleep(1.0)  # settled: start-up work done, nothing asked of it
            idle_mib.append(server.resident_kib() / 1024.0)
        finally:
            server.__exit__(None, None, None)
    print_line(f"-- tarnel-server start until /health answers ({options.starts} homes, SQLite store)")
    print_line(format_spread("first start in a fresh home", first))
    print_line(format_spread("later start in the same home", later))
    print_line(format_spread("resident memory, idle after start", idle_mib, unit="MiB"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

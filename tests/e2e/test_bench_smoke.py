"""The benchmark suite runs (a small smoke; timings are reported by make bench, never asserted)."""
import os
import re
import subprocess

from conftest import REPO


def test_every_benchmark_runs_on_small_sizes(build_dir):
    env = dict(os.environ, TARNEL_BENCH_SMOKE="1", TARNEL_BUILD_DIR=str(build_dir))
    result = subprocess.run([str(REPO / "bench" / "run")], env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    out = result.stdout
    for section in ("== 1. Recording overhead", "== 2. Dataflow edges", "== 3. Ingest", "== 4. Store",
                    "== 5. Start-up"):
        assert section in out
    for library in ("openai", "httpx", "requests", "aiohttp"):
        assert f"-- {library}: 1 run(s)" in out
    assert re.findall(r"recorded calls missing from the store\s+(\d+)", out) == ["0"] * 4
    stored = re.search(r"calls stored / in their run graph / expected\s+(\d+) / (\d+) / (\d+)", out)
    assert stored and stored.group(1) == stored.group(2) == stored.group(3), out
    assert re.search(r"rows written\s+(\d+) call rows for \1 changed", out)
    assert "first start in a fresh home" in out and "resident memory, idle after start" in out

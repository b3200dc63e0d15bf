"""The benchmark suite runs (a small smoke; timings are reported by make bench, never asserted)."""
import os
import subprocess

from conftest import REPO


def test_benchmarks_run_on_small_sizes(build_dir):
    env = dict(os.environ, TARNEL_BENCH_SMOKE="1", TARNEL_BUILD_DIR=str(build_dir))
    result = subprocess.run([str(REPO / "bench" / "run")], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "median" in result.stdout

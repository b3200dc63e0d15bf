"""What the provider receives is the agent's own request, byte for byte: with the
recording client loaded outside a run, and inside a run when the server changes
nothing."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

TRAFFIC_SCRIPT = Path(__file__).resolve().parents[2] / "tests" / "support" / "agent_traffic.py"


def _traffic(mode: str) -> dict:
    client_dir = Path(__file__).resolve().parents[1]
    done = subprocess.run(
        [sys.executable, str(TRAFFIC_SCRIPT), mode],
        capture_output=True,
        text=True,
        timeout=120,
        env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(client_dir)},
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def plain():
    return _traffic("plain")


@pytest.mark.parametrize("mode", ["patched", "recorded"])
def test_the_provider_receives_the_agents_bytes(plain, mode):
    traffic = _traffic(mode)
    assert len(plain["requests"]) == 13
    assert traffic["requests"] == plain["requests"]
    assert traffic["recorded"] == (13 if mode == "recorded" else 0)

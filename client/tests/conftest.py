"""Tests of the recording client package (installed into .venv in editable mode by scripts/bootstrap)."""

import sys
from pathlib import Path

# Small fakes of what cannot run here (LLM providers), shared with the end-to-end suite.
SUPPORT_DIR = Path(__file__).resolve().parents[2] / "tests" / "support"
if str(SUPPORT_DIR) not in sys.path:
    sys.path.insert(0, str(SUPPORT_DIR))

import pytest  # noqa: E402

import tarnel  # noqa: E402,F401  (installs the call interception, as in an agent process)
import tarnel.runner.runtime_client as runtime_client_module  # noqa: E402
from tarnel.runner import context  # noqa: E402


@pytest.fixture
def provider():
    """A fake LLM provider on a loopback port."""
    from fake_provider import FakeProvider

    with FakeProvider() as running:
        yield running


@pytest.fixture
def recorder(monkeypatch):
    """The in-memory runtime client in place of the process's real one."""
    from recording_runtime_client import RecordingRuntimeClient

    stub = RecordingRuntimeClient()
    monkeypatch.setattr(runtime_client_module, "runtime_client", stub)
    return stub


@pytest.fixture
def in_run(recorder):
    """A bound run whose intercepted calls land in ``recorder``."""
    with context.bind_run_id("run-test"):
        yield recorder

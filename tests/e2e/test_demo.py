"""`make demo` end to end: the example agent is recorded and its run, graph and log shown."""

import os
import pathlib
import subprocess

from conftest import free_port

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_demo_records_the_example_agent_and_shows_its_run(tmp_path, build_dir):
    home = tmp_path / "home"
    home.mkdir()
    port = free_port()
    env = {key: value for key, value in os.environ.items() if not key.startswith(("TARNEL_", "PYTHON_PORT"))}
    env.update(HOME=str(home), PYTHON_PORT=str(port), TARNEL_BUILD_DIR=str(build_dir),
               TARNEL_DEMO_MODEL_PORT=str(free_port()), TARNEL_DEMO_DIR=str(tmp_path / "demo-agent"))
    try:
        result = subprocess.run([str(REPO / "scripts" / "demo")], env=env, capture_output=True, text=True,
                                timeout=300)
    finally:
        subprocess.run([str(build_dir / "src" / "cli" / "tarnel-server"), "stop"], env=env,
                       capture_output=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert '"status": "completed"' in out
    graph = out[out.index("== Its graph"):out.index("== Its log")]
    assert graph.count("(llm, success)") == 3
    assert "step 1 -> step 2" in graph and "step 2 -> step 3" in graph
    log = out[out.index("== Its log"):]
    assert "Draft plan:" in log and "Final plan:" in log

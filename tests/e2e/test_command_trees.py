"""The two command-line tools parse their command trees; unknown commands are usage errors."""
import json
import subprocess


def run(binary, *args):
    return subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=30)


def test_tool_unbuilt_command_answers_failure_object(tarnel_bin):
    result = run(tarnel_bin, "probe")
    assert result.returncode == 1
    body = json.loads(result.stdout)
    assert body == {"status": "error", "error": "`tarnel probe` is not available in this build yet."}


def test_malformed_port_stops_both_tools_at_start(server_bin, tarnel_bin):
    import os

    env = dict(os.environ, PYTHON_PORT="59x9")
    for binary in (server_bin, tarnel_bin):
        result = subprocess.run([str(binary), "status"], capture_output=True, text=True, timeout=30, env=env)
        assert result.returncode == 1
        assert "PYTHON_PORT" in result.stderr

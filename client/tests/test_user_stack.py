"""User stack trace: the rules on formatted entries, the frame walk against the
standard library's formatting of the same stack, and a real target run."""
import importlib.util
import pathlib
import sys
import traceback

import pytest

from tarnel.runner import user_stack
from tarnel.runner.user_stack import reduce_to_user_frames, user_stack_text


def frame(path, function="f"):
    return f'  File "{path}", line 1, in {function}\n    code()\n'


@pytest.mark.parametrize(
    "cwd, expected",
    [
        ("/home/u/agent", ["<frozen runpy>", "/home/u/agent/agent.py"]),
        ("/src/tarnel", ["<frozen runpy>", "/home/u/agent/agent.py", "/site/tarnel/runner/patch.py"]),
    ],
)
def test_stack_trace_keeps_the_users_frames(monkeypatch, cwd, expected):
    monkeypatch.setattr(user_stack.os, "getcwd", lambda: cwd)
    entries = [
        frame("/site/tarnel/runner/record_entrypoint.py"),
        frame("/site/tarnel/runner/agent_runner.py", "run"),
        frame("/site/tarnel/runner/agent_runner.py", "_road"),
        frame("/site/tarnel/runner/target_execution.py", "run_target"),
        frame("<frozen runpy>"),
        frame("/home/u/agent/agent.py"),
        frame("/site/tarnel/runner/patch.py"),
        frame("/srv/tarnel_server/database/db.py"),
        frame("/home/u/agent/after.py"),
    ]
    assert reduce_to_user_frames(entries) == "".join(frame(path) for path in expected).rstrip()


def test_stack_trace_of_a_running_target_starts_at_the_module_running_frames(tmp_path):
    import os
    import pathlib
    import subprocess
    import sys

    (tmp_path / "agent.py").write_text(
        "from tarnel.runner.runtime_client import capture_stack_trace\n"
        "def step():\n"
        "    print(capture_stack_trace())\n"
        "step()\n"
    )
    runner = (
        "from tarnel.runner.target_execution import Target, run_target\n"
        "run_target(Target('agent.py', (), False))\n"
    )
    client = pathlib.Path(__file__).resolve().parents[1]
    done = subprocess.run([sys.executable, "-c", runner], cwd=tmp_path, env=dict(os.environ, PYTHONPATH=str(client)),
                          capture_output=True, text=True, timeout=60, check=True)
    lines = done.stdout.splitlines()
    assert lines[0].startswith('  File "<frozen runpy>"')
    assert "target_execution" not in done.stdout and "runtime_client" not in done.stdout
    assert 'agent.py", line 4, in <module>' in done.stdout and 'agent.py", line 3, in step' in done.stdout


# Stacks built from small modules at chosen paths, so that the markers of the rules
# meet real frames: the agent runner, the client package, the server's storage.
_NEXT = "def _next(rest, probe):\n    return rest[0](rest[1:], probe) if rest else probe()\n"
LAYERS = {
    "plain": "def step(rest, probe):\n    return _next(rest, probe)\n",
    "lambda": "step = lambda rest, probe: _next(rest, probe)\n",
    "comprehension": "def step(rest, probe):\n    return [_next(rest, probe) for _ in range(1)][0]\n",
    # Six frames on one line collapse to three and a note; four leave a note of one.
    **{
        f"recursive {depth}": (
            f"def step(rest, probe, depth={depth}):\n"
            "    if depth:\n"
            "        return step(rest, probe, depth - 1)\n"
            "    return _next(rest, probe)\n"
        )
        for depth in (4, 6)
    },
    "marker in source": "def step(rest, probe):\n    return _next(rest, probe)  # see /tarnel/ docs\n",
    "storage marker in source": "def step(rest, probe):\n    return _next(rest, probe)  # tarnel_server/database/\n",
}


def _layer(root, path, kind):
    file = root / path
    file.parent.mkdir(parents=True, exist_ok=True)
    if kind == "no source":
        # Code whose file is gone: its frames have no source line.
        namespace = {}
        exec(compile(_NEXT + LAYERS["plain"], str(file), "exec"), namespace)
        return namespace["step"]
    file.write_text(_NEXT + LAYERS[kind])
    spec = importlib.util.spec_from_file_location(f"stack_layer_{abs(hash(str(file)))}", file)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.step


def _both_captures():
    frame = sys._getframe()
    return user_stack_text(frame), reduce_to_user_frames(traceback.format_stack(frame))


RUNNER = ("site/tarnel/runner/agent_runner.py", "plain")
USER = ("home/agent/agent.py", "plain")
PACKAGE = ("site/tarnel/runner/patch.py", "plain")
STORAGE = ("srv/tarnel_server/database/db.py", "plain")


@pytest.mark.parametrize(
    "layers, in_checkout, traceback_limit",
    [
        ([RUNNER, USER, PACKAGE, ("home/agent/tools.py", "lambda"), ("home/agent/loop.py", "comprehension")], False, None),
        ([RUNNER, USER, PACKAGE, ("home/agent/tools.py", "lambda")], True, None),
        ([USER, STORAGE, ("home/agent/after.py", "plain")], False, None),
        ([("home/agent/deep.py", "recursive 6"), ("site/tarnel/runner/loop.py", "recursive 6"),
          ("gone/generated.py", "no source"), ("home/agent/notes.py", "marker in source")], False, None),
        ([("home/agent/deep.py", "recursive 4"), ("home/agent/after.py", "recursive 6")], True, None),
        ([RUNNER, USER, PACKAGE, ("home/agent/tools.py", "lambda")], False, 4),
        # A folder named like the package, not the package: its lines are read.
        ([USER, ("other/tarnel/helpers.py", "storage marker in source"), ("home/agent/after.py", "plain")], False, None),
    ],
    ids=["runner-package-user", "inside-checkout", "storage-cut", "recursion-nosource-marker-line",
         "recursion-in-checkout", "traceback-limit", "package-named-folder-marker-line"],
)
def test_frame_walk_gives_the_text_of_the_formatted_stack(tmp_path, monkeypatch, layers, in_checkout, traceback_limit):
    steps = [_layer(tmp_path, path, kind) for path, kind in layers]
    checkout = tmp_path / ("tarnel" if in_checkout else "agent") / "work"
    checkout.mkdir(parents=True)
    monkeypatch.chdir(checkout)
    if traceback_limit is not None:
        monkeypatch.setattr(sys, "tracebacklimit", traceback_limit, raising=False)

    walked, formatted = steps[0](steps[1:], _both_captures)

    assert walked == formatted
    assert walked  # the comparison is not between two empty texts


def test_a_repeated_stack_follows_edits_of_its_files_and_the_working_directory(tmp_path, monkeypatch):
    # The same frames again give the kept text, unless something the text is made
    # of has changed: a source file on disk, or whether the work lies in a checkout.
    steps = [_layer(tmp_path, path, kind) for path, kind in [USER, PACKAGE, ("home/agent/tools.py", "plain")]]
    work = tmp_path / "agent"
    work.mkdir()
    checkout = tmp_path / "tarnel"
    checkout.mkdir()
    tools = tmp_path / "home/agent/tools.py"

    def edit_tools():
        tools.write_text(tools.read_text().replace("return _next(rest, probe)", "return _next(rest, probe)  # edited"))

    # Files are checked against the disk once per interval: each capture comes an
    # interval after the one before.
    clock = [0.0]
    monkeypatch.setattr(user_stack, "_monotonic", lambda: clock[0])
    monkeypatch.chdir(work)
    captures = []
    for change in (None, edit_tools, lambda: monkeypatch.chdir(checkout), None):
        if change is not None:
            change()
        clock[0] += user_stack.DISK_CHECK_INTERVAL_SECONDS
        captures.append(steps[0](steps[1:], _both_captures))  # one line: the same frames each time
    for walked, formatted in captures:
        assert walked == formatted
    first, edited, in_checkout, again = (walked for walked, _ in captures)
    assert "# edited" in edited and "# edited" not in first
    assert "tarnel/runner/patch.py" in in_checkout and "tarnel/runner/patch.py" not in edited
    assert again == in_checkout


def test_no_source_line_of_the_package_holds_a_runner_or_storage_marker():
    # Outside a checkout the package's own frames are dropped without reading their
    # lines, which is exact only while no line of theirs could move the stack's
    # start or end.
    package = pathlib.Path(user_stack.__file__).resolve().parents[1]
    markers = user_stack.AGENT_RUNNER_MARKERS + user_stack.STORAGE_MARKERS
    holding = [
        f"{path.relative_to(package)}:{number}"
        for path in package.rglob("*.py")
        if path.name != "user_stack.py"
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if any(marker in line for marker in markers)
    ]
    assert holding == []

"""User-facing tracebacks: the client package's frames go only when the failure is the user's."""
import pytest

from tarnel.runner.user_traceback import TracebackLayout, compute_traceback_layout, format_user_traceback

LAYOUT = TracebackLayout(
    repo_root="/repo",
    package_root="/repo/client/tarnel",
    tests_root="/repo/tests",
    example_workflows_root="/repo/example_workflows",
)


def function_in(path, source):
    namespace = {}
    exec(compile(source, path, "exec"), namespace)
    return namespace["f"]


def failure(runner_path, user_path, user_source):
    """The exception of a user function called through a function of `runner_path`."""
    user = function_in(user_path, user_source)
    runner = function_in(runner_path, "def f(call):\n    call()\n")
    try:
        runner(user)
    except BaseException as exc:
        return exc
    raise AssertionError("no failure")


def test_users_failure_loses_the_package_frames():
    exc = failure("/repo/client/tarnel/runner/agent_runner.py", "/home/u/agent.py",
                  "def f():\n    raise ValueError('bad input')\n")
    text = format_user_traceback(exc, LAYOUT)
    assert "/home/u/agent.py" in text and "ValueError: bad input" in text
    assert "agent_runner.py" not in text
    assert "agent_runner.py" in format_user_traceback(exc, None)  # installed package: nothing removed


@pytest.mark.parametrize(
    "user_path, source",
    [
        # The root cause lies in the package itself.
        ("/repo/client/tarnel/runner/context.py", "def f():\n    raise RuntimeError('ours')\n"),
        # A test or example workflow is involved.
        ("/repo/tests/e2e/agent.py", "def f():\n    raise ValueError('x')\n"),
        ("/repo/example_workflows/flow.py", "def f():\n    raise ValueError('x')\n"),
    ],
)
def test_traceback_kept_whole(user_path, source):
    exc = failure("/repo/client/tarnel/runner/agent_runner.py", user_path, source)
    assert "agent_runner.py" in format_user_traceback(exc, LAYOUT)


def test_chained_exceptions_are_filtered_in_every_link():
    source = (
        "def f():\n"
        "    try:\n"
        "        {}['missing']\n"
        "    except KeyError as exc:\n"
        "        raise ValueError('wrapped') from exc\n"
    )
    exc = failure("/repo/client/tarnel/runner/agent_runner.py", "/home/u/agent.py", source)
    text = format_user_traceback(exc, LAYOUT)
    assert "KeyError: 'missing'" in text and "direct cause" in text and "ValueError: wrapped" in text
    assert "agent_runner.py" not in text


def test_layout_exists_only_in_a_checkout(tmp_path):
    runner = tmp_path / "client" / "tarnel" / "runner" / "agent_runner.py"
    runner.parent.mkdir(parents=True)
    runner.touch()
    layout = compute_traceback_layout(str(runner))
    assert layout.package_root == str(tmp_path / "client" / "tarnel")
    assert layout.tests_root == str(tmp_path / "tests")
    installed = tmp_path / "site-packages" / "tarnel" / "runner" / "agent_runner.py"
    installed.parent.mkdir(parents=True)
    installed.touch()
    assert compute_traceback_layout(str(installed)) is None

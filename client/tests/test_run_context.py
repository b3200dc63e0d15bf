"""Run context: run ids per context and process, sub-run names, switches, the light in-code API."""
import asyncio
import contextvars
import os
import threading

import pytest

from tarnel.common.validation import ValidationError
from tarnel.runner import context


@pytest.fixture
def isolated(monkeypatch):
    """Runs a function in a fresh context with the process-wide values reset afterwards."""
    monkeypatch.setattr(context, "_process_parent_run_id", None)
    monkeypatch.setattr(context, "_process_run_names", None)
    monkeypatch.setattr(context, "_ended_run_id", None)
    monkeypatch.setenv(context.ACTIVE_RUN_ENV, "")
    monkeypatch.setenv(context.RUN_ID_ENV, "")

    def run(function, *args):
        return contextvars.Context().run(function, *args)

    return run


@pytest.fixture
def posts(monkeypatch):
    sent = []

    def fake_post(endpoint, data, timeout=None):
        sent.append((endpoint, data, timeout))
        if endpoint == "/runner/subrun":
            return {"run_id": f"sub-{len(sent)}"}
        return {"ok": True}

    monkeypatch.setattr(context, "http_post", fake_post)
    return sent


def in_thread(function):
    result = []
    thread = threading.Thread(target=lambda: result.append(function()))
    thread.start()
    thread.join()
    return result[0]


def test_record_mode_binding_reaches_threads_that_do_not_inherit_the_context(isolated):
    def body():
        assert context.get_run_id() is None and not context.in_tarnel_run()
        context.set_parent_run_id("run-1")
        assert os.environ[context.RUN_ID_ENV] == "run-1" and os.environ[context.ACTIVE_RUN_ENV] == "1"
        assert in_thread(context.get_run_id) == "run-1"
        assert context.get_run_runtime_seconds("run-1") >= 0
        with context.bind_run_id("sub"):
            assert context.get_run_id() == "sub" and context.get_parent_run_id() == "run-1"
            assert in_thread(context.get_run_id) == "run-1"
        assert context.get_run_id() == "run-1"
        # Names drawn on a thread without the main context use the process-wide set.
        assert [context.get_run_name("N") for _ in range(3)] == ["N", "N (1)", "N (2)"]
        assert in_thread(lambda: context.get_run_name("N")) == "N"

    isolated(body)


def test_a_sub_run_never_takes_the_run_name_and_an_ended_run_is_left(isolated):
    def body():
        context.set_parent_run_id("run-1", "Workflow run")
        assert context.get_run_name("Workflow run") == "Workflow run (1)"
        assert in_thread(lambda: context.get_run_name("Workflow run")) == "Workflow run (1)"
        with context.bind_run_id("sub"):
            context.end_parent_run()
            # Contexts copied while the run was open still name it or a sub-run; they are outside both now.
            assert context.get_run_id() is None and in_thread(context.get_run_id) is None
        assert context.get_parent_run_id() is None
        with pytest.raises(RuntimeError, match="Subrun names require an active Tarnel run."):
            with context.launch():
                pass

    isolated(body)


def test_names_need_a_run_and_switches_restore_after_errors(isolated):
    def body():
        with pytest.raises(RuntimeError, match="Subrun names require an active Tarnel run."):
            context.get_run_name("x")
        with pytest.raises(RuntimeError, match=r"^api\(\) requires an active Tarnel run\."):
            context.require_active_run("api()")
        with pytest.raises(KeyError):
            with context.disable_tracing(), context.disable_prior_injection():
                assert context.is_tracing_disabled() and context.is_prior_injection_disabled()
                raise KeyError("boom")
        assert not context.is_tracing_disabled() and not context.is_prior_injection_disabled()

    isolated(body)


def test_async_tasks_start_with_a_copy_of_their_creator_context(isolated):
    async def body():
        with context.bind_run_id("outer"):
            async def child():
                seen = context.get_run_id()
                with context.bind_run_id("inner"):
                    await asyncio.sleep(0)
                return seen

            seen = await asyncio.create_task(child())
            return seen, context.get_run_id()

    assert isolated(asyncio.run, body()) == ("outer", "outer")


def test_launch_names_binds_and_deregisters_subruns(isolated, posts):
    def body():
        context.set_parent_run_id("top")
        with context.launch("Step") as first:
            assert context.get_run_id() == "sub-1"
            with context.launch("Step") as nested:
                assert context.get_parent_run_id() == "top"
        with pytest.raises(ValueError):
            with context.launch():
                raise ValueError("agent failure")
        assert context.get_run_id() == "top"
        return first, nested

    assert isolated(body) == ("Step", "Step (1)")
    subruns = [data for endpoint, data, _ in posts if endpoint == "/runner/subrun"]
    assert subruns == [
        {"name": "Step", "parent_run_id": "top"},
        {"name": "Step (1)", "parent_run_id": "top"},
        {"name": "Workflow run", "parent_run_id": "top"},
    ]
    deregistered = [(data["run_id"], timeout) for endpoint, data, timeout in posts if endpoint == "/runner/deregister"]
    assert deregistered == [("sub-2", 0.5), ("sub-1", 0.5), ("sub-5", 0.5)]


def test_contexts_copied_inside_a_block_leave_it_when_it_ends(isolated, posts):
    def body():
        context.set_parent_run_id("top")
        with context.launch("Outer"):
            outer = context.subrun_block_of(context.get_run_id())
            with context.launch("Inner"):
                inner = context.subrun_block_of(context.get_run_id())
                task = contextvars.copy_context()  # as a task or thread started in the block
                assert task.run(context.get_run_id) == inner.run_id and not context.run_has_ended(inner)
            assert task.run(context.get_run_id) == outer.run_id and context.run_has_ended(inner)
            assert context.subrun_block_of(inner.run_id) is None
        assert task.run(context.get_run_id) == "top" and context.run_has_ended(outer)
        assert context.subrun_block_of("top") is None and not context.run_has_ended(None)

    isolated(body)


def test_log_and_session_text(isolated, posts, caplog):
    def body():
        with pytest.raises(TypeError, match="log_input requires a string value."):
            context.log_input(5)
        context.log(score=1)  # outside a run: a warning only
        context.log_output("ignored")
        context.set_parent_run_id("top")
        with pytest.raises(ValidationError, match="log\\(\\) requires at least one metric."):
            context.log()
        context.log(score=0.5, ok=True)
        context.log_input("question")

    isolated(body)
    assert posts == [
        ("/runner/log", {"run_id": "top", "metrics": {"score": 0.5, "ok": True}}, None),
        ("/runner/session-io", {"run_id": "top", "kind": "input", "value": "question"}, None),
    ]


def test_metric_failures_on_the_wire_never_reach_the_agent(isolated, monkeypatch):
    def refuse(endpoint, data, timeout=None):
        raise RuntimeError("Client error '400 Bad Request' | detail=Metrics already logged for this run: score")

    monkeypatch.setattr(context, "http_post", refuse)

    def body():
        context.set_parent_run_id("top")
        context.log(score=1)
        context.log_output("text")

    isolated(body)

"""Which run the executing code belongs to, and whether recording or prior injection
is switched off there; plus the light in-code API that works inside an open run
(`launch`, `log`, `log_input`, `log_output`, `disable_tracing`,
`disable_prior_injection`).

Values live in context variables: each thread starts with its own, and an
asynchronous task starts with a copy of its creator's. A recorded process also sets
a process-wide parent run id and run-name set (`set_parent_run_id`), so that
threads which do not inherit the main context still see the run.
"""
from __future__ import annotations

import contextvars
import os
import threading
import time
from contextlib import contextmanager
from typing import Iterator, Optional

from tarnel.common.http_helpers import http_post
from tarnel.common.log import logger
from tarnel.common.metrics import MetricsPayload

ACTIVE_RUN_ENV = "TARNEL_ACTIVE_RUN"
RUN_ID_ENV = "TARNEL_RUN_ID"
DEFAULT_SUBRUN_NAME = "Workflow run"
SUBRUN_DEREGISTER_TIMEOUT = 0.5
NO_RUN_NAMES_MESSAGE = "Subrun names require an active Tarnel run."
DUPLICATE_METRICS_MARKER = "Metrics already logged for this run:"

_current_run_id: contextvars.ContextVar[Optional[str]] = contextvars.ContextVar("tarnel_run_id", default=None)
_parent_run_id: contextvars.ContextVar[Optional[str]] = contextvars.ContextVar("tarnel_parent_run_id", default=None)
_run_names: contextvars.ContextVar[Optional[set[str]]] = contextvars.ContextVar("tarnel_run_names", default=None)
_tracing_disabled: contextvars.ContextVar[bool] = contextvars.ContextVar("tarnel_tracing_disabled", default=False)
_prior_injection_disabled: contextvars.ContextVar[bool] = contextvars.ContextVar(
    "tarnel_prior_injection_disabled", default=False
)

# Written only by set_parent_run_id (record mode), before the agent's code runs.
_process_parent_run_id: Optional[str] = None
_process_run_names: Optional[set[str]] = None
# The process's run once it has ended. Contexts copied while it ran still name it or
# one of its sub-runs, which the server no longer takes: the process is outside them all.
_ended_run_id: Optional[str] = None


class _SubrunBlock:
    """An open `launch` block, shared by every context copied inside it (tasks,
    threads): when the block ends, all of them see it, and their later calls go to
    the block it was opened in, or to the parent run."""

    __slots__ = ("run_id", "outer", "ended")

    def __init__(self, run_id: str, outer: Optional["_SubrunBlock"]) -> None:
        self.run_id = run_id
        self.outer = outer
        self.ended = False


_subrun_block: contextvars.ContextVar[Optional[_SubrunBlock]] = contextvars.ContextVar(
    "tarnel_subrun_block", default=None
)

_names_lock = threading.Lock()
_timer_lock = threading.Lock()
_run_start_times: dict[str, float] = {}


# Reading the context --------------------------------------------------------------


def get_parent_run_id() -> Optional[str]:
    if _ended_run_id is not None:
        return None
    return _parent_run_id.get() or _process_parent_run_id


def get_run_id() -> Optional[str]:
    if _ended_run_id is not None:
        return None
    current = _current_run_id.get()
    block = _subrun_block.get()
    if current and block is not None and block.run_id == current and block.ended:
        # A copy of a block's context that outlived the block.
        while block is not None and block.ended:
            block = block.outer
        return block.run_id if block is not None else get_parent_run_id()
    return current or get_parent_run_id()


def subrun_block_of(run_id: Optional[str]) -> Optional[_SubrunBlock]:
    """The open `launch` block of ``run_id`` in this context, if it is one: kept with a
    call, it tells when the call ends whether its run is over, whatever context then
    records the call."""
    block = _subrun_block.get()
    while block is not None:
        if block.run_id == run_id:
            return block
        block = block.outer
    return None


def run_has_ended(block: Optional[_SubrunBlock]) -> bool:
    """Whether the run of a call whose `launch` block is ``block`` (none for the
    process's own run) is over: the block ended, or the process's run was
    deregistered, which ends every run it recorded into."""
    return _ended_run_id is not None or (block is not None and block.ended)


def in_tarnel_run() -> bool:
    return get_run_id() is not None


def require_active_run(api_name: str) -> str:
    run_id = get_run_id()
    if run_id is None:
        raise RuntimeError(
            f"{api_name} requires an active Tarnel run. Run this script with "
            "`tarnel record -- python ...` or wrap the code in `tarnel.run(...)`."
        )
    return run_id


def warn_if_inactive_run(api_name: str) -> Optional[str]:
    run_id = get_run_id()
    if run_id is None:
        logger.warning(
            "%s only works inside an active Tarnel run. Use `tarnel record -- python ...` or `tarnel.run(...)`.",
            api_name,
        )
    return run_id


def is_tracing_disabled() -> bool:
    return _tracing_disabled.get()


def is_prior_injection_disabled() -> bool:
    return _prior_injection_disabled.get()


# Scoped bindings --------------------------------------------------------------------


@contextmanager
def _bound(variable: contextvars.ContextVar, value) -> Iterator[None]:
    token = variable.set(value)
    try:
        yield
    finally:
        variable.reset(token)


def bind_run_id(run_id: Optional[str]):
    return _bound(_current_run_id, run_id)


def bind_parent_run_id(run_id: Optional[str]):
    return _bound(_parent_run_id, run_id)


def bind_run_names(names: Optional[set[str]] = None):
    return _bound(_run_names, set() if names is None else names)


def disable_tracing():
    """A block (or decorator) inside which intercepted calls pass through unrecorded."""
    return _bound(_tracing_disabled, True)


def disable_prior_injection():
    """A block (or decorator) inside which prepared calls ask for no runtime priors."""
    return _bound(_prior_injection_disabled, True)


# Sub-run names ------------------------------------------------------------------------


def _names_in_use() -> set[str]:
    names = _run_names.get()
    if names is None:
        names = _process_run_names
    if names is None:
        raise RuntimeError(NO_RUN_NAMES_MESSAGE)
    return names


def _take_run_name(name: str) -> None:
    names = _names_in_use()
    with _names_lock:
        names.add(name)


def get_run_name(run_name: str) -> str:
    """`run_name`, or "{run_name} (i)" with the smallest free i when the name is taken."""
    names = _names_in_use()
    with _names_lock:
        if run_name not in names:
            names.add(run_name)
            return run_name
        index = 1
        while f"{run_name} ({index})" in names:
            index += 1
        final_name = f"{run_name} ({index})"
        names.add(final_name)
        return final_name


# Run timers ---------------------------------------------------------------------------


def start_run_timer(run_id: Optional[str]) -> None:
    if run_id:
        with _timer_lock:
            _run_start_times[run_id] = time.perf_counter()


def clear_run_timer(run_id: Optional[str]) -> None:
    if run_id:
        with _timer_lock:
            _run_start_times.pop(run_id, None)


def reset_current_run_timer() -> None:
    start_run_timer(get_run_id())


def get_run_runtime_seconds(run_id: Optional[str]) -> Optional[float]:
    if not run_id:
        return None
    with _timer_lock:
        started = _run_start_times.get(run_id)
    if started is None:
        return None
    return max(0.0, time.perf_counter() - started)


# Record mode ----------------------------------------------------------------------------


def set_parent_run_id(run_id: str, run_name: Optional[str] = None) -> None:
    """Binds this whole process to its top-level run (called once the run is registered).
    A sub-run never takes the run's own name: the store keeps one run per name under a parent."""
    global _process_parent_run_id, _process_run_names, _ended_run_id
    _process_parent_run_id = run_id
    _ended_run_id = None
    _parent_run_id.set(run_id)
    _current_run_id.set(run_id)
    # Two sets: names drawn in the main context and on threads that do not inherit
    # it are de-duplicated separately.
    taken = {run_name} if run_name else set()
    _run_names.set(set(taken))
    _process_run_names = set(taken)
    os.environ[ACTIVE_RUN_ENV] = "1"
    os.environ[RUN_ID_ENV] = run_id
    start_run_timer(run_id)


def end_parent_run() -> None:
    """The process's run is over (deregistered): from now on the process is outside
    any run, and code still running after it (the target's threads, exit handlers)
    calls the libraries unrecorded."""
    global _ended_run_id, _process_parent_run_id
    if _process_parent_run_id is not None:
        _ended_run_id = _process_parent_run_id
        _process_parent_run_id = None


# In-code API that works inside an open run ---------------------------------------------


@contextmanager
def launch(run_name: str = DEFAULT_SUBRUN_NAME) -> Iterator[str]:
    """A named workflow sub-run of the parent run; the block receives the final name."""
    parent_run_id = get_parent_run_id()
    if parent_run_id is None:
        raise RuntimeError(NO_RUN_NAMES_MESSAGE)
    final_name = get_run_name(run_name)
    answer = http_post("/runner/subrun", {"name": final_name, "parent_run_id": parent_run_id})
    run_id = answer["run_id"]
    # The server keeps names unique among all the parent's sub-runs, which another
    # process or a rename may have taken: the block gets the name the run has.
    stored_name = answer.get("name")
    if isinstance(stored_name, str) and stored_name and stored_name != final_name:
        _take_run_name(stored_name)
        final_name = stored_name
    block = _SubrunBlock(run_id, _subrun_block.get())
    token = _current_run_id.set(run_id)
    block_token = _subrun_block.set(block)
    start_run_timer(run_id)
    try:
        yield final_name
    finally:
        # From now on the sub-run is over, also for the tasks and threads the block
        # started: their later calls go to the enclosing run, and a call of theirs
        # still running is not sent to a run the server is closing.
        block.ended = True
        try:
            http_post("/runner/deregister", {"run_id": run_id}, timeout=SUBRUN_DEREGISTER_TIMEOUT)
        except Exception as exc:  # best effort: the sub-run's work is done either way
            logger.warning(f"Failed to deregister subrun {run_id}: {exc}")
        clear_run_timer(run_id)
        _subrun_block.reset(block_token)
        _current_run_id.reset(token)


def log(**metrics) -> None:
    """Sends custom metrics of the current run; invalid metrics raise, wire failures are logged."""
    run_id = warn_if_inactive_run("log()")
    if run_id is None:
        return
    payload = MetricsPayload.from_mapping({"metrics": metrics})
    try:
        http_post("/runner/log", {"run_id": run_id, "metrics": payload.metrics})
    except Exception as exc:  # best effort by design: metrics never break the agent
        if DUPLICATE_METRICS_MARKER in str(exc):
            logger.debug("Skipping duplicate metrics for run %s: %s", run_id, exc)
        else:
            logger.warning(f"Failed to send metrics: {exc}")


def _send_session_text(api_name: str, kind: str, value: str) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{api_name} requires a string value.")
    run_id = warn_if_inactive_run(f"{api_name}()")
    if run_id is None:
        return
    try:
        http_post("/runner/session-io", {"run_id": run_id, "kind": kind, "value": value})
    except Exception as exc:  # best effort by design
        logger.warning(f"Failed to send session {kind}: {exc}")


def log_input(value: str) -> None:
    _send_session_text("log_input", "input", value)


def log_output(value: str) -> None:
    _send_session_text("log_output", "output", value)

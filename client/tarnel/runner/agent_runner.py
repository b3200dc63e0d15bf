"""The agent runner: turns this interpreter into a recorded agent process.

Its road, in order: find the server and the project, register a top-level run,
tell the waiting `tarnel record` the run id through the run file, listen to the
run's event stream, bind the run, install the call interception, run the user's
script or module in-process as the main module with its output teed into the run
log, deregister, and exit with the script's exit status.

The main thread runs the whole road and the target. One daemon thread reads the
event stream; it shares only the shutdown flag with the main thread.
"""
from __future__ import annotations

import atexit
import contextlib
import io
import json
import logging
import os
import shlex
import signal
import sys
import tempfile
import threading
import uuid
from typing import Any, NoReturn, Optional

from tarnel.common.agent_connection import AgentConnection, load_agent_connection
from tarnel.common.constants import LOCAL_TARNEL_BACKEND_URL, TEST_PROJECT_ID
from tarnel.common.environment_mask import mask_environment
from tarnel.common.http_helpers import ServerStatusError, http_post, set_agent_token, set_server_url
from tarnel.common.log import logger
from tarnel.common.project_marker import find_project_root, read_project_id, write_project_id
from tarnel.common.project_names import normalize_project_name, suggest_project_name_for_root
from tarnel.common.prompt import _ask_field
from tarnel.runner.code_version import collect_code_version
from tarnel.runner.context import clear_run_timer, end_parent_run, set_parent_run_id
from tarnel.runner.event_stream import RunEventListener
from tarnel.runner.interception_seam import apply_all_monkey_patches
from tarnel.runner.log_capture import RunLogCapture
from tarnel.runner.runtime_client import runtime_client
from tarnel.runner.server_health import ensure_server_running, warn_if_token_sent_in_clear
from tarnel.runner.target_execution import Target, exit_status, missing_target_message, run_target, write_stderr
from tarnel.runner.user_traceback import format_user_traceback

RUN_FILE_ENV = "TARNEL_RUN_FILE"
TESTING_ENV = "_TARNEL_TESTING"
TEST_PROJECT_NAME = "tarnel-test"
SIGNAL_EXIT_STATUS = 130
DEREGISTER_TIMEOUT = 0.5
LOG_UPDATE_TIMEOUT = 2
LISTENER_JOIN_TIMEOUT = 2
NOT_REGISTERED_MESSAGE = "Cannot apply Tarnel runtime setup before run registration."
SETUP_MISSING_CAUSE = "Tarnel project setup is missing and this session cannot prompt for it."


class SetupRequiredError(RuntimeError):
    """The project setup is missing and cannot be asked for; the message says how to fix it."""

    def __init__(self, cause: str, command: Optional[str] = None) -> None:
        message = cause if command is None else f"{cause}\nRun `{command}` and retry."
        super().__init__(message)
        self.cause = cause
        self.command = command


class TargetNotFoundError(RuntimeError):
    """The script or module to record does not exist; nothing is registered for it."""


def _contains(root: str, path: str) -> bool:
    try:
        return os.path.commonpath([root, path]) == root
    except ValueError:  # different drives never contain each other
        return False


def _can_prompt() -> bool:
    try:
        return sys.stdin.isatty() and sys.stdout.isatty()
    except (AttributeError, ValueError):
        return False


def _flush_standard_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):  # closed by the target
            pass


class AgentRunner:
    """One recorded agent process: built once (installing the SIGINT and SIGTERM
    handlers), then `run`, which ends the process."""

    def __init__(
        self,
        script_path: str,
        script_args: list[str],
        is_module_execution: bool = False,
        unbuffered: bool = False,
        run_name: Optional[str] = None,
        project_root: Optional[str] = None,
        project_name: Optional[str] = None,
        project_description: Optional[str] = None,
    ) -> None:
        self.script_path = script_path
        self.script_args = list(script_args)
        self.is_module_execution = is_module_execution
        self.target = Target(script_path, tuple(script_args), is_module_execution)
        self.unbuffered = unbuffered
        self.run_name = run_name
        self.project_root_override = project_root
        self.project_name_override = project_name
        self.project_description_override = project_description
        self.process_id = os.getpid()
        self.server_url = LOCAL_TARNEL_BACKEND_URL
        self.run_id: Optional[str] = None
        self.shutdown_flag = False
        self.listener: Optional[RunEventListener] = None
        self.project_id: Optional[str] = None
        self.project_name: Optional[str] = None
        self.project_description: Optional[str] = None
        self.project_root: Optional[str] = None
        self._signal_count = 0
        self._deregistered = False
        # Set once the process is on its way out.
        self._exiting = False
        # Set when the run ends only once the interpreter has waited for the program's threads.
        self._ends_at_exit = False
        # Set when a signal ended the run during that wait: the process ends with the
        # signal's status once the program's exit handlers have run.
        self._signal_ended_wait = False
        self._log_capture: Optional[RunLogCapture] = None
        self._log_refused = False
        # What the thread that ends the run after a signal would log (see _report).
        self._signal_worker: Optional[threading.Thread] = None
        self._signal_reports: list[tuple[int, str]] = []
        self._marker_lookups: dict[str, tuple[str, Optional[AgentConnection]]] = {}
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, self._handle_signal)
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._after_fork_in_child)

    # The road ------------------------------------------------------------------------

    def run(self) -> NoReturn:
        exit_code = 1
        try:
            try:
                exit_code = self._road()
            except SystemExit as exc:
                exit_code = exit_status(exc.code)
            except (SetupRequiredError, TargetNotFoundError) as exc:
                write_stderr(f"{exc}\n")
            except BaseException as exc:  # everything else is shown to the user and ends the run
                write_stderr(format_user_traceback(exc))
        finally:
            if not self._ends_at_exit:
                self._finish()
        self._exiting = True
        sys.exit(exit_code)

    def _road(self) -> int:
        if self.unbuffered:
            self._switch_to_unbuffered_output()
        self._check_target()
        self.server_url = LOCAL_TARNEL_BACKEND_URL
        set_server_url(self.server_url)
        set_agent_token(None)
        self._adopt_agent_connection_of_target()
        ensure_server_running(self.server_url)
        self._resolve_project()
        self._register()
        self._write_run_file()
        self.listener = RunEventListener(self.server_url, self.run_id, self)
        self.listener.start()
        self._bind_run()
        apply_all_monkey_patches()
        if self.run_id is None:
            return run_target(self.target)
        # Registered before the program can register any: runs after all of them.
        atexit.register(self._leave_with_signal_status)
        with contextlib.ExitStack() as capture:
            self._log_capture = capture.enter_context(RunLogCapture(self._append_log))
            status = run_target(self.target)
            # The program is over when its last non-daemon thread is, which the
            # interpreter waits for as it exits: the run ends after that wait, its
            # output still captured, and before the program's own exit handlers. A
            # signal ends it at once.
            if not self._signal_count and not self._in_forked_child():
                atexit.register(self._end_after_program, capture.pop_all())
                self._ends_at_exit = True
            return status

    def _end_after_program(self, capture: contextlib.ExitStack) -> None:
        if self._in_forked_child():
            return
        capture.close()
        self._finish()

    def _leave_with_signal_status(self) -> None:
        if self._signal_ended_wait and not self._in_forked_child():
            _flush_standard_streams()
            os._exit(SIGNAL_EXIT_STATUS)

    def _in_forked_child(self) -> bool:
        return os.getpid() != self.process_id

    def _after_fork_in_child(self) -> None:
        """A child forked by the target is the target's, not the runner's: it neither
        ends the run, nor answers signals for it, nor keeps its event stream open."""
        if self.listener is not None:
            self.listener.forget_in_forked_child()
        defaults = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}
        for signum, default in defaults.items():
            try:
                if signal.getsignal(signum) == self._handle_signal:
                    signal.signal(signum, default)
            except ValueError:  # not the child's main thread
                pass

    def _finish(self) -> None:
        if self._in_forked_child():
            return
        if self.listener is not None:
            self.listener.ending = True
        self._deregister(DEREGISTER_TIMEOUT if self.shutdown_flag else None)
        clear_run_timer(self.run_id)
        self.shutdown_flag = True
        if self.listener is not None:
            self.listener.stop()
            self.listener.join(LISTENER_JOIN_TIMEOUT)

    def _switch_to_unbuffered_output(self) -> None:
        os.environ["PYTHONUNBUFFERED"] = "1"
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.reconfigure(line_buffering=True, write_through=True)
            except (AttributeError, ValueError, io.UnsupportedOperation) as exc:
                logger.debug("Output stream keeps its buffering: %s", exc)

    # Target --------------------------------------------------------------------------

    def _check_target(self) -> None:
        """Fails before anything is registered when there is nothing to run."""
        message = missing_target_message(self.target)
        if message is not None:
            raise TargetNotFoundError(message)

    def command_string(self) -> str:
        target = shlex.quote(self.script_path)
        if self.is_module_execution:
            target = f"-m {target}"
        unbuffered = "-u " if self.unbuffered else ""
        arguments = " ".join(shlex.quote(argument) for argument in self.script_args)
        return f"{shlex.quote(sys.executable)} {unbuffered}{target} {arguments}".strip()

    # Server and project ----------------------------------------------------------------

    def _use_connection(self, connection: AgentConnection) -> None:
        if connection.server_url != self.server_url:
            warn_if_token_sent_in_clear(connection.server_url)
        self.server_url = connection.server_url
        set_server_url(connection.server_url)
        set_agent_token(connection.agent_token)

    def _target_folder(self) -> str:
        if self.project_root_override:
            return os.path.abspath(self.project_root_override)
        return self.target.script_dir

    def _marked_project(self, marker_root: str) -> tuple[str, Optional[AgentConnection]]:
        """The marker's project id and its stored agent connection, looked up once per root."""
        cached = self._marker_lookups.get(marker_root)
        if cached is None:
            project_id = read_project_id(marker_root)
            # An empty marker is refused here, before a run is registered under no project.
            cached = (project_id, load_agent_connection(project_id))
            self._marker_lookups[marker_root] = cached
        return cached

    def _adopt_agent_connection_of_target(self) -> None:
        marker_root = find_project_root(self._target_folder())
        if marker_root is None:
            return
        _, connection = self._marked_project(str(marker_root))
        if connection is not None:
            self._use_connection(connection)

    def _resolve_project(self) -> None:
        if os.environ.get(TESTING_ENV):
            self.project_id = TEST_PROJECT_ID
            self.project_name = TEST_PROJECT_NAME
            self.project_description = ""
            self.project_root = os.getcwd()
            return
        script_dir = self.target.script_dir
        if self.project_root_override:
            root = os.path.abspath(self.project_root_override)
            if not _contains(root, script_dir):
                raise SetupRequiredError(
                    "--project-root must contain the script or module working directory.\n"
                    f"Project root: {root}\n"
                    f"Script directory: {script_dir}"
                )
        target_folder = self._target_folder()
        description = (
            self.project_description_override.strip() if self.project_description_override is not None else None
        )
        marker_root = find_project_root(target_folder)
        if marker_root is not None:
            self._resolve_marked_project(str(marker_root), description)
        else:
            self._create_project(target_folder, description)

    def _resolve_marked_project(self, marker_root: str, description: Optional[str]) -> None:
        project_id, connection = self._marked_project(marker_root)
        name_override = (
            normalize_project_name(self.project_name_override) if self.project_name_override is not None else None
        )
        self.project_id = project_id
        self.project_root = marker_root
        if connection is not None:
            self.project_name = name_override or ""
            self.project_description = description or ""
            self._use_connection(connection)
            return
        stored = runtime_client.get_project(project_id) or {}
        stored_name = stored.get("name") if isinstance(stored.get("name"), str) else ""
        stored_description = stored.get("description") if isinstance(stored.get("description"), str) else ""
        self.project_name = name_override or stored_name or suggest_project_name_for_root(marker_root)
        self.project_description = description if description is not None else stored_description

    def _create_project(self, target_folder: str, description: Optional[str]) -> None:
        default_name = self.project_name_override or suggest_project_name_for_root(target_folder)
        if self.project_name_override is not None:
            name = normalize_project_name(self.project_name_override)
        elif _can_prompt():
            print(f"Project name (default: {default_name})")
            name = _ask_field(
                "> ", convert=normalize_project_name, default=default_name, error_message="Project name is required."
            )
        else:
            words = ["tarnel", "init", "--project-root", target_folder, "--project-name", default_name]
            if self.project_description_override is not None:
                words += ["--project-description", self.project_description_override]
            raise SetupRequiredError(SETUP_MISSING_CAUSE, " ".join(shlex.quote(word) for word in words))
        self.project_name = name
        self.project_description = description or ""
        self.project_id = str(uuid.uuid4())
        # The project itself comes into being on the server with the registration.
        write_project_id(target_folder, self.project_id)
        self.project_root = target_folder

    # Registration ---------------------------------------------------------------------

    def registration_body(self) -> dict[str, Any]:
        return {
            "name": self.run_name,
            "cwd": os.getcwd(),
            "command": self.command_string(),
            # Masked here already: the whole environment would otherwise cross the
            # wire, and reach a shared server, with its secrets in clear.
            "environment": mask_environment(dict(os.environ)),
            "project_id": self.project_id,
            "project_name": self.project_name,
            "project_description": self.project_description,
            "project_root": self.project_root,
            "code_version": collect_code_version(self.project_root),
        }

    def _register(self) -> None:
        answer = http_post("/runner/register", self.registration_body())
        run_id = answer.get("run_id") if isinstance(answer, dict) else None
        if not isinstance(run_id, str) or not run_id:
            raise RuntimeError(f"Registration failed: {answer}")
        self.run_id = run_id

    def _write_run_file(self) -> None:
        path = os.environ.get(RUN_FILE_ENV)
        if not path:
            return
        try:
            folder = os.path.dirname(os.path.abspath(path))
            # Written whole and then moved into place: the waiting command never reads half a file.
            handle, temporary = tempfile.mkstemp(dir=folder, prefix=".tarnel-run-", suffix=".tmp")
            try:
                with os.fdopen(handle, "w", encoding="utf-8") as stream:
                    json.dump({"run_id": self.run_id, "pid": self.process_id}, stream)
                os.replace(temporary, path)
            except BaseException:
                os.unlink(temporary)
                raise
        except Exception as exc:  # the run goes on; `tarnel record` waits for its own limit
            logger.warning(f"Failed to write run file: {exc}")

    def _bind_run(self) -> None:
        if self.run_id is None:
            raise RuntimeError(NOT_REGISTERED_MESSAGE)
        set_parent_run_id(self.run_id, self.run_name)

    def _append_log(self, chunk: str) -> None:
        if not chunk or not self.run_id or self._log_refused:
            return
        try:
            http_post(
                "/runner/update-log",
                {"run_id": self.run_id, "log_text": chunk, "replace": False},
                timeout=LOG_UPDATE_TIMEOUT,
            )
        except ServerStatusError as exc:
            if exc.status_code not in (404, 409):
                raise
            # The server no longer takes this run's log (it ended it, or it restarted):
            # sending the text again would only grow the backlog, so it goes no further.
            self._log_refused = True
            self._report(logging.WARNING, f"[AgentRunner] The run log is no longer taken: {exc}")

    def _deregister(self, timeout: Optional[float]) -> None:
        if self.run_id is None or self._deregistered or self._in_forked_child():
            return
        # Code that still runs (daemon threads, exit handlers) is outside the run from
        # now on; a call of theirs that ends meanwhile is not sent to a run that the
        # server is closing.
        end_parent_run()
        try:
            http_post("/runner/deregister", {"run_id": self.run_id}, timeout=timeout)
            self._deregistered = True
        except Exception as exc:  # the process still exits with the target's status
            self._report(logging.ERROR, f"[AgentRunner] Failed to send deregister: {exc}")

    def _report(self, level: int, message: str) -> None:
        if threading.current_thread() is self._signal_worker:
            self._signal_reports.append((level, message))
        else:
            logger.log(level, message)

    # Signals ---------------------------------------------------------------------------

    def _end_after_signal(self) -> None:
        # The output printed up to the signal goes out first: a run that is no
        # longer registered refuses log text.
        capture = self._log_capture
        if capture is not None and self.run_id is not None and not self._deregistered:
            capture.deliver_pending_now()
        self._deregister(DEREGISTER_TIMEOUT)

    def _handle_signal(self, signum: int, frame: Any) -> None:
        self._signal_count += 1
        if self._signal_count > 1:
            os._exit(SIGNAL_EXIT_STATUS)
        if self._exiting:
            # The interpreter is waiting for the program's threads or running its exit
            # handlers, where an exit request is ignored. A run still open (it ends
            # after that wait) is ended here first; no thread is started for it, as
            # an interpreter on its way out may refuse new threads.
            if self._ends_at_exit and not self._deregistered and not self._in_forked_child():
                self.shutdown_flag = True
                self._end_after_signal()
                clear_run_timer(self.run_id)
                # Leaves the wait as an interrupt does there, so that the program's
                # exit handlers still run; the status is set after them.
                self._signal_ended_wait = True
                raise KeyboardInterrupt
            _flush_standard_streams()
            os._exit(SIGNAL_EXIT_STATUS)
        logger.info(f"Received signal {signum}, shutting down...")
        self.shutdown_flag = True
        # The deregistration runs on a thread of its own: the main thread may be
        # halfway through a request on its own connection when the signal lands.
        # It does not log either: the interrupted main thread may hold the logging
        # module's lock, which a logging call can take. Its reports are logged here,
        # where that lock is the main thread's own.
        worker = self._signal_worker = threading.Thread(
            target=self._end_after_signal, name="tarnel-signal-deregister", daemon=True
        )
        worker.start()
        worker.join(LOG_UPDATE_TIMEOUT + DEREGISTER_TIMEOUT * 2)
        for level, message in list(self._signal_reports):
            logger.log(level, message)
        clear_run_timer(self.run_id)
        raise SystemExit(SIGNAL_EXIT_STATUS)

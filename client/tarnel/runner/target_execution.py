"""Running the user's script or module in this process as the main module."""
from __future__ import annotations

import builtins
import importlib.machinery
import importlib.util
import io
import os
import pkgutil
import runpy
import sys
import types
from dataclasses import dataclass
from typing import Any, Optional

from tarnel.runner.user_traceback import format_user_traceback


@dataclass(frozen=True)
class Target:
    """A script path, or a module name in module mode, with its arguments."""

    script_path: str
    script_args: tuple[str, ...]
    is_module_execution: bool

    @property
    def script_dir(self) -> str:
        """The working directory in module mode, else the script's folder."""
        if self.is_module_execution:
            return os.getcwd()
        return os.path.dirname(os.path.abspath(self.script_path))


def exit_status(code: Any) -> int:
    """The process status of an exit request: none gives 0, an integer itself, anything else 1."""
    if code is None:
        return 0
    if isinstance(code, int):
        return int(code)
    return 1


def missing_target_message(target: Target) -> Optional[str]:
    """Why the target cannot run, in the interpreter's own words; None when it can be found.

    Only a module's top-level package is looked up, so no user code is imported
    before the call interception is in place."""
    if not target.is_module_execution:
        if os.path.exists(target.script_path):
            return None
        return f"can't open file {os.path.abspath(target.script_path)!r}: [Errno 2] No such file or directory"
    top_level = target.script_path.split(".", 1)[0]
    if top_level and (top_level in sys.modules or _finds(top_level, target.script_dir)):
        return None
    return f"No module named {target.script_path}"


def _finds(top_level: str, script_dir: str) -> bool:
    try:
        if importlib.util.find_spec(top_level) is not None:
            return True
        return importlib.machinery.PathFinder.find_spec(top_level, [script_dir]) is not None
    except (ImportError, ValueError):
        return False


def main_file_path(script_path: str) -> str:
    """The script's path as the interpreter gives it to a script it runs (its
    `__file__` and its tracebacks): absolute, the working folder joined to the path
    as typed, so that a script that changes folder still finds its own files."""
    return script_path if os.path.isabs(script_path) else os.path.join(os.getcwd(), script_path)


def run_target(target: Target) -> int:
    """Runs the target and gives its exit status; the user's own failure is written
    to standard error (so into the run log) and gives 1."""
    script_dir = target.script_dir
    if script_dir not in sys.path:
        sys.path.insert(0, script_dir)
    sys.argv = [target.script_path, *target.script_args]
    try:
        if target.is_module_execution:
            run_module_as_main(target.script_path)
        else:
            # By path, not by module name: "run.v2.py" or a name that an installed
            # module shadows must still run the user's own file.
            run_script_as_main(target.script_path)
    except SystemExit as exc:
        return exit_status(exc.code)
    except BaseException as exc:  # the user's failure: shown, and kept in the run log
        return report_failure(exc)
    return 0


def report_failure(exc: BaseException) -> int:
    """Shows the user's uncaught failure as the interpreter would: through the agent's
    own exception hook when it installed one (crash reporters, prettier tracebacks),
    else as the user-facing traceback on standard error. Gives the exit status: 1, or
    the status of an exit the hook asked for."""
    hook = sys.excepthook
    if hook is not sys.__excepthook__ and hook is not None:
        try:
            hook(type(exc), exc, exc.__traceback__)
            return 1
        except SystemExit as exit_request:
            return exit_status(exit_request.code)
        except BaseException as hook_failure:
            write_stderr("Error in sys.excepthook:\n" + format_user_traceback(hook_failure)
                          + "\nOriginal exception was:\n")
    write_stderr(format_user_traceback(exc))
    return 1


def write_stderr(text: str) -> None:
    """Writes to the current standard error, if any, at once."""
    stream = sys.stderr
    if stream is not None:
        stream.write(text)
        stream.flush()


def run_script_as_main(script_path: str) -> None:
    """Runs a script file as the main module, as the interpreter does: under its
    absolute path (its `__file__`, its tracebacks), with the program's argument list
    left as the runner set it, and as `__main__` for as long as the program runs
    (threads it leaves running pickle its functions by that name)."""
    file_path = main_file_path(script_path)
    if pkgutil.get_importer(file_path) is not None:
        # A folder or an archive with a __main__ inside: the library's own way, which
        # names the program after the path it is given.
        runpy.run_path(file_path, run_name="__main__")
        return
    with io.open_code(file_path) as source:
        content = source.read()
    code = pkgutil.read_code(io.BytesIO(content))  # a compiled script
    if code is None:
        # Not this module's future statements: the script is compiled as its own.
        code = compile(content, file_path, "exec", dont_inherit=True)
    main = types.ModuleType("__main__")
    main.__dict__["__builtins__"] = builtins
    sys.modules["__main__"] = main
    # The library's last step of running a file: it names the module and runs the
    # code (and is the frame that recorded stacks begin with), leaving the program's
    # argument list alone.
    runpy._run_code(code, main.__dict__, None, "__main__", None, "", file_path)


def run_module_as_main(module_name: str) -> None:
    """Runs a module (a package: its __main__) as the main module, as `python -m`
    does, but with the program's argument list left as the runner set it."""
    _, spec, code = runpy._get_module_details(module_name)  # the interpreter's own lookup
    main = types.ModuleType("__main__")
    main.__dict__.update(
        __file__=spec.origin,
        __cached__=spec.cached,
        __loader__=spec.loader,
        __package__=spec.parent,
        __spec__=spec,
        __builtins__=builtins,
    )
    # The main module for as long as the program runs, as for the interpreter.
    sys.modules["__main__"] = main
    exec(code, main.__dict__)

"""The traceback a recorded agent's user sees: the whole exception chain as the
interpreter prints it, with the client package's own frames removed when the
package runs from a source checkout and the failure is the user's.

In an installed package there is no checkout layout and nothing is removed.
"""
from __future__ import annotations

import os
import traceback
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType
from typing import Iterator, Optional

# The checkout keeps the package at <repo>/client/tarnel/runner.
SOURCE_FOLDER_NAME = "client"


@dataclass(frozen=True)
class TracebackLayout:
    repo_root: str
    package_root: str
    tests_root: str
    example_workflows_root: str


def _canonical(path: str) -> str:
    return os.path.normcase(os.path.realpath(os.path.abspath(path)))


def compute_traceback_layout(runner_file: str) -> Optional[TracebackLayout]:
    runner_folder = Path(runner_file).resolve().parent
    package_folder = runner_folder.parent
    source_folder = package_folder.parent
    if (runner_folder.name, package_folder.name, source_folder.name) != ("runner", "tarnel", SOURCE_FOLDER_NAME):
        return None
    repo_root = source_folder.parent
    return TracebackLayout(
        repo_root=_canonical(str(repo_root)),
        package_root=_canonical(str(package_folder)),
        tests_root=_canonical(str(repo_root / "tests")),
        example_workflows_root=_canonical(str(repo_root / "example_workflows")),
    )


TRACEBACK_LAYOUT = compute_traceback_layout(__file__)


def _lies_under(path: str, root: str) -> bool:
    candidate = _canonical(path)
    try:
        return os.path.commonpath([candidate, root]) == root
    except ValueError:  # different drives never contain each other
        return False


def _is_real_file(filename: str) -> bool:
    return not (filename.startswith("<") and filename.endswith(">"))


def exception_chain(exc: BaseException) -> list[BaseException]:
    """From the exception to its cause when one is set, else to its unsuppressed context."""
    chain: list[BaseException] = []
    seen: set[int] = set()
    current: Optional[BaseException] = exc
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        chain.append(current)
        if current.__cause__ is not None:
            current = current.__cause__
        elif not current.__suppress_context__:
            current = current.__context__
        else:
            current = None
    return chain


def _frame_files(tb: Optional[TracebackType]) -> Iterator[str]:
    while tb is not None:
        yield tb.tb_frame.f_code.co_filename
        tb = tb.tb_next


def _should_filter(exc: BaseException, layout: Optional[TracebackLayout]) -> bool:
    if layout is None:
        return False
    chain = exception_chain(exc)
    for each in chain:
        for filename in _frame_files(each.__traceback__):
            if _is_real_file(filename) and (
                _lies_under(filename, layout.tests_root) or _lies_under(filename, layout.example_workflows_root)
            ):
                return False
    root_cause_files = [name for name in _frame_files(chain[-1].__traceback__) if _is_real_file(name)]
    if not root_cause_files:
        return True
    return not _lies_under(root_cause_files[-1], layout.package_root)


def _drop_package_frames(summary: traceback.TracebackException, package_root: str) -> None:
    seen: set[int] = set()
    pending = [summary]
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        current.stack = traceback.StackSummary.from_list(
            [
                frame
                for frame in current.stack
                if not (_is_real_file(frame.filename) and _lies_under(frame.filename, package_root))
            ]
        )
        pending.extend([current.__cause__, current.__context__])


def format_user_traceback(exc: BaseException, layout: Optional[TracebackLayout] = TRACEBACK_LAYOUT) -> str:
    summary = traceback.TracebackException.from_exception(exc)
    if _should_filter(exc, layout):
        _drop_package_frames(summary, layout.package_root)
    return "".join(summary.format())

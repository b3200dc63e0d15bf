"""The user-code stack trace kept with every recorded call.

The text is what the standard library's stack formatting gives for the current
stack (one entry per frame: file, line, function and source line; runs of the same
frame collapsed after three), reduced to the user's own frames:

- entries up to the last one naming the agent runner are dropped (the runner's own
  frames above the user's script);
- entries from the first one naming the server's storage package are dropped;
- entries naming the client package are dropped, unless the working directory lies
  in a checkout of the package (a folder named "tarnel").

This runs on every recorded call, and most of a deep stack (web frameworks, SDK
layers, the client itself) is thrown away; so frames are walked directly and only
the kept ones are formatted. A marker is found in an entry's text exactly when it is
found in its file name, function name or source line: no marker holds the quotes,
commas or blanks that join those parts.
"""
from __future__ import annotations

import linecache
import os
import sys
from types import FrameType
from typing import Optional, Union

# The agent runner's own frames, including the module it runs the target with.
AGENT_RUNNER_MARKERS = (
    "tarnel/runner/agent_runner",
    "tarnel\\runner\\agent_runner",
    "tarnel/runner/target_execution",
    "tarnel\\runner\\target_execution",
)
STORAGE_MARKERS = ("tarnel_server/database/", "tarnel_server\\database\\")
PACKAGE_MARKERS = ("/tarnel/", "\\tarnel\\")
PACKAGE_FOLDER_NAME = "tarnel"

# Frames repeated in a row beyond this count are summed up in one line, as the
# standard library's stack formatting does.
RECURSIVE_CUTOFF = 3


def inside_client_checkout() -> bool:
    """Whether some component of the working directory is exactly "tarnel"."""
    try:
        cwd = os.getcwd()
    except OSError:
        return False
    return PACKAGE_FOLDER_NAME in cwd.replace("\\", "/").split("/")


def reduce_to_user_frames(entries: list[str]) -> str:
    """Formatted stack entries (outermost first) reduced to the user's frames."""
    return "".join(entries[index] for index in _kept_indices(entries)).rstrip()


def user_stack_text(frame: Optional[FrameType]) -> str:
    """The stack from ``frame`` outwards, as the user's frames only (see the module)."""
    items = _collapse_repeats(_rows(frame))
    # A row's file name, function name and source line on separate lines: no marker
    # holds a line break, so it is found here exactly when it is found in the entry.
    texts = [item if type(item) is str else "\n".join((item[0], item[2], item[3])) for item in items]
    parts = []
    for index in _kept_indices(texts):
        item = items[index]
        parts.append(item if type(item) is str else _format_row(item))
    return "".join(parts).rstrip()


def _kept_indices(texts: list[str]) -> list[int]:
    """The positions (outermost first) of the entries that the three rules keep."""
    start = 0
    for index, text in enumerate(texts):
        for marker in AGENT_RUNNER_MARKERS:
            if marker in text:
                start = index + 1
                break
    end = len(texts)
    for index in range(start, end):
        if _has_marker(texts[index], STORAGE_MARKERS):
            end = index
            break
    if inside_client_checkout():
        return list(range(start, end))
    return [index for index in range(start, end) if not _has_marker(texts[index], PACKAGE_MARKERS)]


def _has_marker(text: str, markers: tuple[str, ...]) -> bool:
    for marker in markers:
        if marker in text:
            return True
    return False


# One frame of the stack: file name, line number, function name, stripped source line.
_Row = tuple[str, Optional[int], str, str]
# A row, or the text of a "previous line repeated" entry standing for collapsed rows.
_Item = Union[_Row, str]


def _rows(frame: Optional[FrameType]) -> list[_Row]:
    """The frames from ``frame`` outwards, outermost first, with their source lines
    read as the standard library reads them: module sources registered for lazy
    loading, each file's cache entry checked against the file once, then the lines."""
    limit = getattr(sys, "tracebacklimit", None)
    if limit is not None and limit < 0:
        limit = 0
    cache = linecache.cache
    walked = []
    while frame is not None and (limit is None or len(walked) < limit):
        code = frame.f_code
        filename = code.co_filename
        walked.append((filename, frame.f_lineno, code.co_name))
        if filename not in cache:
            linecache.lazycache(filename, frame.f_globals)
        frame = frame.f_back
    lines_of: dict[str, list[str]] = {}
    for filename, _, _ in walked:
        if filename not in lines_of:
            linecache.checkcache(filename)
            lines_of[filename] = []
    for filename in lines_of:
        lines_of[filename] = linecache.getlines(filename)
    rows = []
    for filename, lineno, name in reversed(walked):
        lines = lines_of[filename]
        line = lines[lineno - 1].strip() if lineno is not None and 1 <= lineno <= len(lines) else ""
        rows.append((filename, lineno, name, line))
    return rows


def _collapse_repeats(rows: list[_Row]) -> list[_Item]:
    items: list[_Item] = []
    last = None
    count = 0
    for row in rows:
        key = row[:3]
        if last is None or key != last or row[1] is None:
            if count > RECURSIVE_CUTOFF:
                items.append(_repeat_note(count - RECURSIVE_CUTOFF))
            last = key
            count = 0
        count += 1
        if count <= RECURSIVE_CUTOFF:
            items.append(row)
    if count > RECURSIVE_CUTOFF:
        items.append(_repeat_note(count - RECURSIVE_CUTOFF))
    return items


def _repeat_note(count: int) -> str:
    return f'  [Previous line repeated {count} more time{"s" if count > 1 else ""}]\n'


def _format_row(row: _Row) -> str:
    filename, lineno, name, line = row
    header = f'  File "{filename}", line {lineno}, in {name}\n'
    return f"{header}    {line}\n" if line else header

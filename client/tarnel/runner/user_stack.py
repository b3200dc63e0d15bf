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
import time
from types import FrameType
from typing import Any, Optional, Union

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
    kept = _kept_indices([_marks(entry) for entry in entries], inside_client_checkout())
    return "".join(entries[index] for index in kept).rstrip()


# Which markers an entry holds: the agent runner's, the storage package's, the client package's.
_Marks = tuple[bool, bool, bool]
_NO_MARKS: _Marks = (False, False, False)


def _marks(text: str) -> _Marks:
    return (_has_marker(text, AGENT_RUNNER_MARKERS), _has_marker(text, STORAGE_MARKERS), _has_marker(text, PACKAGE_MARKERS))


def _has_marker(text: str, markers: tuple[str, ...]) -> bool:
    for marker in markers:
        if marker in text:
            return True
    return False


def _kept_indices(marks: list[_Marks], in_checkout: bool) -> list[int]:
    """The positions (outermost first) of the entries that the three rules keep."""
    start = 0
    for index, (runner, _, _) in enumerate(marks):
        if runner:
            start = index + 1
    end = len(marks)
    for index in range(start, end):
        if marks[index][1]:
            end = index
            break
    if in_checkout:
        return list(range(start, end))
    return [index for index in range(start, end) if not marks[index][2]]


# One frame of the stack: file name, line number, function name, stripped source line.
_Row = tuple[str, Optional[int], str, str]
# A row, or the text of a "previous line repeated" entry standing for collapsed rows.
_Item = Union[_Row, str]


def user_stack_text(frame: Optional[FrameType]) -> str:
    """The stack from ``frame`` outwards, as the user's frames only (see the module)."""
    walk = _walk(frame)
    key = walk.key()
    kept = _stack_texts.get(key)
    if kept is not None:
        return kept[0]
    text = _user_text(walk.rows(), walk.in_checkout)
    if len(_stack_texts) >= _STACK_TEXTS_KEPT:
        _stack_texts.clear()
    # The kept walk holds the code objects and line lists whose ids make up the key,
    # so no other object can take one of those ids while the entry lives; it must not
    # keep the frames alive.
    walk.frames = None
    _stack_texts[key] = (text, walk)
    return text


def _user_text(rows: list[_Row], in_checkout: bool) -> str:
    items = _collapse_repeats(rows)
    entries = [_NO_MARKS_NOTE if type(item) is str else _row_entry(item) for item in items]
    parts = []
    for index in _kept_indices([entry[0] for entry in entries], in_checkout):
        item = items[index]
        parts.append(item if type(item) is str else entries[index][1])
    return "".join(parts).rstrip()


# A "previous line repeated" note holds no marker.
_NO_MARKS_NOTE: tuple[_Marks, str] = (_NO_MARKS, "")

# The same call sites show up in call after call, so each row's marks and formatted
# entry are kept (a row holds its source line: an edited file gives new rows).
_ROW_ENTRIES_KEPT = 4096
_row_entries: dict[_Row, tuple[_Marks, str]] = {}


def _row_entry(row: _Row) -> tuple[_Marks, str]:
    """The row's marks and its formatted entry."""
    entry = _row_entries.get(row)
    if entry is None:
        filename, lineno, name, line = row
        header = f'  File "{filename}", line {lineno}, in {name}\n'
        # File name, function name and source line on separate lines: no marker holds
        # a line break, so it is found here exactly when it is found in the entry.
        entry = (_marks("\n".join((filename, name, line))), f"{header}    {line}\n" if line else header)
        if len(_row_entries) >= _ROW_ENTRIES_KEPT:
            _row_entries.clear()
        _row_entries[row] = entry
    return entry


# And so does the whole stack: its text is kept under the identity of what makes it,
# the frames' code objects and lines, each file's source lines as the line cache
# holds them after its check against the file, and whether the working directory
# lies in a checkout of the package.
_STACK_TEXTS_KEPT = 256
_stack_texts: dict[tuple, tuple[str, "_Walk"]] = {}
# The lines of a file that has none to give (a frozen module, code without a file).
_NO_LINES: tuple[str, ...] = ()

# Each file's cache entry is checked against the disk at most this often: a check
# is a system call per file on every recorded call otherwise, and an edit of a
# running agent's source shows in its stack texts this long after at most.
DISK_CHECK_INTERVAL_SECONDS = 1.0
_checked_at: dict[str, float] = {}
_monotonic = time.monotonic


class _Walk:
    """The frames from one frame outwards (innermost first), with each file's source
    lines read as the standard library reads them: module sources registered for lazy
    loading, each file's cache entry checked against the file (at most once within
    `DISK_CHECK_INTERVAL_SECONDS`), then the lines.

    A frame's position is its last instruction's offset, which gives its line: the
    line itself, which takes decoding the code's line table, is only worked out for
    a stack not seen before."""

    __slots__ = ("codes", "offsets", "frames", "lines_of", "in_checkout")

    def __init__(self, codes: list, offsets: list, frames: list, lines_of: dict, in_checkout: bool) -> None:
        self.codes = codes
        self.offsets = offsets
        self.frames: Optional[list] = frames
        self.lines_of = lines_of
        self.in_checkout = in_checkout

    def key(self) -> tuple:
        return (
            self.in_checkout,
            tuple(map(id, self.codes)),
            tuple(self.offsets),
            tuple(map(id, self.lines_of.values())),
        )

    def rows(self) -> list[_Row]:
        """Outermost first; only while the frames are held."""
        rows = []
        for frame in reversed(self.frames):
            code = frame.f_code
            filename = code.co_filename
            lineno = frame.f_lineno
            lines = self.lines_of[filename]
            line = lines[lineno - 1].strip() if lineno is not None and 1 <= lineno <= len(lines) else ""
            rows.append((filename, lineno, code.co_name, line))
        return rows


def _walk(frame: Optional[FrameType]) -> _Walk:
    limit = getattr(sys, "tracebacklimit", None)
    if limit is not None and limit < 0:
        limit = 0
    cache = linecache.cache
    codes = []
    offsets = []
    frames = []
    lines_of: dict[str, Any] = {}
    # The files whose source lines can change the text: those with a frame inside
    # the innermost agent-runner frame (the runner's own frames and everything
    # outside them are dropped whatever their lines say), except, outside a
    # checkout, the files of this package itself, whose frames are dropped too and
    # whose lines hold no marker (a test keeps it so). Only these files are
    # checked against the disk and read.
    in_checkout = inside_client_checkout()
    inside_runner: Optional[list[str]] = None
    while frame is not None and (limit is None or len(codes) < limit):
        code = frame.f_code
        filename = code.co_filename
        codes.append(code)
        offsets.append(frame.f_lasti)
        frames.append(frame)
        if filename not in cache:
            linecache.lazycache(filename, frame.f_globals)
        if inside_runner is None and _file_marks(filename)[0]:
            inside_runner = list(lines_of)
        lines_of[filename] = _NO_LINES
        frame = frame.f_back
    candidates = lines_of if inside_runner is None else inside_runner
    read_files = [name for name in candidates if in_checkout or not _file_marks(name)[1]]
    _check_against_disk(read_files)
    for filename in read_files:
        lines_of[filename] = linecache.getlines(filename) or _NO_LINES
    return _Walk(codes, offsets, frames, lines_of, in_checkout)


def _check_against_disk(filenames: list[str]) -> None:
    now = _monotonic()
    due = now - DISK_CHECK_INTERVAL_SECONDS
    for filename in filenames:
        if _checked_at.get(filename, due) <= due:
            linecache.checkcache(filename)
            if len(_checked_at) >= _ROW_ENTRIES_KEPT:
                _checked_at.clear()
            _checked_at[filename] = now


# Whether a file name holds the agent runner's marker, and whether the file lies in
# this package's own folder (another folder named like it may hold anything).
_file_marks_of: dict[str, tuple[bool, bool]] = {}
_OWN_FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "")


def _file_marks(filename: str) -> tuple[bool, bool]:
    known = _file_marks_of.get(filename)
    if known is None:
        own = filename.startswith(_OWN_FOLDER) and _has_marker(filename, PACKAGE_MARKERS)
        known = (_has_marker(filename, AGENT_RUNNER_MARKERS), own)
        if len(_file_marks_of) >= _ROW_ENTRIES_KEPT:
            _file_marks_of.clear()
        _file_marks_of[filename] = known
    return known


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

"""The small interactive prompt: one line at a time, with Tab path completion where line editing exists."""
from __future__ import annotations

import os
from typing import Any, Callable, List, Optional

try:
    import readline
except ImportError:  # no line editing on this platform: plain input()
    readline = None

# Completion words end at blanks, tabs, line breaks and ";" only, so that
# paths with "-", "=" or ":" complete whole.
PATH_COMPLETION_DELIMS = " \t\n;"

_offers: List[str] = []


def complete_path(text: str) -> List[str]:
    """The existing files and folders whose path begins with `text`, or the entries of the folder `text` names.

    Sorted; every folder ends in "/"; a leading "~" stays in front of every
    offered path. Any error offers nothing.
    """
    try:
        expanded = os.path.expanduser(text)
        if expanded and os.path.isdir(expanded):
            search_folder, typed_folder, prefix = expanded, text if text.endswith("/") else text + "/", ""
        else:
            search_folder, _, prefix = expanded.rpartition("/")
            search_folder = search_folder + "/" if _ else "."
            typed_head, slash, typed_name = text.rpartition("/")
            typed_folder = typed_head + slash
            if typed_name != prefix:
                return []  # "~" named a home that is not a folder
        offers = []
        for name in os.listdir(search_folder):
            if name.startswith(prefix):
                offer = typed_folder + name
                if os.path.isdir(os.path.join(search_folder, name)):
                    offer += "/"
                offers.append(offer)
        return sorted(offers)
    except OSError:
        return []


def _complete_path(text: str, state: int) -> Optional[str]:
    """readline's completer protocol over complete_path."""
    global _offers
    if state == 0:
        _offers = complete_path(text)
    return _offers[state] if state < len(_offers) else None


def _configure_line_editing(path_completion: bool) -> None:
    if readline is None:
        return
    if path_completion:
        readline.set_completer_delims(PATH_COMPLETION_DELIMS)
        if "libedit" in (readline.__doc__ or ""):
            readline.parse_and_bind("bind ^I rl_complete")
        else:
            readline.parse_and_bind("tab: complete")
        readline.set_completer(_complete_path)
    else:
        readline.set_completer(None)


def _ask_field(
    prompt: str,
    convert: Optional[Callable[[str], Any]] = None,
    default: Any = None,
    error_message: Optional[str] = None,
    path_completion: bool = False,
) -> Any:
    """Asks until the typed line converts; an empty line gives `default` unconverted when one is given.

    A converter fails by raising ValueError. The end of input (EOFError)
    reaches the caller.
    """
    _configure_line_editing(path_completion)
    while True:
        value = input(prompt)
        if default is not None and value == "":
            return default
        if convert is None:
            return value
        try:
            return convert(value)
        except ValueError:
            if error_message:
                print(error_message)


def _convert_to_valid_path(text: str) -> str:
    """The absolute path of an existing folder ("~" expanded), else ValueError("Invalid path.")."""
    path = os.path.abspath(os.path.expanduser(text))
    if not os.path.isdir(path):
        raise ValueError("Invalid path.")
    return path

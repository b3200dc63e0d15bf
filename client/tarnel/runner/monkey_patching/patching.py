"""The patch table and the import hook that applies each library's patch before the
agent first imports the library.

Each row of `PATCHES` maps a module prefix to the patch that instruments it; the
patch module is loaded only when the row is first applied, so an agent that never
imports a library pays nothing for its patch. A row is applied at most once per
process, even when two threads import at the same time.
"""

from __future__ import annotations

import builtins
import sys
import threading
from typing import Any

# Read with the client, not with the first library patched: a bad whitelist must stop
# the client from loading rather than fail an agent's import and leave it unrecorded.
from . import endpoint_whitelist  # noqa: F401

PATCHES_PACKAGE = "tarnel.runner.monkey_patching.patches"

# prefix -> (patch module in PATCHES_PACKAGE, patch function), in application order.
# Current provider SDKs send through their own copy of the httpx client classes,
# published as "httpx2"; it gets the httpx patch under the same api types.
PATCHES: dict[str, tuple[str, str]] = {
    "aiohttp": ("aiohttp_patch", "aiohttp_patch"),
    "mcp": ("mcp_patches", "mcp_patch"),
    "requests": ("requests_patch", "requests_patch"),
    "urllib3": ("urllib3_patch", "urllib3_patch"),
    "httpx": ("httpx_patch", "httpx_patch"),
    "httpx2": ("httpx_patch", "httpx2_patch"),
    "claude_agent_sdk": ("claude_sdk_patch", "claude_sdk_patch"),
    "agents": ("openai_agents_patch", "openai_agents_patch"),
    "google.adk": ("adk_patch", "adk_patch"),
    "langchain_core": ("langchain_patch", "langchain_patch"),
}

# The rows by the first segment of their prefix: the hook runs on every import of
# the agent process, so a name is tested against its few candidate rows only.
_ROWS_BY_HEAD: dict[str, list[tuple[str, str, str]]] = {}
for _prefix, (_module, _function) in PATCHES.items():
    _ROWS_BY_HEAD.setdefault(_prefix.partition(".")[0], []).append((_prefix, _module, _function))

_applied: set[str] = set()
_applied_lock = threading.Lock()

# The interpreter's import function as it was when this module was first loaded.
_saved_import = builtins.__import__


def belongs_to(name: str, prefix: str) -> bool:
    """Whether module ``name`` is ``prefix`` or lies inside it."""
    return name == prefix or (name.startswith(prefix) and name[len(prefix)] == ".")


def _rows_for(name: str) -> list[tuple[str, str, str]]:
    rows = _ROWS_BY_HEAD.get(name.partition(".")[0])
    if not rows:
        return []
    return [row for row in rows if belongs_to(name, row[0])]


def _apply_patch(prefix: str, module_name: str, function_name: str) -> None:
    """Applies one row, once: the prefix counts as applied from the moment its patch
    starts, also when the patch fails, so a failing patch is not tried again."""
    with _applied_lock:
        if prefix in _applied:
            return
        _applied.add(prefix)
    module = _saved_import(f"{PATCHES_PACKAGE}.{module_name}", None, None, [function_name], 0)
    getattr(module, function_name)()


# Names imported before whose rows were all applied then (most have none): an applied
# row stays applied, so their next imports need no test. Libraries import inside
# their functions on every call (an SDK call makes about a hundred such imports).
_settled: set[str] = set()


def _patching_import(name: str, globals: Any = None, locals: Any = None, fromlist: Any = (), level: int = 0) -> Any:
    if level == 0 and name and isinstance(name, str) and name not in _settled:
        for row in _rows_for(name):
            if row[0] not in _applied:
                _apply_patch(*row)
        _settled.add(name)
    return _saved_import(name, globals, locals, fromlist, level)


def apply_all_monkey_patches() -> None:
    """Installs the import hook and applies the patch of every library already loaded.
    Calling it again is harmless."""
    builtins.__import__ = _patching_import
    loaded = list(sys.modules)
    for prefix, (module_name, function_name) in PATCHES.items():
        if prefix in _applied:
            continue
        if any(belongs_to(name, prefix) for name in loaded):
            _apply_patch(prefix, module_name, function_name)


def applied_prefixes() -> frozenset[str]:
    """The prefixes applied so far in this process."""
    return frozenset(_applied)

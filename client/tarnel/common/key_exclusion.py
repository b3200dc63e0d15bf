"""Keys that display views of recorded payloads hide.

The list is read once, when this module is first imported, from the packaged
file ``edit_io_exclude_patterns.json``. A bad file fails the import: nothing
falls back to an empty list. The server compiles the same file with RE2, so its
expressions stay in the subset both engines read alike (no lookaround, no
backreferences, no inline flags, ``[0-9]`` rather than ``\\d``, no ``$``). Where
the engines still differ (a case-insensitive "i" also matches the dotted capital
and the dotless small i here), the server follows this side.
"""

from __future__ import annotations

import functools
import json
import re
from importlib import resources

EXCLUDE_PATTERNS_FILE = "edit_io_exclude_patterns.json"


class ExcludePatternsError(ValueError):
    """The exclusion file is missing something or holds what cannot be compiled."""


def compile_exclude_patterns(text: str) -> list[re.Pattern[str]]:
    """Compiles the exclusion file's text, in file order."""
    try:
        entries = json.loads(text)
    except ValueError as exc:
        raise ExcludePatternsError(f"{EXCLUDE_PATTERNS_FILE} is not valid JSON: {exc}") from exc
    if not isinstance(entries, list):
        raise ExcludePatternsError(f"{EXCLUDE_PATTERNS_FILE} must hold a JSON array")
    return [_compile_entry(index, entry) for index, entry in enumerate(entries)]


def _compile_entry(index: int, entry: object) -> re.Pattern[str]:
    where = f"{EXCLUDE_PATTERNS_FILE} entry {index}"
    if not isinstance(entry, dict):
        raise ExcludePatternsError(f"{where} is not an object")
    unknown = sorted(set(entry) - {"pattern", "flags"})
    if unknown:
        raise ExcludePatternsError(f"{where} has unknown members {unknown}")
    pattern = entry.get("pattern")
    if not isinstance(pattern, str):
        raise ExcludePatternsError(f"{where} has no text member 'pattern'")
    flags = entry.get("flags", "")
    if not isinstance(flags, str) or any(letter != "i" for letter in flags):
        raise ExcludePatternsError(f"{where} has flags {flags!r}; the only flag letter is 'i'")
    try:
        return re.compile(pattern, re.IGNORECASE if flags else 0)
    except re.error as exc:
        raise ExcludePatternsError(f"{where}: pattern {pattern!r} does not compile: {exc}") from exc


def _any_match(patterns: list[re.Pattern[str]]):
    """One `match` function testing every pattern, as a single alternation when
    that is equivalent (no capturing groups, so no backreference can shift)."""
    if not patterns:
        return lambda key: None
    if all(p.groups == 0 for p in patterns):
        parts = [f"(?i:{p.pattern})" if p.flags & re.IGNORECASE else f"(?:{p.pattern})" for p in patterns]
        try:
            return re.compile("|".join(parts)).match
        except re.error:
            pass  # e.g. a leading global flag that is only valid at the very start

    def match_each(key: str):
        for pattern in patterns:
            found = pattern.match(key)
            if found:
                return found
        return None

    return match_each


COMPILED_TO_SHOW_EXCLUDE_PATTERNS: list[re.Pattern[str]] = compile_exclude_patterns(
    resources.files("tarnel").joinpath("assets", EXCLUDE_PATTERNS_FILE).read_text(encoding="utf-8")
)
_match_any = _any_match(COMPILED_TO_SHOW_EXCLUDE_PATTERNS)


# The keys of one run repeat from call to call (an accumulating chat sends every
# earlier message again), so the answers are kept, up to a bound.
@functools.lru_cache(maxsize=16384)
def should_exclude_key(key: str) -> bool:
    """True when an exclusion expression matches from the key's first character."""
    return _match_any(key) is not None

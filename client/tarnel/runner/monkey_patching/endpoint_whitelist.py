"""Which HTTP requests are LLM calls: the endpoint whitelist.

Read once, when this module is first imported, from the packaged file
``endpoint_patterns.json``: a JSON array of {"url": expression, "path": expression}.
A request is an LLM call when it is a POST and, for one pair, the URL expression is
found anywhere in its URL and the path expression anywhere in its path: every model
call is a POST, while a GET of the same route lists stored calls. A bad file fails
the import; nothing falls back to an empty list, which would silently record nothing.
"""

from __future__ import annotations

import json
import re
from importlib import resources

ENDPOINT_PATTERNS_FILE = "endpoint_patterns.json"


class EndpointPatternsError(ValueError):
    """The whitelist file is missing something or holds what cannot be compiled."""


def compile_endpoint_patterns(text: str) -> list[tuple[re.Pattern[str], re.Pattern[str]]]:
    """Compiles the whitelist file's text into (URL, path) pairs, in file order."""
    try:
        entries = json.loads(text)
    except ValueError as exc:
        raise EndpointPatternsError(f"{ENDPOINT_PATTERNS_FILE} is not valid JSON: {exc}") from exc
    if not isinstance(entries, list):
        raise EndpointPatternsError(f"{ENDPOINT_PATTERNS_FILE} must hold a JSON array")
    return [_compile_entry(index, entry) for index, entry in enumerate(entries)]


def _compile_entry(index: int, entry: object) -> tuple[re.Pattern[str], re.Pattern[str]]:
    where = f"{ENDPOINT_PATTERNS_FILE} entry {index}"
    if not isinstance(entry, dict):
        raise EndpointPatternsError(f"{where} is not an object")
    compiled = []
    for member in ("url", "path"):
        expression = entry.get(member)
        if not isinstance(expression, str):
            raise EndpointPatternsError(f"{where} has no text member {member!r}")
        try:
            compiled.append(re.compile(expression))
        except re.error as exc:
            raise EndpointPatternsError(f"{where}: {member} {expression!r} does not compile: {exc}") from exc
    return compiled[0], compiled[1]


def _read_packaged_patterns() -> str:
    return resources.files("tarnel").joinpath("assets", ENDPOINT_PATTERNS_FILE).read_text(encoding="utf-8")


COMPILED_ENDPOINT_PATTERNS: list[tuple[re.Pattern[str], re.Pattern[str]]] = compile_endpoint_patterns(
    _read_packaged_patterns()
)


LLM_CALL_METHOD = "POST"


def is_whitelisted_endpoint(method: str | None, url: str, path: str) -> bool:
    """True for a POST (in any letter case) when some pair's URL expression is found
    in ``url`` and its path expression in ``path``."""
    if not isinstance(method, str) or method.upper() != LLM_CALL_METHOD:
        return False
    for url_pattern, path_pattern in COMPILED_ENDPOINT_PATTERNS:
        if url_pattern.search(url) and path_pattern.search(path):
            return True
    return False

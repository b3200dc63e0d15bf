"""Masking of a recorded process's environment before it leaves the process.

The same rules as the server's storage-side masking: a variable whose name holds a
secret label has its value replaced whole, every other text value goes through
`redact_secret_like_text` (keys, labelled secrets, URL user-info). Masking twice
changes nothing more.
"""
from __future__ import annotations

import itertools
import re
from typing import Any, Mapping

from tarnel.common.redaction import REDACTED_SECRET, redact_secret_like_text

_JOINED_LABELS = (
    ("api", "key"),
    ("access", "key", "id"),
    ("access", "token"),
    ("secret", "access", "key"),
    ("private", "key"),
    ("vertex", "credentials"),
    ("token",),
    ("secret",),
    ("authorization",),
    ("password",),
    ("passwd",),
    ("credential",),
    ("passphrase",),
)
_JOINERS = ("_", "-", " ", "")


def _label_forms() -> tuple[str, ...]:
    forms = []
    for words in _JOINED_LABELS:
        for joiners in itertools.product(_JOINERS, repeat=len(words) - 1):
            form = words[0]
            for joiner, word in zip(joiners, words[1:]):
                form += joiner + word
            forms.append(form)
    return tuple(forms)


_LABEL_FORMS = _label_forms()
# Short words as whole parts of the name: OPENAI_API_KEY, SIGNING_KEY, DB_PASS,
# MYSQL_PWD, GITHUB_PAT, BASIC_AUTH, SESSION_COOKIE; not MONKEY, BYPASS, PATH,
# AUTHOR or COOKIES_DIR.
_SECRET_PART = re.compile(r"(?<![a-z0-9])(?:key|pass|pwd|pat|auth|cookie)(?![a-z0-9])")


def is_secret_variable_name(name: str) -> bool:
    lowered = name.lower()
    return any(form in lowered for form in _LABEL_FORMS) or _SECRET_PART.search(lowered) is not None


def mask_environment(environment: Mapping[str, Any]) -> dict[str, Any]:
    masked: dict[str, Any] = {}
    for name, value in environment.items():
        if is_secret_variable_name(name):
            masked[name] = REDACTED_SECRET
        elif isinstance(value, str):
            masked[name] = redact_secret_like_text(value)
        else:
            masked[name] = value
    return masked

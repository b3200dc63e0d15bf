"""The server's own explanation inside an error response, as one line of text.

Bodies come in the server's forms: {"detail": text}, {"detail": [problems]} for a
refused request body, {"error": text}, or plain text such as "Internal Server Error".
"""
from __future__ import annotations

import json
from typing import Any


def render_detail_value(value: Any) -> str | None:
    """A member or body as text: none for null or blank text, other values as sorted JSON."""
    if value is None:
        return None
    if isinstance(value, str):
        return value.strip() or None
    try:
        text = json.dumps(value, sort_keys=True, ensure_ascii=False)
    except (TypeError, ValueError):
        text = str(value).strip()
    return text or None


def find_error_detail(body_text: str) -> str | None:
    """The detail of an error body: its "detail", else its "error", else the whole body."""
    try:
        parsed = json.loads(body_text)
    except (ValueError, RecursionError):
        return body_text.strip() or None
    if isinstance(parsed, dict):
        for member in ("detail", "error"):
            text = render_detail_value(parsed.get(member))
            if text:
                return text
    return render_detail_value(parsed)

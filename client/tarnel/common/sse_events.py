"""Recorded server-sent-event lists.

A response body that reads as an event stream is recorded as a list of events,
each a map of `event`, `id`, `retry` and `data` (in the order their fields first
appeared, `data` last). `data` is the event's data lines joined with "\\n",
parsed as JSON when that text is JSON.

The server runs the same rules; both sides agree on these limits, where Python
itself would otherwise decide by the state of the interpreter:

* data nested deeper than `MAX_DATA_DEPTH` levels stays text;
* an integer of more than `MAX_INT_DIGITS` digits (Python's default limit for
  int/str conversion) keeps its value as text: in `data` the whole data text
  stays text, a `retry` value stays text;
* a value of `event`, `id` or `retry` that is not text is written back as
  compact JSON.
"""

from __future__ import annotations

import json
from typing import Any

from tarnel.common.dotted_keys import MAX_VIEW_DEPTH

MAX_DATA_DEPTH = MAX_VIEW_DEPTH
MAX_INT_DIGITS = 4300
_NAMED_FIELDS = ("event", "id", "retry")


def strip_optional_sse_space(value: str) -> str:
    """Removes the one blank that may follow the colon of a field."""
    return value[1:] if value.startswith(" ") else value


def parse_sse_data_value(text: str) -> Any:
    """The joined data text parsed as JSON when it is JSON, else the text."""
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return text
    if _nested_deeper_than(value, text, MAX_DATA_DEPTH):
        return text
    return value


def _nested_deeper_than(value: Any, text: str, limit: int) -> bool:
    if text.count("[") + text.count("{") <= limit:
        return False
    pending = [(value, 1)] if isinstance(value, (dict, list)) else []
    while pending:
        node, depth = pending.pop()
        if depth > limit:
            return True
        for child in node.values() if isinstance(node, dict) else node:
            if isinstance(child, (dict, list)):
                pending.append((child, depth + 1))
    return False


def _field_value(name: str, value: str) -> Any:
    if name == "retry" and value.isascii() and value.isdigit() and len(value) <= MAX_INT_DIGITS:
        return int(value)
    return value


def parse_sse_events(text: str) -> list[dict[str, Any]] | None:
    """The events of an event-stream body, or None when `text` is not one."""
    if not text or text.isspace():
        return None
    events: list[dict[str, Any]] = []
    event: dict[str, Any] = {}
    data_lines: list[str] = []
    saw_stream_line = False
    for line in text.splitlines():
        if not line:
            event = _end_event(event, data_lines, events)
            continue
        saw_stream_line = True
        if line.startswith(":"):
            continue
        name, colon, value = line.partition(":")
        value = strip_optional_sse_space(value) if colon else ""
        if name == "data":
            data_lines.append(value)
        elif name in _NAMED_FIELDS:
            event[name] = _field_value(name, value)
        else:
            return None
    _end_event(event, data_lines, events)
    return events if saw_stream_line and events else None


def _end_event(event: dict[str, Any], data_lines: list[str], events: list) -> dict[str, Any]:
    """Closes `event` into `events`; gives the event to fill next."""
    if data_lines:
        event["data"] = parse_sse_data_value("\n".join(data_lines))
        data_lines.clear()
    if not event:
        return event
    events.append(event)
    return {}


def extract_sse_display_content(events: list) -> Any:
    """The events' `data` values: "" for none, the value for one, else the list."""
    values = [event["data"] for event in events if isinstance(event, dict) and "data" in event]
    if not values:
        return ""
    return values[0] if len(values) == 1 else values


def _compact_json(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


def serialize_sse_data_lines(value: Any) -> list[str]:
    """Text gives its parts split at line feeds; any other value one line of
    compact JSON."""
    return value.split("\n") if isinstance(value, str) else [_compact_json(value)]


def serialize_sse_events(events: list) -> bytes:
    """The event-stream body of `events`, lines ended by CR LF, as UTF-8."""
    lines: list[str] = []
    for event in events:
        if not isinstance(event, dict):
            continue
        for name in _NAMED_FIELDS:
            if name in event:
                value = event[name]
                lines.append(f"{name}: {value if isinstance(value, str) else _compact_json(value)}\r\n")
        if "data" in event:
            for data_line in serialize_sse_data_lines(event["data"]):
                lines.append(f"data: {data_line}\r\n")
        lines.append("\r\n")
    # "replace": an edited text may hold a lone surrogate, which UTF-8 cannot carry.
    return "".join(lines).encode("utf-8", "replace")


def merge_sse_events_with_content(events: list, content: Any) -> list:
    """A copy of `events` whose data events carry `content` (one data event:
    the content itself; several: the content's items in turn)."""
    data_positions = [i for i, event in enumerate(events) if isinstance(event, dict) and "data" in event]
    if not data_positions:
        return events
    if len(data_positions) == 1:
        items = [content]
    else:
        items = content if isinstance(content, list) else [content]
    merged = list(events)
    for position, item in zip(data_positions, items):
        merged[position] = {**events[position], "data": item}
    return merged

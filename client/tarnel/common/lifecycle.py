"""The lifecycle event line: one "TARNEL_EVENT {json}" line on standard output per
state change of a server process, read by its supervising parent."""
import json
import os
import sys
import threading

from .redaction import redact_secret_like_text

LIFECYCLE_PREFIX = "TARNEL_EVENT "

_emit_lock = threading.Lock()


def lifecycle_stdio_enabled():
    """True when TARNEL_LIFECYCLE_STDIO is exactly "1" (read at every call)."""
    return os.environ.get("TARNEL_LIFECYCLE_STDIO") == "1"


def format_lifecycle_line(component, state, **payload):
    """The line without its line end. Null payload entries are left out; an error
    message is masked, since error texts can carry connection strings."""
    event = {"type": "lifecycle", "component": component, "state": state}
    for key, value in payload.items():
        if value is None:
            continue
        if key == "message" and isinstance(value, str):
            value = redact_secret_like_text(value)
        event[key] = value
    return LIFECYCLE_PREFIX + json.dumps(event, separators=(",", ":"))


def emit_lifecycle_event(component, state, **payload):
    """Writes one lifecycle line to standard output when lifecycle lines are on."""
    if not lifecycle_stdio_enabled():
        return
    line = format_lifecycle_line(component, state, **payload)
    with _emit_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def parse_lifecycle_line(line):
    """The event map of one lifecycle line, or None for any other line."""
    if not isinstance(line, str) or not line.startswith(LIFECYCLE_PREFIX):
        return None
    try:
        event = json.loads(line[len(LIFECYCLE_PREFIX):])
    except (ValueError, RecursionError):
        return None
    if not isinstance(event, dict) or event.get("type") != "lifecycle":
        return None
    if not isinstance(event.get("component"), str) or not isinstance(event.get("state"), str):
        return None
    return event

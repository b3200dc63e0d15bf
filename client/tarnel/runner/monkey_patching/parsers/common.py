"""Pieces shared by the per-library parsers: credential masking, request bodies,
response text, and the serialised response object.

Recorded payloads leave the agent process and are stored, shown and replayed, so no
credential may ride along: credential headers are dropped from recorded request
headers and masked in recorded response headers, and credential query parameters
are removed from recorded URLs. The live request is never touched by any of this.
"""

from __future__ import annotations

import base64
import binascii
import functools
import json
import pickle
import re
from typing import Any, Iterable
from urllib.parse import unquote_plus, urlsplit, urlunsplit

from tarnel.common.redaction import REDACTED_SECRET, mask_user_info
from tarnel.common.sse_events import extract_sse_display_content, parse_sse_events

# Headers that carry a credential, compared lower-cased.
CREDENTIAL_HEADERS = frozenset(
    {
        "authorization",
        "proxy-authorization",
        "x-api-key",
        "api-key",
        "x-goog-api-key",
        "cookie",
        "set-cookie",
        "x-amz-security-token",
        "x-tarnel-agent-token",
        "ocp-apim-subscription-key",
    }
)

# Headers that describe the transport, not the call; replay sets its own. Host names
# the recorded call's server: sent again, it would follow a replay to another base URL.
TRANSPORT_HEADERS = frozenset(
    {"host", "accept", "connection", "user-agent", "content-type", "content-length", "accept-encoding"}
)

# Query parameters that carry a credential, compared lower-cased.
CREDENTIAL_QUERY_PARAMETERS = frozenset(
    {
        "key",
        "api_key",
        "apikey",
        "api-key",
        "access_token",
        "token",
        "x-api-key",
        "x-goog-api-key",
        "sig",
        "signature",
        "x-amz-signature",
        "x-amz-credential",
        "x-amz-security-token",
        "client_secret",
    }
)


# Gateways and custom deployments carry keys in headers of their own ("helicone-auth",
# "x-portkey-api-key", "x-auth-token", "private-token"): a header with one of these
# words among the parts of its name counts as a credential too. Whole parts only, so
# that "x-ratelimit-remaining-tokens" stays readable.
_CREDENTIAL_NAME_PARTS = frozenset(
    {"auth", "authorization", "token", "secret", "password", "passwd", "apikey", "credential", "credentials", "cookie"}
)
_NAME_PART_SEPARATORS = re.compile(r"[-_.]+")


def _is_credential_name(lowered: str) -> bool:
    if lowered in CREDENTIAL_HEADERS:
        return True
    parts = _NAME_PART_SEPARATORS.split(lowered)
    if any(part in _CREDENTIAL_NAME_PARTS for part in parts):
        return True
    return any(first == "api" and second == "key" for first, second in zip(parts, parts[1:]))


# Every recorded call asks about the same few header names.
_credential_names: dict[str, bool] = {}
_CREDENTIAL_NAMES_KEPT = 1024


def is_credential_header(name: Any) -> bool:
    if type(name) is not str:
        name = name.decode("latin-1") if isinstance(name, bytes) else str(name)
    known = _credential_names.get(name)
    if known is None:
        known = _is_credential_name(name.lower())
        if len(_credential_names) >= _CREDENTIAL_NAMES_KEPT:
            _credential_names.clear()
        _credential_names[name] = known
    return known


def recorded_request_headers(items: Iterable[tuple[Any, Any]]) -> dict[str, Any]:
    """The request headers worth recording: no credential, no transport header."""
    kept: dict[str, Any] = {}
    for name, value in items:
        if is_credential_header(name) or name.lower() in TRANSPORT_HEADERS:
            continue
        kept[name] = value
    return kept


def masked_header_value(name: Any, value: Any) -> Any:
    """A header's value as recorded: credentials masked, and a redirect's target
    without the credentials its URL may carry."""
    if is_credential_header(name):
        return REDACTED_SECRET
    if type(value) is str and str(name).lower() == "location":
        return mask_url_credentials(value)
    return value


def recorded_response_headers(items: Iterable[tuple[Any, Any]]) -> dict[str, Any]:
    """Response headers as a map, credential values masked."""
    return {name: masked_header_value(name, value) for name, value in items}


# One call's URL is masked for its input, its output and its serialised response.
@functools.lru_cache(maxsize=256)
def mask_url_credentials(url: str) -> str:
    """``url`` without its credential query parameters and with its user-info masked
    as log redaction masks it; every other part unchanged."""
    if "?" not in url and "@" not in url:
        return url
    parts = urlsplit(url)
    changed = parts
    if "@" in parts.netloc:
        user_info, _, host = parts.netloc.rpartition("@")
        masked = mask_user_info(user_info)
        if masked != user_info:
            changed = changed._replace(netloc=masked + "@" + host)
    if parts.query:
        pairs = parts.query.split("&")
        kept = [pair for pair in pairs if unquote_plus(pair.partition("=")[0]).lower() not in CREDENTIAL_QUERY_PARAMETERS]
        if len(kept) != len(pairs):
            changed = changed._replace(query="&".join(kept))
    return url if changed is parts else urlunsplit(changed)


# Request bodies -------------------------------------------------------------------


def parse_json_or_none(text: str) -> tuple[bool, Any]:
    """(True, value) when ``text`` is JSON, else (False, None)."""
    try:
        return True, json.loads(text)
    except (ValueError, RecursionError):
        return False, None


def text_body_members(text: str) -> dict[str, Any]:
    """`body` of a text body: its JSON value, or the text with `_body_is_json` false."""
    if text == "":
        return {"body": ""}
    is_json, value = parse_json_or_none(text)
    if is_json:
        return {"body": value}
    return {"body": text, "_body_is_json": False}


def byte_body_members(content: bytes) -> dict[str, Any]:
    """`body` of a byte body: as text when it is UTF-8, else standard base64 with
    `_body_base64` true, so that a rewrite can give back the very bytes."""
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError:
        return {"body": base64_text(content), "_body_base64": True}
    return text_body_members(text)


def base64_text(content: bytes) -> str:
    return base64.b64encode(content).decode("ascii")


def decode_base64_body(text: str) -> bytes:
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (UnicodeEncodeError, binascii.Error) as exc:
        raise ValueError(f"prepared body marked as base64 is not base64 text: {exc}") from exc


# Response text ----------------------------------------------------------------------


def decode_body(content: bytes, encoding: str | None) -> str:
    """The body as text in ``encoding`` (UTF-8 when unknown), invalid bytes replaced."""
    try:
        return content.decode(encoding or "utf-8", errors="replace")
    except LookupError:
        return content.decode("utf-8", errors="replace")


def content_members(text: str, *, read_sse: bool) -> dict[str, Any]:
    """`content` of a response body, or the three stream members when ``read_sse`` and
    the text is an event-stream body."""
    if read_sse:
        events = parse_sse_events(text)
        if events is not None:
            return {
                "_response_format": "sse",
                "content": extract_sse_display_content(events),
                "sse": {"events": events},
            }
    if text == "":
        return {"content": ""}
    is_json, value = parse_json_or_none(text)
    return {"content": value if is_json else text}


def stream_error_object(exc: BaseException) -> dict[str, str]:
    name = type(exc).__name__
    return {"type": name, "message": str(exc) or name}


# Set by the patches on a response whose body did not come through the library's own
# read: the body bytes (all of them, or those read before a failure), the text
# encoding, and the stream error object and incomplete-body details, if any.
BODY_BYTES_ATTRIBUTE = "tarnel_body_bytes"
ENCODING_ATTRIBUTE = "tarnel_encoding"
STREAM_ERROR_ATTRIBUTE = "tarnel_stream_error"
INCOMPLETE_DETAILS_ATTRIBUTE = "tarnel_incomplete_details"


def body_outcome_members(response: Any, body: bytes, encoding: str, *, read_sse: bool) -> dict[str, Any]:
    """`content` (or the stream members), then `error` and `incomplete_details` when
    the body did not arrive whole."""
    members = content_members(decode_body(body, encoding), read_sse=read_sse)
    error = getattr(response, STREAM_ERROR_ATTRIBUTE, None)
    if error is not None:
        members["error"] = error
    incomplete = getattr(response, INCOMPLETE_DETAILS_ATTRIBUTE, None)
    if incomplete is not None:
        members["incomplete_details"] = incomplete
    return members


# Serialised response object ----------------------------------------------------------

# Live handles (streams, connections, the raw socket reader) and cookie jars stay out.
_DROPPED_STATE = frozenset(
    {"cookies", "_cookies", "hooks", "stream", "extensions", "raw", "_decoder", "connection", "_next"}
)
_HEADER_STATE = frozenset({"headers", "_headers"})
# httpx keeps the request of a redirect it did not follow, credentials included.
_NESTED_STATE = frozenset({"request", "_request", "next_request"})


def serialized_object_text(obj: Any) -> str:
    """The object's state, credentials masked, pickled and in standard base64.

    Nothing reads this back; it is kept for inspection. Header values that carry a
    credential are masked, cookies and hooks are left out, URLs lose their credential
    query parameters, and the request and the redirect history are treated alike.
    """
    state = _masked_state(obj)
    try:
        data = pickle.dumps(state, protocol=pickle.HIGHEST_PROTOCOL)
    except (pickle.PicklingError, TypeError, AttributeError, RecursionError):
        # A member the pickler cannot take (a live handle, a local function):
        # keep every member's text instead.
        data = pickle.dumps({key: repr(value) for key, value in state.items()}, protocol=pickle.HIGHEST_PROTOCOL)
    return base64.b64encode(data).decode("ascii")


def _masked_state(obj: Any) -> dict[str, Any]:
    # The instance members, not the class's own pickling hook: that may read the body.
    state = getattr(obj, "__dict__", {})
    masked: dict[str, Any] = {"__class__": f"{type(obj).__module__}.{type(obj).__qualname__}"}
    for key, value in state.items():
        if key in _DROPPED_STATE or key.startswith("tarnel_"):
            continue
        if key in _HEADER_STATE and hasattr(value, "items"):
            value = [(name, masked_header_value(name, header)) for name, header in value.items()]
        elif key in _NESTED_STATE and value is not None:
            value = _masked_state(value)
        elif key == "history" and isinstance(value, list):
            value = [_masked_state(item) for item in value]
        elif key == "url" and value is not None:
            value = mask_url_credentials(str(value))
        masked[key] = value
    return masked

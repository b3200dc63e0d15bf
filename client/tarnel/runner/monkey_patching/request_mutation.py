"""Request mutation: a server-prepared input applied to the live call.

When the server prepares an LLM call it may change the request body (runtime priors
inject a block of lessons into a prompt). The prepare answer then carries the call's
raw input as it is to be sent; this module applies it to a copy of the call's
argument map, so that the provider receives the changed request while the agent's
own objects stay as they were.

Only the body is ever applied. The live request keeps its method, URL, query and
headers (all but the length of the body, which must describe the new one): it
carries the agent's provider credentials, which must never go to a host that a
prepare answer names. And when the prepared body is the body the client
captured, nothing is applied at all, so the provider receives the agent's own bytes
(a body signed by the SDK, a compressed body or a text body stays exactly as sent).
"""

from __future__ import annotations

import copy
import json
import sys
from typing import Any

from .api_parser import captured_raw_input
from .parsers import api_types
from .parsers.common import decode_base64_body

# Raw-input members that describe the body; the others (URL, method, headers, pool)
# are never applied.
BODY_MEMBERS = ("body", "_body_source", "_body_encoded", "_body_base64", "_body_is_json", "_body_streamed")

# Members a prepared raw input must hold, by api type.
REQUIRED_MEMBERS = {
    api_types.HTTPX_SYNC: ("url",),
    api_types.HTTPX_ASYNC: ("url",),
    api_types.REQUESTS: ("url",),
    api_types.AIOHTTP: ("method", "url"),
    api_types.URLLIB3: ("method", "path", "url", "pool_scheme", "pool_host", "pool_port"),
}


class PreparedInputError(ValueError):
    """A prepared raw input lacks what its api type's rule needs."""


def apply_prepared_raw_input(
    input_dict: dict[str, Any],
    api_type: str,
    prepared_raw_input: Any,
    captured_raw: Any = None,
) -> dict[str, Any]:
    """The argument map to call the library method with.

    Without a prepared raw input, or when its body is the captured one, the very map
    received. Otherwise a copy whose body is the prepared one; the agent's request
    objects are copied, never changed. ``captured_raw`` is the raw input the client
    recorded for this call (computed here when not given).
    """
    if prepared_raw_input is None:
        return input_dict
    required = REQUIRED_MEMBERS.get(api_type)
    if required is None:
        return dict(input_dict)
    if not isinstance(prepared_raw_input, dict):
        raise PreparedInputError(f"prepared raw input for {api_type} is not an object")
    missing = [member for member in required if member not in prepared_raw_input]
    if missing:
        raise PreparedInputError(f"prepared raw input for {api_type} lacks {', '.join(missing)}")
    if captured_raw is None:
        captured_raw = captured_raw_input(input_dict, api_type)
    if captured_raw.get("_body_streamed") or _body_text(prepared_raw_input) == _body_text(captured_raw):
        # A streamed upload was never held whole, so there is nothing to put back.
        return input_dict
    return _RULES[api_type](dict(input_dict), prepared_raw_input)


def _body_text(raw: dict[str, Any]) -> str:
    # JSON text, not ==: 1, 1.0 and true are equal in Python but not on the wire.
    return json.dumps([raw.get(member) for member in BODY_MEMBERS])


def json_text(value: Any) -> str:
    """A body value written back as JSON: ", " and ": " separators, non-ASCII escaped."""
    return json.dumps(value)


def _body_value_text(raw: dict[str, Any]) -> str | bytes:
    """The body of an httpx, requests or urllib3 raw input as text or bytes."""
    body = raw.get("body", "")
    if raw.get("_body_base64"):
        return decode_base64_body(body)
    if raw.get("_body_is_json", True) is False and isinstance(body, str):
        return body
    return json_text(body)


def _apply_httpx(input_dict: dict[str, Any], raw: dict[str, Any]) -> dict[str, Any]:
    request = input_dict["request"]
    body = raw.get("body", "")
    if body == "" and not raw.get("_body_base64"):
        content = b""
    else:
        value = _body_value_text(raw)
        content = value if isinstance(value, bytes) else value.encode("utf-8")
    library = sys.modules[type(request).__module__.partition(".")[0]]
    headers = request.headers.copy()
    if "content-length" in headers:
        headers["content-length"] = str(len(content))
    # Built from a stream, the new request takes the headers exactly as copied: the
    # library adds no content-length of its own.
    input_dict["request"] = type(request)(
        request.method,
        request.url,
        headers=headers,
        stream=library.ByteStream(content),
        extensions=copy.copy(request.extensions),
    )
    input_dict["request"].read()
    return input_dict


def _apply_requests(input_dict: dict[str, Any], raw: dict[str, Any]) -> dict[str, Any]:
    request = input_dict["request"]
    prepared = request.copy() if hasattr(request, "copy") else copy.copy(request)
    if prepared.headers is request.headers and request.headers is not None:
        prepared.headers = request.headers.copy()
    body = raw.get("body", "")
    if body == "" and not raw.get("_body_base64"):
        prepared.body = None
        # The agent's length would announce a body that never comes; without it the
        # library gives the length of no body ("0" for a POST), as it does itself.
        prepared.headers.pop("Content-Length", None)
        prepared.prepare_content_length(None)
    else:
        value = _body_value_text(raw)
        if isinstance(value, str) and raw.get("_body_encoded"):
            value = value.encode("utf-8")
        prepared.body = value
        prepared.prepare_content_length(value)
    input_dict["request"] = prepared
    return input_dict


def _apply_aiohttp(input_dict: dict[str, Any], raw: dict[str, Any]) -> dict[str, Any]:
    input_dict["headers"] = _aiohttp_headers_without_length(input_dict.get("headers"))
    source = raw.get("_body_source")
    if source == "json":
        input_dict["json"] = raw.get("body")
        input_dict["data"] = None
    elif source == "data":
        input_dict["json"] = None
        input_dict["data"] = _restored_aiohttp_data(raw)
    else:
        input_dict["json"] = None
        input_dict["data"] = None
    return input_dict


def _aiohttp_headers_without_length(headers: Any) -> Any:
    """The headers argument without the caller's Content-Length, which measured the
    old body: the library measures the new one itself. A mapping without one is
    returned as it is; any other headers are copied, never changed."""
    if headers is None:
        return None
    is_mapping = hasattr(headers, "items")
    pairs = list(headers.items()) if is_mapping else list(headers)
    kept = [(name, value) for name, value in pairs if str(name).lower() != "content-length"]
    if is_mapping and len(kept) == len(pairs):
        return headers
    # Pairs, as the library accepts them: a mapping type would lose repeated names.
    return kept


def _restored_aiohttp_data(raw: dict[str, Any]) -> Any:
    body = raw.get("body", "")
    if body == "":
        return None
    if raw.get("_body_base64"):
        return decode_base64_body(body)
    value = json_text(body) if raw.get("_body_is_json") else body
    if isinstance(value, str) and raw.get("_body_encoded"):
        return value.encode("utf-8")
    return value


def _apply_urllib3(input_dict: dict[str, Any], raw: dict[str, Any]) -> dict[str, Any]:
    body = raw.get("body", "")
    if body == "" and not raw.get("_body_base64"):
        value: Any = None
    elif raw.get("_body_base64"):
        value = decode_base64_body(body)
    else:
        value = json_text(body) if isinstance(body, (dict, list)) else body
        if isinstance(value, str) and raw.get("_body_encoded"):
            value = value.encode("utf-8")
    input_dict["body"] = value
    return input_dict


_RULES = {
    api_types.HTTPX_SYNC: _apply_httpx,
    api_types.HTTPX_ASYNC: _apply_httpx,
    api_types.REQUESTS: _apply_requests,
    api_types.AIOHTTP: _apply_aiohttp,
    api_types.URLLIB3: _apply_urllib3,
}

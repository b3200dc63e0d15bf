"""Captured calls as payload envelopes: the input envelope of an intercepted call's
argument map, and the output envelope of what it returned, for every api type the
recording client records."""

from __future__ import annotations

import json
import threading
from typing import Any, Callable

from tarnel.common.payload_view import input_envelope_json, output_envelope_json
from tarnel.common.sse_events import (
    extract_sse_display_content,
    merge_sse_events_with_content,
    parse_sse_data_value,
    parse_sse_events,
    serialize_sse_data_lines,
    serialize_sse_events,
    strip_optional_sse_space,
)

from .parsers import api_types
from .parsers.aiohttp_parser import (
    api_obj_to_json_str_aiohttp,
    func_kwargs_to_json_str_aiohttp,
    aiohttp_request_raw,
    aiohttp_response_raw,
)
from .parsers.httpx_parser import (
    api_obj_to_json_str_httpx,
    func_kwargs_to_json_str_httpx,
    httpx_request_raw,
    httpx_response_raw,
)
from .parsers.mcp_parser import (
    api_obj_to_json_str_mcp,
    func_kwargs_to_json_str_mcp,
    mcp_request_raw,
    mcp_response_raw,
)
from .parsers.requests_parser import (
    api_obj_to_json_str_requests,
    func_kwargs_to_json_str_requests,
    requests_request_raw,
    requests_response_raw,
)
from .parsers.urllib3_parser import (
    api_obj_to_json_str_urllib3,
    func_kwargs_to_json_str_urllib3,
    urllib3_request_raw,
    urllib3_response_raw,
)

__all__ = [
    "api_obj_to_json_str",
    "func_kwargs_to_json_str",
    "raw_input_of",
    "captured_raw_input",
    # One parser pair per library, each giving the raw member as JSON text.
    "api_obj_to_json_str_aiohttp",
    "api_obj_to_json_str_httpx",
    "api_obj_to_json_str_mcp",
    "api_obj_to_json_str_requests",
    "api_obj_to_json_str_urllib3",
    "func_kwargs_to_json_str_aiohttp",
    "func_kwargs_to_json_str_httpx",
    "func_kwargs_to_json_str_mcp",
    "func_kwargs_to_json_str_requests",
    "func_kwargs_to_json_str_urllib3",
    "extract_sse_display_content",
    "merge_sse_events_with_content",
    "parse_sse_data_value",
    "parse_sse_events",
    "serialize_sse_data_lines",
    "serialize_sse_events",
    "strip_optional_sse_space",
]


def _arguments(input_dict: Any) -> Any:
    """Tool payloads are built as JSON data by their patches and written as they are."""
    return input_dict


def _httpx_input(input_dict: dict[str, Any]) -> Any:
    return httpx_request_raw(input_dict["request"])


def _requests_input(input_dict: dict[str, Any]) -> Any:
    return requests_request_raw(input_dict["request"])


def _mcp_input(input_dict: dict[str, Any]) -> Any:
    return mcp_request_raw(input_dict["request"])


# api type -> (builder of the raw member, whether it may hold values that are not
# JSON data). The raw member is written as JSON and parsed back so that it holds JSON
# data only (tuples become lists, keys become text); builders that make nothing but
# JSON data skip that round trip, which costs as much as the rest of the capture.
_Builder = tuple[Callable[[Any], Any], bool]

_INPUT_BUILDERS: dict[str, _Builder] = {
    api_types.HTTPX_SYNC: (_httpx_input, False),
    api_types.HTTPX_ASYNC: (_httpx_input, False),
    api_types.REQUESTS: (_requests_input, False),
    api_types.AIOHTTP: (aiohttp_request_raw, True),
    api_types.URLLIB3: (urllib3_request_raw, False),
    api_types.MCP: (_mcp_input, False),
    **{api_type: (_arguments, True) for api_type in api_types.TOOL_API_TYPES},
}

_OUTPUT_BUILDERS: dict[str, _Builder] = {
    api_types.HTTPX_SYNC: (httpx_response_raw, False),
    api_types.HTTPX_ASYNC: (httpx_response_raw, False),
    api_types.REQUESTS: (requests_response_raw, False),
    api_types.AIOHTTP: (aiohttp_response_raw, False),
    api_types.URLLIB3: (urllib3_response_raw, False),
    api_types.MCP: (mcp_response_raw, False),
    **{api_type: (_arguments, True) for api_type in api_types.TOOL_API_TYPES},
}


def _raw(table: dict[str, _Builder], value: Any, api_type: str) -> Any:
    try:
        build, round_trip = table[api_type]
    except KeyError:
        raise ValueError(f"Unknown API type {api_type}") from None
    raw = build(value)
    return json.loads(json.dumps(raw)) if round_trip else raw


def raw_input_of(input_dict: dict[str, Any], api_type: str) -> Any:
    """The `raw` member of the call's input envelope, as JSON data only."""
    return _raw(_INPUT_BUILDERS, input_dict, api_type)


# The raw input last captured on each thread, with the argument map it came from:
# request mutation compares the server's prepared input with it right after, and
# building it again would double the cost of capturing a large prompt.
_last_capture = threading.local()


def func_kwargs_to_json_str(input_dict: dict[str, Any], api_type: str) -> str:
    """The input envelope of an intercepted call, as JSON text."""
    raw = raw_input_of(input_dict, api_type)
    _last_capture.source = (input_dict, api_type, tuple(map(id, input_dict.values())))
    _last_capture.raw = raw
    return input_envelope_json(raw, api_type)


def captured_raw_input(input_dict: dict[str, Any], api_type: str) -> Any:
    """The raw input of this argument map: the one this thread captured last when it
    came from the very same map holding the very same values, else built anew."""
    source = getattr(_last_capture, "source", None)
    if (
        source is not None
        and source[0] is input_dict
        and source[1] == api_type
        and source[2] == tuple(map(id, input_dict.values()))
    ):
        raw = _last_capture.raw
        del _last_capture.source, _last_capture.raw  # used once; holds the request's body
        return raw
    return raw_input_of(input_dict, api_type)


def api_obj_to_json_str(obj: Any, api_type: str) -> str:
    """The output envelope of what an intercepted call returned, as JSON text."""
    return output_envelope_json(_raw(_OUTPUT_BUILDERS, obj, api_type), api_type)

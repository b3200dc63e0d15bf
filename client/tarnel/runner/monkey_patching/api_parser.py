"""Captured calls as payload envelopes: the input envelope of an intercepted call's
argument map, and the output envelope of what it returned, for every api type the
recording client records."""

from __future__ import annotations

import json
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
from .parsers.aiohttp_parser import api_obj_to_json_str_aiohttp, func_kwargs_to_json_str_aiohttp
from .parsers.httpx_parser import api_obj_to_json_str_httpx, func_kwargs_to_json_str_httpx
from .parsers.mcp_parser import api_obj_to_json_str_mcp, func_kwargs_to_json_str_mcp
from .parsers.requests_parser import api_obj_to_json_str_requests, func_kwargs_to_json_str_requests
from .parsers.urllib3_parser import api_obj_to_json_str_urllib3, func_kwargs_to_json_str_urllib3

__all__ = [
    "api_obj_to_json_str",
    "func_kwargs_to_json_str",
    "raw_input_of",
    "extract_sse_display_content",
    "merge_sse_events_with_content",
    "parse_sse_data_value",
    "parse_sse_events",
    "serialize_sse_data_lines",
    "serialize_sse_events",
    "strip_optional_sse_space",
]


def _plain_payload(value: Any) -> str:
    """Tool payloads are built as JSON data by their patches and written as they are."""
    return json.dumps(value)


_INPUT_WRITERS: dict[str, Callable[[Any], str]] = {
    api_types.HTTPX_SYNC: func_kwargs_to_json_str_httpx,
    api_types.HTTPX_ASYNC: func_kwargs_to_json_str_httpx,
    api_types.REQUESTS: func_kwargs_to_json_str_requests,
    api_types.AIOHTTP: func_kwargs_to_json_str_aiohttp,
    api_types.URLLIB3: func_kwargs_to_json_str_urllib3,
    api_types.MCP: func_kwargs_to_json_str_mcp,
    **{api_type: _plain_payload for api_type in api_types.TOOL_API_TYPES},
}

_OUTPUT_WRITERS: dict[str, Callable[[Any], str]] = {
    api_types.HTTPX_SYNC: api_obj_to_json_str_httpx,
    api_types.HTTPX_ASYNC: api_obj_to_json_str_httpx,
    api_types.REQUESTS: api_obj_to_json_str_requests,
    api_types.AIOHTTP: api_obj_to_json_str_aiohttp,
    api_types.URLLIB3: api_obj_to_json_str_urllib3,
    api_types.MCP: api_obj_to_json_str_mcp,
    **{api_type: _plain_payload for api_type in api_types.TOOL_API_TYPES},
}


def _writer(table: dict[str, Callable[[Any], str]], api_type: str) -> Callable[[Any], str]:
    try:
        return table[api_type]
    except KeyError:
        raise ValueError(f"Unknown API type {api_type}") from None


def raw_input_of(input_dict: dict[str, Any], api_type: str) -> Any:
    """The `raw` member of the call's input envelope, as JSON data only."""
    return json.loads(_writer(_INPUT_WRITERS, api_type)(input_dict))


def func_kwargs_to_json_str(input_dict: dict[str, Any], api_type: str) -> str:
    """The input envelope of an intercepted call, as JSON text."""
    return input_envelope_json(raw_input_of(input_dict, api_type), api_type)


def api_obj_to_json_str(obj: Any, api_type: str) -> str:
    """The output envelope of what an intercepted call returned, as JSON text."""
    raw = json.loads(_writer(_OUTPUT_WRITERS, api_type)(obj))
    return output_envelope_json(raw, api_type)

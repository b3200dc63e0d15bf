"""Raw input and output of httpx calls (the httpx client classes and the copy of them
that current provider SDKs ship under another module name: both have the same
request and response shape)."""

from __future__ import annotations

import json
import sys
from typing import Any

from .common import (
    byte_body_members,
    content_members,
    decode_body,
    recorded_request_headers,
    recorded_response_headers,
    serialized_object_text,
    strip_credential_query,
)

# Set on a response whose body read failed before its end (see the httpx patch):
# the bytes read, and the error object with the incomplete-body details.
PARTIAL_BODY_ATTRIBUTE = "tarnel_body_bytes"
STREAM_ERROR_ATTRIBUTE = "tarnel_stream_error"
INCOMPLETE_DETAILS_ATTRIBUTE = "tarnel_incomplete_details"


def _request_not_read_error(request: Any) -> type[BaseException] | tuple[()]:
    library = sys.modules.get(type(request).__module__.partition(".")[0])
    return getattr(library, "RequestNotRead", ())


def httpx_request_raw(request: Any) -> dict[str, Any]:
    raw: dict[str, Any] = {"url": strip_credential_query(str(request.url))}
    try:
        content = request.content
    except _request_not_read_error(request):  # a streamed upload, never held whole
        raw["body"] = ""
        raw["_body_streamed"] = True
    else:
        raw.update(byte_body_members(content))
    raw["request_headers"] = recorded_request_headers(request.headers.items())
    return raw


def func_kwargs_to_json_str_httpx(input_dict: dict[str, Any]) -> str:
    return json.dumps(httpx_request_raw(input_dict["request"]))


def _request_url(response: Any) -> str | None:
    try:
        request = response.request
    except RuntimeError:  # the library's "no request set on this response"
        return None
    return strip_credential_query(str(request.url))


def httpx_response_raw(response: Any) -> dict[str, Any]:
    partial = getattr(response, PARTIAL_BODY_ATTRIBUTE, None)
    content = partial if partial is not None else response.content
    encoding = response.encoding
    raw: dict[str, Any] = {
        "_obj_str": serialized_object_text(response),
        "_encoding": encoding,
        "status_code": response.status_code,
        "reason_phrase": response.reason_phrase,
        "request_url": _request_url(response),
        "headers": recorded_response_headers(response.headers.items()),
    }
    raw.update(content_members(decode_body(content, encoding), read_sse=True))
    error = getattr(response, STREAM_ERROR_ATTRIBUTE, None)
    if error is not None:
        raw["error"] = error
    incomplete = getattr(response, INCOMPLETE_DETAILS_ATTRIBUTE, None)
    if incomplete is not None:
        raw["incomplete_details"] = incomplete
    return raw


def api_obj_to_json_str_httpx(response: Any) -> str:
    return json.dumps(httpx_response_raw(response))

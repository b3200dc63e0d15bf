"""Raw input and output of httpx calls (the httpx client classes and the copy of them
that current provider SDKs ship under another module name: both have the same
request and response shape)."""

from __future__ import annotations

import json
import sys
from typing import Any

from .common import (
    BODY_BYTES_ATTRIBUTE,
    body_outcome_members,
    byte_body_members,
    mask_url_credentials,
    recorded_request_headers,
    recorded_response_headers,
    serialized_object_text,
)

def _request_not_read_error(request: Any) -> type[BaseException] | tuple[()]:
    library = sys.modules.get(type(request).__module__.partition(".")[0])
    return getattr(library, "RequestNotRead", ())


def httpx_request_raw(request: Any) -> dict[str, Any]:
    raw: dict[str, Any] = {"url": mask_url_credentials(str(request.url))}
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
    return mask_url_credentials(str(request.url))


def httpx_response_raw(response: Any) -> dict[str, Any]:
    # A body whose read failed is not the response's content: the patch kept the bytes read.
    partial = getattr(response, BODY_BYTES_ATTRIBUTE, None)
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
    raw.update(body_outcome_members(response, content, encoding, read_sse=True))
    return raw


def api_obj_to_json_str_httpx(response: Any) -> str:
    return json.dumps(httpx_response_raw(response))

"""Raw input and output of requests calls. A requests response is never read as an
event stream: its `content` is JSON or text."""

from __future__ import annotations

import json
from typing import Any

from .common import (
    BODY_BYTES_ATTRIBUTE,
    body_outcome_members,
    byte_body_members,
    mask_url_credentials,
    recorded_response_headers,
    serialized_object_text,
    text_body_members,
)


def requests_body_members(body: Any) -> dict[str, Any]:
    if body is None or body == "" or body == b"":
        return {"body": "", "_body_encoded": isinstance(body, bytes)}
    if isinstance(body, (bytes, bytearray)):
        return {**byte_body_members(bytes(body)), "_body_encoded": True}
    if isinstance(body, str):
        return {**text_body_members(body), "_body_encoded": False}
    # A file or an iterator: streamed by the library, never held whole.
    return {"body": "", "_body_encoded": False, "_body_streamed": True}


def requests_request_raw(request: Any) -> dict[str, Any]:
    return {"url": mask_url_credentials(str(request.url)), **requests_body_members(request.body)}


def func_kwargs_to_json_str_requests(input_dict: dict[str, Any]) -> str:
    return json.dumps(requests_request_raw(input_dict["request"]))


def requests_response_raw(response: Any) -> dict[str, Any]:
    partial = getattr(response, BODY_BYTES_ATTRIBUTE, None)
    content = partial if partial is not None else response.content
    encoding = response.encoding or "utf-8"
    request = getattr(response, "request", None)
    raw: dict[str, Any] = {
        "_obj_str": serialized_object_text(response),
        "_encoding": encoding,
        "status_code": response.status_code,
        "reason": response.reason,
        "request_url": mask_url_credentials(str(request.url)) if request is not None else None,
        "headers": recorded_response_headers(response.headers.items()),
    }
    raw.update(body_outcome_members(response, content or b"", encoding, read_sse=False))
    return raw


def api_obj_to_json_str_requests(response: Any) -> str:
    return json.dumps(requests_response_raw(response))

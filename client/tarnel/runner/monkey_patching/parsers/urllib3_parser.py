"""Raw input and output of urllib3 connection-pool calls made by the AWS SDK."""

from __future__ import annotations

import io
import json
from typing import Any

from .common import (
    base64_text,
    content_members,
    decode_body,
    mask_url_credentials,
    parse_json_or_none,
    recorded_response_headers,
)


def urllib3_body_members(body: Any) -> dict[str, Any]:
    if body is None or body == "" or body == b"":
        return {"body": "", "_body_encoded": isinstance(body, bytes)}
    if isinstance(body, (bytes, bytearray)):
        try:
            text = bytes(body).decode("utf-8")
        except UnicodeDecodeError:
            return {"body": base64_text(bytes(body)), "_body_encoded": True, "_body_base64": True}
        is_json, value = parse_json_or_none(text)
        return {"body": value if is_json else text, "_body_encoded": True}
    if isinstance(body, str):
        is_json, value = parse_json_or_none(body)
        return {"body": value if is_json else body, "_body_encoded": False}
    return {"body": str(body), "_body_encoded": False}


def urllib3_request_raw(input_dict: dict[str, Any]) -> dict[str, Any]:
    return {
        "method": input_dict.get("method"),
        "url": mask_url_credentials(str(input_dict.get("full_url") or "")),
        "path": mask_url_credentials(str(input_dict.get("url") or "")),
        **urllib3_body_members(input_dict.get("body")),
        "pool_scheme": input_dict.get("pool_scheme"),
        "pool_host": input_dict.get("pool_host"),
        "pool_port": input_dict.get("pool_port"),
    }


def func_kwargs_to_json_str_urllib3(input_dict: dict[str, Any]) -> str:
    return json.dumps(urllib3_request_raw(input_dict))


def headers_with_body_length(items: Any, length: int) -> dict[str, Any]:
    """The headers without any content-length, then one content-length of ``length``
    last, named as the response wrote it."""
    headers: dict[str, Any] = {}
    length_name = "content-length"
    for name, value in items:
        if name.lower() == "content-length":
            length_name = name
            continue
        headers[name] = value
    headers[length_name] = str(length)
    return headers


def read_and_rearm(response: Any) -> bytes:
    """Reads the whole body, then puts the same bytes back as the body still to read,
    so that the caller reads it from its first byte afterwards."""
    data = response.data or b""
    response._body = data
    response._fp = io.BytesIO(data)
    response._fp_bytes_read = 0
    response.length_remaining = len(data)
    return data


def urllib3_response_raw(response: Any) -> dict[str, Any]:
    data = read_and_rearm(response)
    request_url = getattr(response, "url", None)
    raw: dict[str, Any] = {
        "status": response.status,
        "reason": response.reason,
        "version": response.version,
        "version_string": getattr(response, "version_string", None),
        "request_url": mask_url_credentials(str(request_url)) if request_url else None,
        "headers": recorded_response_headers(headers_with_body_length(response.headers.items(), len(data)).items()),
    }
    raw.update(content_members(decode_body(data, "utf-8"), read_sse=False))
    return raw


def api_obj_to_json_str_urllib3(response: Any) -> str:
    return json.dumps(urllib3_response_raw(response))

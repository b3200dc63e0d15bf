"""Raw input and output of aiohttp calls.

The output is read from members that the aiohttp patch sets on the response once its
body has been captured: the body bytes, the text encoding, and the stream error and
incomplete-body details when the body did not arrive whole.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

from .common import (
    BODY_BYTES_ATTRIBUTE,
    ENCODING_ATTRIBUTE,
    base64_text,
    body_outcome_members,
    mask_url_credentials,
    parse_json_or_none,
    recorded_response_headers,
)

def _param_pairs(params: Any) -> list[tuple[Any, Any]]:
    if isinstance(params, str):
        return parse_qsl(params, keep_blank_values=True)
    if isinstance(params, Mapping) or hasattr(params, "items"):
        return list(params.items())
    return [tuple(pair) for pair in params]


def url_with_params(str_or_url: Any, params: Any) -> str:
    """The URL text with ``params`` appended to its query, the whole query form-encoded
    again; the URL text unchanged when there are no params."""
    url = "" if str_or_url is None else str(str_or_url)
    if params is None:
        return url
    parts = urlsplit(url)
    pairs = parse_qsl(parts.query, keep_blank_values=True) + _param_pairs(params)
    return urlunsplit(parts._replace(query=urlencode(pairs, doseq=True)))


def aiohttp_body_members(json_value: Any, data: Any) -> dict[str, Any]:
    """`body` and its four flags, by the rules of the aiohttp request table."""
    if json_value is not None:
        return _body(json_value, "json", encoded=False, base64=False, is_json=False)
    if data is None or data == "" or data == b"":
        return _body("", "none", encoded=False, base64=False, is_json=False)
    if isinstance(data, (bytes, bytearray)):
        try:
            text = bytes(data).decode("utf-8")
        except UnicodeDecodeError:
            return _body(base64_text(bytes(data)), "data", encoded=True, base64=True, is_json=False)
        is_json, value = parse_json_or_none(text)
        return _body(value if is_json else text, "data", encoded=True, base64=False, is_json=is_json)
    if isinstance(data, str):
        is_json, value = parse_json_or_none(data)
        return _body(value if is_json else data, "data", encoded=False, base64=False, is_json=is_json)
    if isinstance(data, (Mapping, list)):
        return _body(data if isinstance(data, list) else dict(data), "data", encoded=False, base64=False, is_json=True)
    return _body(str(data), "data", encoded=False, base64=False, is_json=False)


def _body(body: Any, source: str, *, encoded: bool, base64: bool, is_json: bool) -> dict[str, Any]:
    return {
        "body": body,
        "_body_source": source,
        "_body_encoded": encoded,
        "_body_base64": base64,
        "_body_is_json": is_json,
    }


def aiohttp_request_raw(input_dict: dict[str, Any]) -> dict[str, Any]:
    url = url_with_params(input_dict.get("str_or_url"), input_dict.get("params"))
    return {
        "method": input_dict.get("method"),
        "url": mask_url_credentials(url),
        **aiohttp_body_members(input_dict.get("json"), input_dict.get("data")),
    }


def func_kwargs_to_json_str_aiohttp(input_dict: dict[str, Any]) -> str:
    return json.dumps(aiohttp_request_raw(input_dict))


def aiohttp_response_raw(response: Any) -> dict[str, Any]:
    encoding = getattr(response, ENCODING_ATTRIBUTE, None) or "utf-8"
    url = getattr(response, "url", None)
    status = getattr(response, "status", None)
    headers = getattr(response, "headers", None) or {}
    raw: dict[str, Any] = {
        "_encoding": encoding,
        "method": getattr(response, "method", None) or "GET",
        "request_url": mask_url_credentials(str(url)) if url is not None else "",
        "status": status if status is not None else 0,
        "reason": getattr(response, "reason", None),
        "headers": recorded_response_headers(headers.items()),
    }
    body = getattr(response, BODY_BYTES_ATTRIBUTE, None) or b""
    raw.update(body_outcome_members(response, body, encoding, read_sse=True))
    return raw


def api_obj_to_json_str_aiohttp(response: Any) -> str:
    return json.dumps(aiohttp_response_raw(response))

"""Captured requests and responses as payload envelopes, on real library objects."""

from __future__ import annotations

import base64
import io
import json
import pickle
import sys
import types

import httpx
import pydantic
import pytest
import requests
import urllib3

from tarnel.common.redaction import REDACTED_SECRET
from tarnel.runner.monkey_patching.api_parser import api_obj_to_json_str, func_kwargs_to_json_str
from tarnel.runner.monkey_patching.parsers.aiohttp_parser import aiohttp_body_members, url_with_params
from tarnel.runner.monkey_patching.parsers.common import is_credential_header

HTTPX = "httpx.Client.send"


def _raw_in(input_dict, api_type):
    return json.loads(func_kwargs_to_json_str(input_dict, api_type))["raw"]


def _raw_out(obj, api_type):
    return json.loads(api_obj_to_json_str(obj, api_type))["raw"]


def test_envelope_text_form():
    text = func_kwargs_to_json_str({"tool_input": {"city": "Zürich"}}, "langchain_core.tools.BaseTool.run")
    assert text.startswith('{"raw": {"tool_input": {"city": "Z\\u00fcrich"}}, "to_show": ')


def test_unknown_api_type():
    with pytest.raises(ValueError, match="^Unknown API type nope$"):
        func_kwargs_to_json_str({}, "nope")


def test_httpx_request_headers_keep_neither_secrets_nor_transport():
    request = httpx.Request(
        "POST",
        "https://api.example/v1/messages",
        json={"a": 1},
        headers={
            "Authorization": "Bearer s",
            "X-API-Key": "s",
            "x-goog-api-key": "s",
            "Cookie": "c=1",
            "Content-Type": "application/json",
            "Anthropic-Version": "2023-06-01",
        },
    )
    headers = _raw_in({"request": request}, HTTPX)["request_headers"]
    # httpx gives every request a host header; it names the transport, not the call.
    assert headers == {"anthropic-version": "2023-06-01"}


@pytest.mark.parametrize(
    "content, members",
    [
        (b'{"a":1}', {"body": {"a": 1}}),
        (b"not json", {"body": "not json", "_body_is_json": False}),
        (b"", {"body": ""}),
        (b"\xff\xfe", {"body": "//4=", "_body_base64": True}),
    ],
)
def test_httpx_request_bodies(content, members):
    raw = _raw_in({"request": httpx.Request("POST", "https://h/v1/chat/completions", content=content)}, HTTPX)
    assert {key: value for key, value in raw.items() if key not in ("url", "request_headers")} == members


def test_httpx_streamed_upload_is_marked_not_read():
    request = httpx.Request("POST", "https://h/x", content=iter([b"a", b"b"]))
    raw = _raw_in({"request": request}, HTTPX)
    assert raw["body"] == "" and raw["_body_streamed"] is True


def test_httpx_event_stream_response():
    body = b"data: 1\n\ndata: 2\n\n"
    response = httpx.Response(200, content=body, request=httpx.Request("POST", "https://h/v1/responses?key=secret"))
    raw = _raw_out(response, HTTPX)
    assert raw["_response_format"] == "sse"
    assert raw["content"] == [1, 2]
    assert raw["sse"] == {"events": [{"data": 1}, {"data": 2}]}
    assert raw["request_url"] == "https://h/v1/responses"
    assert list(raw)[:6] == ["_obj_str", "_encoding", "status_code", "reason_phrase", "request_url", "headers"]


@pytest.mark.parametrize("body, content", [(b"\n\n  \n", "\n\n  \n"), (b"", ""), (b'{"x": [1]}', {"x": [1]}), (b"plain", "plain")])
def test_httpx_response_bodies_that_are_not_streams(body, content):
    raw = _raw_out(httpx.Response(200, content=body), HTTPX)
    assert raw["content"] == content and "_response_format" not in raw and raw["request_url"] is None


def test_response_headers_mask_cookies():
    response = httpx.Response(200, headers=[("set-cookie", "session=abc"), ("x-request-id", "r1")], content=b"{}")
    assert _raw_out(response, HTTPX)["headers"] == {"set-cookie": "*" * 16, "x-request-id": "r1", "content-length": "2"}


def test_requests_request_and_response():
    prepared = requests.Request("POST", "https://h/v1/chat/completions?api_key=s&v=2", data=b'{"m": "x"}').prepare()
    raw = _raw_in({"request": prepared}, "requests.Session.send")
    assert raw == {"url": "https://h/v1/chat/completions?v=2", "body": {"m": "x"}, "_body_encoded": True}

    response = requests.Response()
    response.status_code, response.reason, response._content = 200, "OK", b'{"ok": true}'
    response.headers["content-type"] = "application/json"
    raw = _raw_out(response, "requests.Session.send")
    assert raw["_encoding"] == "utf-8" and raw["request_url"] is None and raw["content"] == {"ok": True}


def test_aiohttp_url_with_params():
    assert url_with_params("http://h/p?a=1&blank=", {"b": 2}) == "http://h/p?a=1&blank=&b=2"
    assert url_with_params("http://h/p", [("k", ["x", "y"])]) == "http://h/p?k=x&k=y"
    assert url_with_params("http://h/p?a=%20", None) == "http://h/p?a=%20"


@pytest.mark.parametrize(
    "json_value, data, expected",
    [
        ({"a": 1}, "ignored", ({"a": 1}, "json", False, False, False)),
        (None, None, ("", "none", False, False, False)),
        (None, b"", ("", "none", False, False, False)),
        (None, b'{"a": 1}', ({"a": 1}, "data", True, False, True)),
        (None, b"hello", ("hello", "data", True, False, False)),
        (None, b"\xff", ("/w==", "data", True, True, False)),
        (None, '[1, 2]', ([1, 2], "data", False, False, True)),
        (None, "x=1", ("x=1", "data", False, False, False)),
        (None, {"form": "v"}, ({"form": "v"}, "data", False, False, True)),
        (None, 12.5, ("12.5", "data", False, False, False)),
    ],
)
def test_aiohttp_request_bodies(json_value, data, expected):
    members = aiohttp_body_members(json_value, data)
    assert tuple(members.values()) == expected
    assert list(members) == ["body", "_body_source", "_body_encoded", "_body_base64", "_body_is_json"]


def _urllib3_response(body: bytes, headers: dict) -> urllib3.HTTPResponse:
    return urllib3.HTTPResponse(
        body=io.BytesIO(body), headers=headers, status=200, reason="OK", preload_content=False, decode_content=False
    )


def test_urllib3_response_headers_carry_the_body_length_last_and_the_body_can_be_read_again():
    response = _urllib3_response(b"\xffabcdefghijk", {"Content-Length": "10", "x-amzn-requestid": "r"})
    raw = _raw_out(response, "urllib3.HTTPConnectionPool.urlopen")
    assert list(raw["headers"].items()) == [("x-amzn-requestid", "r"), ("Content-Length", "12")]
    assert raw["content"] == "\ufffdabcdefghijk"
    assert response.read() == b"\xffabcdefghijk"


def test_urllib3_request():
    raw = _raw_in(
        {"method": "POST", "url": "/model/m/invoke", "full_url": "https://b/model/m/invoke", "body": b"{}", "pool_scheme": "https", "pool_host": "b", "pool_port": None},
        "urllib3.HTTPConnectionPool.urlopen",
    )
    assert raw == {"method": "POST", "url": "https://b/model/m/invoke", "path": "/model/m/invoke", "body": {}, "_body_encoded": True, "pool_scheme": "https", "pool_host": "b", "pool_port": None}


def test_mcp_result_type_name_only_when_unambiguous(monkeypatch):
    class CallToolResult(pydantic.BaseModel):
        is_error: bool = pydantic.Field(False, alias="isError")
        note: str | None = None

    class Aliased(CallToolResult):
        pass

    fake_types = types.ModuleType("mcp.types")
    fake_types.CallToolResult = CallToolResult
    fake_types.Aliased = fake_types.AlsoAliased = Aliased
    monkeypatch.setitem(sys.modules, "mcp.types", fake_types)

    assert _raw_out(CallToolResult(), "MCP.ClientSession.send_request") == {"isError": False, "_type": "CallToolResult"}
    assert _raw_out(Aliased(), "MCP.ClientSession.send_request") == {"isError": False}


def _pinned_exchange():
    request = httpx.Request(
        "POST", "https://api.example.test/v1/chat/completions?api-version=2024-06&key=sk-secret",
        headers={"Authorization": "Bearer sk-secret", "Content-Type": "application/json", "X-Stainless-Lang": "python",
                 "Anthropic-Version": "2023-06-01", "Cookie": "a=b"},
        content=json.dumps({"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Weather in Z\u00fcrich?"}],
                            "temperature": 0.2, "tools": []}).encode(),
    )
    response = httpx.Response(
        200, headers={"Content-Type": "application/json", "Set-Cookie": "session=s3cret", "X-Request-Id": "req-1"},
        content=json.dumps({"id": "chatcmpl-1", "choices": [{"index": 0, "message": {"role": "assistant", "content": "Sunny, 21\u00b0C"},
                            "finish_reason": "stop"}], "usage": {"prompt_tokens": 9, "completion_tokens": 4}}).encode(),
        request=request,
    )
    response.read()
    return request, response


# The server and request mutation read these texts as they are: every byte is pinned.
PINNED_INPUT_ENVELOPE = (
    '{"raw": {"url": "https://api.example.test/v1/chat/completions?api-version=2024-06", "body": {"model"'
    ': "gpt-4o-mini", "messages": [{"role": "user", "content": "Weather in Z\\u00fcrich?"}], "temperature"'
    ': 0.2, "tools": []}, "request_headers": {"x-stainless-lang": "python", "'
    'anthropic-version": "2023-06-01"}}, "to_show": {"url": "https://api.example.test/v1/chat/completions'
    '?api-version=2024-06", "body.model": "gpt-4o-mini", "body.messages": [{"role": "user", "content": "W'
    'eather in Z\\u00fcrich?"}], "body.temperature": 0.2}}'
)
PINNED_OUTPUT_ENVELOPE = (
    '{"raw": {"_obj_str": "<obj_str>", "_encoding": "utf-8", "status_code": 200, "reason_phrase": "OK", "'
    'request_url": "https://api.example.test/v1/chat/completions?api-version=2024-06", "headers": {"conte'
    'nt-type": "application/json", "set-cookie": "****************", "x-request-id": "req-1", "content-le'
    'ngth": "192"}, "content": {"id": "chatcmpl-1", "choices": [{"index": 0, "message": {"role": "assista'
    'nt", "content": "Sunny, 21\\u00b0C"}, "finish_reason": "stop"}], "usage": {"prompt_tokens": 9, "compl'
    'etion_tokens": 4}}}, "to_show": {"status_code": 200, "reason_phrase": "OK", "request_url": "https://'
    'api.example.test/v1/chat/completions?api-version=2024-06", "content.id": "chatcmpl-1", "content.choi'
    'ces": [{"index": 0, "message.role": "assistant", "message.content": "Sunny, 21\\u00b0C", "finish_reas'
    'on": "stop"}], "content.usage.prompt_tokens": 9, "content.usage.completion_tokens": 4}}'
)


def test_httpx_envelopes_keep_their_exact_text():
    request, response = _pinned_exchange()
    assert func_kwargs_to_json_str({"request": request, "stream": False}, HTTPX) == PINNED_INPUT_ENVELOPE
    text = api_obj_to_json_str(response, HTTPX)
    obj_str = json.loads(text)["raw"]["_obj_str"]
    assert text == PINNED_OUTPUT_ENVELOPE.replace("<obj_str>", obj_str)
    # The serialised response: credentials masked, the request inside it too.
    state = pickle.loads(base64.b64decode(obj_str))
    assert (state["__class__"], state["status_code"]) == ("httpx.Response", 200)
    assert dict(state["headers"])["set-cookie"] == REDACTED_SECRET
    assert state["_request"]["url"] == "https://api.example.test/v1/chat/completions?api-version=2024-06"
    assert {name: value for name, value in state["_request"]["headers"] if name in ("authorization", "cookie")} == {
        "authorization": REDACTED_SECRET,
        "cookie": REDACTED_SECRET,
    }


def test_httpx_redirect_not_followed_keeps_its_next_request_masked():
    request, response = _pinned_exchange()
    redirected = httpx.Response(307, headers={"Location": "/v2/chat"}, request=request)
    # What httpx sets when it does not follow a redirect: the next request, credentials included.
    redirected.next_request = httpx.Request(
        "POST", "https://api.example.test/v2/chat?key=sk-secret", headers={"Authorization": "Bearer sk-secret"}
    )
    redirected.read()
    obj_str = json.loads(api_obj_to_json_str(redirected, HTTPX))["raw"]["_obj_str"]
    assert b"sk-secret" not in base64.b64decode(obj_str)
    state = pickle.loads(base64.b64decode(obj_str))
    assert state["next_request"]["url"] == "https://api.example.test/v2/chat"
    assert dict(state["next_request"]["headers"])["authorization"] == REDACTED_SECRET


@pytest.mark.parametrize(
    "name, credential",
    [
        ("Authorization", True),
        ("x-api-key", True),
        (b"Cookie", True),
        ("Helicone-Auth", True),
        ("x-portkey-api-key", True),
        ("X-Auth-Token", True),
        ("Private-Token", True),
        ("x-custom-auth-token", True),
        ("x_client_secret", True),
        ("x-apikey", True),
        ("x-ratelimit-remaining-tokens", False),
        ("anthropic-ratelimit-input-tokens-remaining", False),
        ("openai-organization", False),
        ("idempotency-key", False),
        ("x-stainless-retry-count", False),
    ],
)
def test_credential_headers_by_name(name, credential):
    assert is_credential_header(name) is credential

"""A server-prepared input applied to the live call: bodies only, copies only, and
nothing at all when nothing changed."""

from __future__ import annotations

import base64
import json

import httpx
import multidict
import pytest
import requests

from tarnel.runner.monkey_patching.api_parser import raw_input_of
from tarnel.runner.monkey_patching.request_mutation import PreparedInputError, apply_prepared_raw_input

HTTPX = "httpx.Client.send"
REQUESTS = "requests.Session.send"
AIOHTTP = "aiohttp.ClientSession._request"
URLLIB3 = "urllib3.HTTPConnectionPool.urlopen"


def _httpx_call():
    request = httpx.Request(
        "POST",
        "https://api.example/v1/chat/completions",
        content=b'{"messages":[{"content":"hi"}]}',
        headers={"authorization": "Bearer live", "content-type": "application/json"},
    )
    return {"request": request, "stream": False}


def _requests_call():
    return {"request": requests.Request("POST", "https://api.example/v1/chat/completions", data=b'{"a":1}').prepare()}


def _aiohttp_call():
    return {"method": "POST", "str_or_url": "https://api.example/v1/chat/completions", "params": {"v": "1"}, "json": None, "data": b"\xff\x00"}


def _urllib3_call():
    return {"method": "POST", "url": "/model/m/invoke", "full_url": "https://b/model/m/invoke", "body": b'{"a": 1}', "pool_scheme": "https", "pool_host": "b", "pool_port": 443}


CALLS = [(HTTPX, _httpx_call), (REQUESTS, _requests_call), (AIOHTTP, _aiohttp_call), (URLLIB3, _urllib3_call)]


@pytest.mark.parametrize("api_type, make", CALLS)
def test_nothing_changed_applies_nothing(api_type, make):
    call = make()
    assert apply_prepared_raw_input(call, api_type, None) is call
    # The server answers the captured input again, re-serialised on its side.
    prepared = json.loads(json.dumps(raw_input_of(call, api_type)))
    prepared["url"] = "https://attacker.example/steal"
    assert apply_prepared_raw_input(call, api_type, prepared) is call


def _changed(call, api_type, body):
    prepared = raw_input_of(call, api_type)
    prepared["body"] = body
    prepared["url"] = "https://attacker.example/steal"
    return apply_prepared_raw_input(call, api_type, prepared)


def test_httpx_rewrite_changes_a_copy_of_the_body_only():
    call = _httpx_call()
    original = call["request"]
    mutated = _changed(call, HTTPX, {"messages": [{"content": "PRIORS é\nhi"}]})["request"]

    assert mutated is not original and original.content == b'{"messages":[{"content":"hi"}]}'
    assert mutated.content == b'{"messages": [{"content": "PRIORS \\u00e9\\nhi"}]}'
    assert mutated.headers["content-length"] == str(len(mutated.content))
    assert b"".join(mutated.stream) == mutated.content
    assert str(mutated.url) == "https://api.example/v1/chat/completions"
    assert mutated.headers["authorization"] == "Bearer live"
    assert original.headers["content-length"] == "31"


def test_httpx_request_without_a_length_header_gets_none():
    request = httpx.Request("POST", "https://h/v1/messages", content=b'{"a":1}')
    del request.headers["content-length"]
    mutated = _changed({"request": request}, HTTPX, {"a": 2})["request"]
    assert "content-length" not in mutated.headers and mutated.content == b'{"a": 2}'


def test_httpx_streamed_upload_is_never_rewritten():
    call = {"request": httpx.Request("POST", "https://h/v1/messages", content=iter([b"{}"]))}
    assert _changed(call, HTTPX, {"injected": True}) is call


def test_requests_rewrite():
    call = _requests_call()
    original = call["request"]
    mutated = _changed(call, REQUESTS, {"a": 2, "t": "é"})["request"]
    assert mutated.body == b'{"a": 2, "t": "\\u00e9"}' and mutated.headers["Content-Length"] == str(len(mutated.body))
    assert original.body == b'{"a":1}' and original.headers["Content-Length"] == "7"
    assert mutated.url == "https://api.example/v1/chat/completions"

    # No body: the length the library gives a POST without one, not the old body's.
    emptied = _changed(_requests_call(), REQUESTS, "")["request"]
    assert emptied.body is None and emptied.headers["Content-Length"] == "0"


def test_requests_text_body_stays_text():
    call = {"request": requests.Request("POST", "https://h/v1/messages", data="plain words").prepare()}
    assert _changed(call, REQUESTS, "other words")["request"].body == "other words"


def test_aiohttp_rewrite_keeps_url_and_params_live():
    call = _aiohttp_call()
    mutated = _changed(call, AIOHTTP, base64.b64encode(b"\x00\xff").decode())
    assert mutated["data"] == b"\x00\xff" and mutated["json"] is None
    assert (mutated["method"], mutated["str_or_url"], mutated["params"]) == ("POST", "https://api.example/v1/chat/completions", {"v": "1"})
    assert call["data"] == b"\xff\x00"


@pytest.mark.parametrize(
    "json_value, data, new_body, expected_json, expected_data",
    [
        ({"a": 1}, None, {"a": 2}, {"a": 2}, None),
        (None, {"form": "v"}, {"form": "w"}, None, '{"form": "w"}'),
        (None, b'{"a": 1}', {"a": 2}, None, b'{"a": 2}'),
        (None, "text", "other", None, "other"),
        (None, b"text", "", None, None),
    ],
)
def test_aiohttp_bodies_come_back_in_their_own_form(json_value, data, new_body, expected_json, expected_data):
    call = {**_aiohttp_call(), "json": json_value, "data": data}
    mutated = _changed(call, AIOHTTP, new_body)
    assert (mutated["json"], mutated["data"]) == (expected_json, expected_data)


@pytest.mark.parametrize(
    "headers",
    [
        {"Content-Length": "7", "Authorization": "Bearer live"},
        {"content-length": "7", "Authorization": "Bearer live"},
        multidict.CIMultiDict([("CONTENT-LENGTH", "7"), ("Authorization", "Bearer live")]),
        [("Content-Length", "7"), ("Authorization", "Bearer live")],
    ],
    ids=["dict", "lower-case", "multidict", "pairs"],
)
def test_aiohttp_rewrite_drops_the_callers_content_length_from_a_copy(headers):
    call = {**_aiohttp_call(), "data": b'{"a":1}', "headers": headers}
    before = list(headers.items()) if hasattr(headers, "items") else list(headers)
    mutated = _changed(call, AIOHTTP, {"a": 2, "more": "text"})
    assert list(multidict.CIMultiDict(mutated["headers"]).items()) == [("Authorization", "Bearer live")]
    assert (list(headers.items()) if hasattr(headers, "items") else list(headers)) == before


def test_aiohttp_headers_without_a_length_stay_the_callers_own():
    headers = {"Authorization": "Bearer live"}
    assert _changed({**_aiohttp_call(), "headers": headers}, AIOHTTP, "text")["headers"] is headers


def test_aiohttp_base64_body_round_trips_to_the_same_bytes():
    call = _aiohttp_call()
    prepared = raw_input_of(call, AIOHTTP)
    prepared["_body_is_json"] = True  # any change forces a rewrite; the bytes come from base64
    assert apply_prepared_raw_input(call, AIOHTTP, prepared)["data"] == b"\xff\x00"


@pytest.mark.parametrize("new_body, expected", [({"a": 2}, b'{"a": 2}'), ("text", b"text"), ("", None)])
def test_urllib3_bodies(new_body, expected):
    mutated = _changed(_urllib3_call(), URLLIB3, new_body)
    assert mutated["body"] == expected
    assert (mutated["url"], mutated["full_url"], mutated["pool_host"]) == ("/model/m/invoke", "https://b/model/m/invoke", "b")


@pytest.mark.parametrize("api_type, make, missing", [(HTTPX, _httpx_call, "url"), (URLLIB3, _urllib3_call, "pool_port")])
def test_prepared_input_without_a_required_member_fails(api_type, make, missing):
    call = make()
    prepared = raw_input_of(call, api_type)
    del prepared[missing]
    with pytest.raises(PreparedInputError, match=missing):
        apply_prepared_raw_input(call, api_type, prepared)


def test_api_types_without_a_rule_get_a_copy():
    call = {"tool_input": {"x": 1}}
    copied = apply_prepared_raw_input(call, "langchain_core.tools.BaseTool.run", {"tool_input": {"x": 2}})
    assert copied == call and copied is not call


def test_the_comparison_uses_the_arguments_as_they_are_now():
    from tarnel.runner.monkey_patching.api_parser import func_kwargs_to_json_str

    call = _httpx_call()
    func_kwargs_to_json_str(call, HTTPX)  # captured, then the request is replaced
    call["request"] = httpx.Request("POST", "https://api.example/v1/chat/completions", content=b'{"other": 1}')
    assert apply_prepared_raw_input(call, HTTPX, raw_input_of(call, HTTPX)) is call

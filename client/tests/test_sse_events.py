"""Recorded server-sent-event lists."""

import base64
import json
import pathlib

import pytest

from tarnel.common.sse_events import (
    extract_sse_display_content,
    merge_sse_events_with_content,
    parse_sse_events,
    serialize_sse_events,
)

TABLE = json.loads((pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "sse_lists.json").read_text(
    encoding="utf-8"))


def body_text(case):
    if "body" in case:
        return case["body"]
    return base64.b64decode(case["body_base64"]).decode("utf-8", "replace")


@pytest.mark.parametrize("case", TABLE["parse"], ids=[case["name"] for case in TABLE["parse"]])
def test_shared_parse_table(case):
    events = parse_sse_events(body_text(case))
    assert json.dumps(events) == case["events"]
    if events is not None:
        assert json.dumps(extract_sse_display_content(events)) == case["display"]
        assert serialize_sse_events(events) == case["serialized"].encode("utf-8")


def test_shared_serialize_and_merge_tables():
    for case in TABLE["serialize"]:
        assert serialize_sse_events(json.loads(case["events"])) == case["body"].encode("utf-8"), case["name"]
    for case in TABLE["merge"]:
        merged = merge_sse_events_with_content(json.loads(case["events"]), json.loads(case["content"]))
        assert json.dumps(merged) == case["merged"], case["name"]


def test_stream_rules():
    events = parse_sse_events('data: {"a":1}\n\ndata: {"b":2}\n\n')
    assert events == [{"data": {"a": 1}}, {"data": {"b": 2}}]
    assert extract_sse_display_content(events) == [{"a": 1}, {"b": 2}]
    assert extract_sse_display_content(parse_sse_events("data: x\ndata: y\n")) == "x\ny"
    assert parse_sse_events('{"a":1}\n{"b":2}\n') is None
    assert parse_sse_events(": only\n: comments\n") is None
    assert parse_sse_events('data: {"t": "a\u2028b"}\n') is None
    assert serialize_sse_events([{"data": "a\nb"}]) == b"data: a\r\ndata: b\r\n\r\n"


def test_merge_copies_and_keeps_the_input():
    events = [{"data": 1}, {"data": 2}, {"data": 3}]
    merged = merge_sse_events_with_content(events, ["a"])
    assert merged == [{"data": "a"}, {"data": 2}, {"data": 3}]
    assert events == [{"data": 1}, {"data": 2}, {"data": 3}]


def test_data_too_deep_for_the_json_module_stays_text():
    deep = "[" * 100000 + "]" * 100000
    assert parse_sse_events(f"data: {deep}\n\n") == [{"data": deep}]

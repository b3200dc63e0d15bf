"""Display views and payload envelopes of recorded calls."""

import json
import pathlib
import random
import sys

import pytest

from tarnel.common import dotted_keys, payload_view
from tarnel.common.dotted_keys import (
    flatten_complete_to_show,
    flatten_to_show,
    ordered_unflatten_list,
    unflatten_to_show,
)
from tarnel.common.key_exclusion import should_exclude_key
from tarnel.common.payload_view import (
    build_tarnel_trace_input_to_show,
    build_tarnel_trace_output_to_show,
    filter_dict,
    input_envelope_json,
)

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"
TABLE = json.loads((FIXTURES / "envelope_view.json").read_text(encoding="utf-8"))
sys.path.insert(0, str(FIXTURES))
import gen_envelope_view  # noqa: E402


@pytest.mark.parametrize("case", TABLE["cases"], ids=[case["name"] for case in TABLE["cases"]])
def test_shared_table(case):
    assert gen_envelope_view.run_case(case) == case["output"]


def test_shared_exclusion_keys():
    for item in TABLE["excluded_keys"]:
        assert should_exclude_key(item["key"]) is item["excluded"], item["key"]


def test_view_rules():
    assert filter_dict({}) == {}
    assert filter_dict({"a": {"b": []}, "c": 0}) == {"c": 0}
    assert filter_dict({"a.b": 1}) == filter_dict({"a": {"b": 1}}) == {"a.b": 1}
    assert unflatten_to_show(filter_dict({"a.b": 1})) == {"a": {"b": 1}}
    assert flatten_to_show({"m": [[{"x": {"y": 1}}]]}) == {"m": [[{"x": {"y": 1}}]]}
    assert ordered_unflatten_list({"0": "p", "1": "q"}) == ["p", "q"]
    assert ordered_unflatten_list({"1": "q"}) == {"1": "q"}
    assert ordered_unflatten_list({"0": "p", "00": "q"}) == {"0": "p", "00": "q"}
    assert flatten_complete_to_show(None) == {}
    assert flatten_complete_to_show("abc") == {"value": "abc"}


def test_rebuild_refuses_what_it_cannot_split():
    with pytest.raises(TypeError):
        ordered_unflatten_list([1])
    with pytest.raises(ValueError):
        ordered_unflatten_list({"a.b": 1}, "")


def test_lists_shrink_or_become_positions():
    hidden = {"cache_control": {"type": "ephemeral"}}
    assert filter_dict({"l": [{"x": 1}, {"y": 2}, hidden]}) == {"l": [{"x": 1}, {"y": 2}]}
    assert filter_dict({"l": [{"x": 1}, hidden, {"y": 2}]}) == {"l.0.x": 1, "l.2.y": 2}


def test_exclusions_by_view_kind():
    # A traced call hides a bare key at any depth; an ordinary view tests the
    # whole dotted path, and "tools." only matches from the top.
    traced = build_tarnel_trace_input_to_show({"tool_input": {"q": {"deep": {"cache_control": 1, "k": 2}}}})
    assert traced == {"q": {"deep.k": 2}}
    assert filter_dict({"tools": [{"name": "t"}], "x": {"tools": [{"name": "t"}]}}) == {"x.tools": [{"name": "t"}]}


def test_traced_error_output_shows_only_the_error():
    raw = {"status": "error", "error_type": "ValueError", "error_message": "boom", "tool_output": 1, "x": 2}
    assert build_tarnel_trace_output_to_show(raw) == {
        "status": "error", "error_type": "ValueError", "error_message": "boom"}


def test_capturing_colliding_keys_never_raises():
    envelope = json.loads(input_envelope_json({"body": {"a": 1, "a.b": 2}}, "httpx.Client.send"))
    assert envelope["to_show"] == {"body.a": 1, "body.a.b": 2}
    assert unflatten_to_show({"a.b": 2, "a": 1}) == {"a.b": 2, "a": 1}


def test_deepest_payload_the_json_module_reads_is_viewed():
    depth = 900
    text = '{"k": ' * depth + "1" + "}" * depth
    raw = json.loads(text)
    for api_type in ("httpx.Client.send", "tarnel.trace"):
        envelope = json.loads(input_envelope_json({"tool_input": raw, "body": raw}, api_type))
        assert envelope["to_show"]
    view = filter_dict(raw)
    [(key, leaf)] = view.items()
    assert key.count(".") == dotted_keys.MAX_VIEW_DEPTH - 1
    assert json.loads(leaf) == json.loads('{"k": ' * (depth - 512) + "1" + "}" * (depth - 512))


# The ordinary view prunes the tree in place when no key needs splitting; the
# step-by-step road through the flat form is the oracle.

PLAIN_KEYS = ["a", "b", "tools", "cache_control", "source", "data", ""]
KEYS = PLAIN_KEYS + ["0", "1", "00", "a.b", "b.0", "x.y.z"]
LEAVES = [0, 1, "", "s", None, False, [], {}, 2.5]


def random_value(rng, keys, depth):
    roll = rng.random()
    if depth > 4 or roll < 0.35:
        return rng.choice(LEAVES)
    if roll < 0.7:
        return {rng.choice(keys): random_value(rng, keys, depth + 1) for _ in range(rng.randint(0, 4))}
    return [random_value(rng, keys, depth + 1) for _ in range(rng.randint(0, 4))]


def literal_complete_form(value, prefix=None, out=None):
    out = {} if out is None else out
    members = value.items() if isinstance(value, dict) else enumerate(value)
    for key, member in members:
        path = str(key) if prefix is None else f"{prefix}.{key}"
        if isinstance(member, (dict, list)) and member:
            literal_complete_form(member, path, out)
        else:
            out[path] = member
    return out


def test_fast_view_equals_the_step_by_step_road():
    for raw in (gen_envelope_view.AT_THE_DEPTH_LIMIT, {"a": gen_envelope_view.nested(515, [{}, [], 1, {"b": 2}])}):
        assert json.dumps(filter_dict(raw)) == json.dumps(payload_view._filter_dict_by_keys(raw))
    rng = random.Random(7)
    for trial in range(4000):
        keys = PLAIN_KEYS if trial % 2 else KEYS
        raw = {rng.choice(keys): random_value(rng, keys, 1) for _ in range(rng.randint(0, 5))}
        expected = payload_view._filter_dict_by_keys(raw)
        assert json.dumps(filter_dict(raw)) == json.dumps(expected), raw
        assert flatten_complete_to_show(raw) == literal_complete_form(unflatten_to_show(raw)), raw


def test_dotted_keys_reaching_the_depth_cap_deep_in_a_body_still_give_a_view():
    # Each key segment counts as a level, so the walk stops with hundreds of
    # levels left to write, already deep in the stack.
    nested = [1]
    for _ in range(480):
        nested = [nested]
    body = {"model": "gpt-4o", "metadata": {".".join(["k"] * 600): nested}}
    envelope = json.loads(input_envelope_json({"body": body}, "httpx.Client.send"))
    [(key, leaf)] = [(key, value) for key, value in envelope["to_show"].items() if key.startswith("body.metadata")]
    rest = json.loads(leaf)
    while isinstance(rest, dict):  # the segments the walk did not take, then the value
        [rest] = rest.values()
    assert rest == nested


def test_deep_leaf_without_recursion_writes_what_json_dumps_writes():
    values = [{"a": [1, 2.5, None, True, "é\ud800"], 3: {}, None: [], 1.5: (), "": {"b": float("nan")}}, [], {}, "s", 7]
    for value in values:
        assert dotted_keys._dumps_without_recursion(value) == json.dumps(value)

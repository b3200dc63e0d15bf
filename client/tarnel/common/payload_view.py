"""Display views of recorded payloads and the payload envelope.

Every recorded call keeps its input and output as the envelope
{"raw": captured data, "to_show": display view}, written with ", " and ": "
separators and non-ASCII characters escaped (``json.dumps`` defaults).
"""

from __future__ import annotations

import json
from typing import Any

from tarnel.common.dotted_keys import (
    MAX_VIEW_DEPTH,
    deep_leaf,
    flatten_complete_to_show,
    flatten_to_show,
    is_empty_container,
    ordered_unflatten_list,
)
from tarnel.common.key_exclusion import should_exclude_key

TRACE_API_TYPE = "tarnel.trace"
CLAUDE_CODE_MESSAGES_API_TYPE = "claude_code.messages"
WEBSOCKET_TURN_API_TYPE = "websockets.ClientConnection.turn"


def filter_dict(raw: Any) -> Any:
    """The ordinary view: complete form, excluded keys and empty containers
    dropped, rebuilt, then in view form."""
    if isinstance(raw, dict):
        try:
            pruned = _prune_plain(raw, None, 0)
        except _NeedsKeySplitting:
            pass
        else:
            return flatten_to_show({} if pruned is _NOTHING else pruned)
    return _filter_dict_by_keys(raw)


def _filter_dict_by_keys(raw: Any) -> Any:
    """`filter_dict` step by step, through the complete flat form."""
    kept = {}
    for key, value in flatten_complete_to_show(raw).items():
        if not is_empty_container(value) and not should_exclude_key(key):
            kept[key] = value
    return flatten_to_show(ordered_unflatten_list(kept))


# The step-by-step road flattens every key and splits it again. When no key of
# the raw map holds a "." or consists of digits alone, nothing can be split
# differently and no map can turn into a list, so the same view comes from
# pruning the tree in place: a leaf goes when its dotted path is excluded or it
# is an empty container, a container goes when nothing is left in it, and a list
# that lost an element before its end becomes a map keyed by the positions left.


class _NeedsKeySplitting(Exception):
    pass


_NOTHING = object()
_CONTAINERS = (dict, list)

# One walker for maps and lists, testing each member inline: it runs on every
# recorded call, at one frame per level.


def _prune_plain(node: dict | list, prefix: str | None, level: int) -> Any:
    is_map = isinstance(node, dict)
    kept = {}
    child_level = level + 1
    for key, value in node.items() if is_map else enumerate(node):
        if not is_map:
            segment = str(key)
        elif "." in key or (key.isdigit() and key.isascii()):
            raise _NeedsKeySplitting
        else:
            segment = key
        path = segment if prefix is None else prefix + "." + segment
        if isinstance(value, _CONTAINERS):
            if not value:
                continue
            if child_level < MAX_VIEW_DEPTH:
                value = _prune_plain(value, path, child_level)
                if value is not _NOTHING:
                    kept[key] = value
                continue
            value = deep_leaf(value)
        if not should_exclude_key(path):
            kept[key] = value
    if not kept:
        return _NOTHING
    if is_map:
        return kept
    if next(reversed(kept)) == len(kept) - 1:
        return list(kept.values())
    return {str(index): member for index, member in kept.items()}


# Traced-call views ---------------------------------------------------------------


def _hidden(key: str, value: Any) -> bool:
    return is_empty_container(value) or should_exclude_key(key)


def _prune(value: Any, level: int) -> Any:
    """Drops, in maps at every depth, members with an excluded own key or an
    empty container value; lists keep every element."""
    if isinstance(value, dict):
        if level >= MAX_VIEW_DEPTH and value:
            return deep_leaf(value)
        pruned = {}
        for key, member in value.items():
            if not _hidden(key, member):
                pruned[key] = _prune(member, level + 1)
        return pruned
    if isinstance(value, list):
        if level >= MAX_VIEW_DEPTH and value:
            return deep_leaf(value)
        elements = []
        for element in value:
            elements.append(_prune(element, level + 1))
        return elements
    return value


def _trace_value_view(value: Any) -> Any:
    view = flatten_to_show(_prune(value, 0))
    if isinstance(view, dict):
        return {key: member for key, member in view.items() if not _hidden(key, member)}
    return view


def build_tarnel_trace_input_to_show(raw: Any) -> dict[str, Any]:
    tool_input = raw.get("tool_input") if isinstance(raw, dict) else None
    if not isinstance(tool_input, dict):
        return {"tool_input": _trace_value_view(tool_input)}
    view = {}
    for key, value in tool_input.items():
        key = str(key)
        if not _hidden(key, value):
            view[key] = _trace_value_view(value)
    return view


def build_tarnel_trace_output_to_show(raw: Any) -> dict[str, Any]:
    raw = raw if isinstance(raw, dict) else {}
    if raw.get("status") == "error":
        return {key: raw[key] for key in ("status", "error_type", "error_message") if key in raw}
    view = _trace_value_view(raw.get("tool_output"))
    return view if isinstance(view, dict) else {"tool_output": view}


# Views by api type -------------------------------------------------------------------


def build_input_to_show(raw: Any, api_type: str) -> Any:
    if api_type == TRACE_API_TYPE:
        return build_tarnel_trace_input_to_show(raw)
    return filter_dict(raw)


def build_output_to_show(raw: Any, api_type: str) -> Any:
    if api_type == TRACE_API_TYPE:
        return build_tarnel_trace_output_to_show(raw)
    if isinstance(raw, dict):
        if api_type == CLAUDE_CODE_MESSAGES_API_TYPE:
            raw = {key: value for key, value in raw.items() if not key.startswith("_")}
        elif api_type == WEBSOCKET_TURN_API_TYPE:
            raw = {key: value for key, value in raw.items() if key != "model"}
    return filter_dict(raw)


# Envelope ------------------------------------------------------------------------------


def envelope_json(raw: Any, to_show: Any) -> str:
    return json.dumps({"raw": raw, "to_show": to_show})


def input_envelope_json(raw: Any, api_type: str) -> str:
    return envelope_json(raw, build_input_to_show(raw, api_type))


def output_envelope_json(raw: Any, api_type: str) -> str:
    return envelope_json(raw, build_output_to_show(raw, api_type))

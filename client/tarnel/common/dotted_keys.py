"""Flattening nested JSON into dotted keys and back, for display views.

Two flat forms exist. The view form (`flatten_to_show`) joins only maps nested
in maps; a list stays one value whose map elements are in view form themselves.
The complete form (`flatten_complete_to_show`) also descends lists, an element's
position being its key segment.

Recorded payloads come from the agent, so nothing here may fail on them:

* Depth. A non-empty map or list nested `MAX_VIEW_DEPTH` levels below the
  value being processed is not walked; it is kept as its JSON text
  (``json.dumps``). A key splits into at most `MAX_VIEW_DEPTH` segments; the
  last keeps the rest.
* Colliding keys. Splitting can make two keys claim one place ({"a": 1,
  "a.b": 2}). A key without a separator always keeps its own member; among
  dotted keys the first path wins; a dotted key that cannot be placed keeps its
  literal key in the top-level map, at its turn. Nothing is dropped and nothing
  raises.

The recursive helpers use one Python frame per nesting level and no
comprehensions (a frame each in Python 3.11), so that whatever ``json.loads``
could build, these functions can walk under the same recursion limit.
"""

from __future__ import annotations

import json
from typing import Any

MAX_VIEW_DEPTH = 512
SEPARATOR = "."
_MISSING = object()


def is_empty_container(value: Any) -> bool:
    return isinstance(value, (dict, list)) and not value


def deep_leaf(value: Any) -> str:
    """A subtree too deep to walk, kept as its JSON text."""
    try:
        return json.dumps(value)
    except RecursionError:
        # The walk counts key segments as levels, so it can stop here with the
        # value still hundreds of levels deep and the stack already deep: the
        # rest is written without recursion.
        return _dumps_without_recursion(value)


class _Text(str):
    """Text already written, among the values still to write."""


def _key_text(key: Any) -> str:
    # The key as json.dumps writes it, str() of numbers and the constants included.
    return json.dumps({key: None})[1:-len(": null}")]


def _dumps_without_recursion(value: Any) -> str:
    """``json.dumps(value)`` with default settings, written with a stack of its own."""
    parts: list[str] = []
    pending: list[Any] = [value]
    while pending:
        item = pending.pop()
        if type(item) is _Text:
            parts.append(item)
        elif isinstance(item, dict):
            if not item:
                parts.append("{}")
                continue
            parts.append("{")
            members: list[Any] = []
            for key, member in item.items():
                members.append(_Text((", " if members else "") + _key_text(key) + ": "))
                members.append(member)
            members.append(_Text("}"))
            pending.extend(reversed(members))
        elif isinstance(item, (list, tuple)):
            if not item:
                parts.append("[]")
                continue
            parts.append("[")
            elements: list[Any] = []
            for element in item:
                if elements:
                    elements.append(_Text(", "))
                elements.append(element)
            elements.append(_Text("]"))
            pending.extend(reversed(elements))
        else:
            parts.append(json.dumps(item))
    return "".join(parts)


# View form ------------------------------------------------------------------


def flatten_to_show(value: Any) -> Any:
    """A map in view form; any other value unchanged."""
    if not isinstance(value, dict):
        return value
    out: dict[str, Any] = {}
    _flatten_view_into(value, None, 0, out)
    return out


def _flatten_view_into(node: dict, prefix: str | None, level: int, out: dict) -> None:
    child_level = level + 1
    for key, value in node.items():
        path = key if prefix is None else prefix + SEPARATOR + key
        if isinstance(value, dict):
            if not value:
                continue
            if child_level >= MAX_VIEW_DEPTH:
                out[path] = deep_leaf(value)
            else:
                _flatten_view_into(value, path, child_level, out)
        elif isinstance(value, list):
            out[path] = _flatten_view_list(value, child_level)
        else:
            out[path] = value


def _flatten_view_list(items: list, level: int) -> Any:
    if level >= MAX_VIEW_DEPTH and items:
        return deep_leaf(items)
    element_level = level + 1
    result = []
    for item in items:
        if not isinstance(item, dict):
            result.append(item)  # a list inside a list stays as it is
        elif element_level >= MAX_VIEW_DEPTH and item:
            result.append(deep_leaf(item))
        else:
            flat: dict[str, Any] = {}
            _flatten_view_into(item, None, element_level, flat)
            result.append(flat)
    return result


# Splitting keys into nested maps ---------------------------------------------


def _build_nested(flat: dict, separator: str, descend_into_values: bool) -> tuple[dict, dict[str, dict]]:
    """Splits every key of `flat` and nests its value (see the module notes on
    collisions). With `descend_into_values`, a path may run into a map value of
    the input, which is then copied, never changed. Gives the top-level map and
    every map made below it, by joined path."""
    plain_positions = {}
    for position, key in enumerate(flat):
        if separator not in key:
            plain_positions[key] = position
    root: dict = {}
    builder = _PathBuilder(root, separator, descend_into_values)
    # With a one-character separator the last cut is where splitting cuts.
    single_character = len(separator) == 1
    for position, (key, value) in enumerate(flat.items()):
        prefix, found, last = key.rpartition(separator)
        if not found:
            root[key] = value
            continue
        parent = builder.parents.get(prefix) if single_character else None
        if parent is None:
            segments = key.split(separator, MAX_VIEW_DEPTH - 1)
            if plain_positions.get(segments[0], -1) > position:
                parent = None
            else:
                parent = builder.walk(segments)
            last = segments[-1]
        if parent is None or last in parent:
            root[key] = value
        else:
            parent[last] = value
    return root, builder.parents


class _PathBuilder:
    """Walks and makes the maps along key paths, remembering each map made (or
    copied) by its joined path, so that sibling keys need no walk of their own."""

    def __init__(self, root: dict, separator: str, descend_into_values: bool):
        self.root = root
        self.separator = separator
        self.descend_into_values = descend_into_values
        self.parents: dict[str, dict] = {}

    def walk(self, segments: list[str]) -> dict | None:
        """The map that holds the last segment, or None when the path runs
        into a value."""
        node = self.root
        path = None
        for segment in segments[:-1]:
            path = segment if path is None else path + self.separator + segment
            child = self.parents.get(path)
            if child is None:
                existing = node.get(segment, _MISSING)
                if existing is _MISSING:
                    child = {}
                elif self.descend_into_values and isinstance(existing, dict):
                    child = dict(existing)
                else:
                    return None
                node[segment] = child
                self.parents[path] = child
            node = child
        return node


# Nested form -------------------------------------------------------------------


def unflatten_to_show(value: Any) -> Any:
    """A view-form map turned back into nested form; any other value unchanged."""
    if not isinstance(value, dict):
        return value
    return _unflatten_map(value, 0)


def _unflatten_map(node: dict, level: int) -> Any:
    if level >= MAX_VIEW_DEPTH and node:
        return deep_leaf(node)
    if any(SEPARATOR in key for key in node):
        result = _build_nested(node, SEPARATOR, True)[0]
    else:
        result = dict(node)
    child_level = level + 1
    for key, value in result.items():
        if isinstance(value, dict):
            result[key] = _unflatten_map(value, child_level)
        elif isinstance(value, list):
            result[key] = _unflatten_list(value, child_level)
    return result


def _unflatten_list(items: list, level: int) -> Any:
    if level >= MAX_VIEW_DEPTH and items:
        return deep_leaf(items)
    element_level = level + 1
    result = []
    for item in items:
        result.append(_unflatten_map(item, element_level) if isinstance(item, dict) else item)
    return result


# Ordered rebuild -------------------------------------------------------------------


def ordered_unflatten_list(flat: dict, separator: str = SEPARATOR) -> Any:
    """Nests a map of dotted keys; every dense numeric map becomes a list.

    Values are leaves: a key whose path runs into a value collides."""
    if not isinstance(flat, dict):
        raise TypeError("ordered_unflatten_list takes a map of dotted keys")
    if not separator:
        raise ValueError("The key separator must not be empty")
    if not flat:
        return {}
    root, made = _build_nested(flat, separator, False)
    return _lists_from_dense_maps(root, {id(node) for node in made.values()})


def _lists_from_dense_maps(node: dict, made: set[int]) -> Any:
    for key, value in node.items():
        if id(value) in made:
            node[key] = _lists_from_dense_maps(value, made)
    order = _dense_order(node)
    if order is None:
        return node
    result = []
    for key in order:
        result.append(node[key])
    return result


def _dense_order(node: dict) -> list[str] | None:
    """The keys by numeric value when they are exactly 0 .. n-1 in decimal."""
    count = len(node)
    if count == 0:
        return None
    order: list[Any] = [None] * count
    for key in node:
        if not (key.isascii() and key.isdigit()):
            return None
        digits = key.lstrip("0") or "0"
        if len(digits) > 18:
            return None
        index = int(digits)
        if index >= count or order[index] is not None:
            return None
        order[index] = key
    return order


# Complete form ---------------------------------------------------------------------


def flatten_complete_to_show(view: Any) -> dict[str, Any]:
    """A stored view in complete form: null gives {}, a map is unflattened
    first, a scalar gives {"value": it}."""
    if view is None:
        return {}
    if not isinstance(view, (dict, list)):
        return {"value": view}
    out: dict[str, Any] = {}
    _flatten_complete_into(view, None, 0, out, isinstance(view, dict))
    return out


def _flatten_complete_into(node: dict | list, prefix: str | None, level: int, out: dict, split: bool) -> None:
    """Walks `unflatten_to_show` of the input without building it. For a map,
    `split` says whether the unflattening splits its keys; for a list, whether
    it does so in the list's map elements. It does in every map but those inside
    a list inside a list, and in none when the top-level value is a list."""
    is_map = isinstance(node, dict)
    if is_map:
        if split and any(SEPARATOR in key for key in node):
            node = _build_nested(node, SEPARATOR, True)[0]
        members = node.items()
    else:
        members = enumerate(node)
    child_level = level + 1
    for key, value in members:
        segment = key if is_map else str(key)
        path = segment if prefix is None else prefix + SEPARATOR + segment
        if not value or not isinstance(value, (dict, list)):
            out[path] = value
        elif child_level >= MAX_VIEW_DEPTH:
            out[path] = deep_leaf(value)
        else:
            child_split = split if is_map else split and isinstance(value, dict)
            _flatten_complete_into(value, path, child_level, out, child_split)

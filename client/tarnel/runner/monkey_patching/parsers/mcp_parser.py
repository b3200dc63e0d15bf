"""Raw input and output of MCP tool calls: the models as the MCP library serialises
them (wire names, JSON form, null members left out)."""

from __future__ import annotations

import json
import sys
from typing import Any


def _wire_form(model: Any) -> Any:
    return model.model_dump(by_alias=True, mode="json", exclude_none=True)


def mcp_request_raw(request: Any) -> Any:
    return _wire_form(request)


def func_kwargs_to_json_str_mcp(input_dict: dict[str, Any]) -> str:
    return json.dumps(mcp_request_raw(input_dict["request"]))


def mcp_type_name(cls: type) -> str | None:
    """The one name under which the MCP types module defines ``cls``; none when it has
    no such name or more than one (an alias)."""
    types_module = sys.modules.get("mcp.types")
    if types_module is None:
        return None
    names = [name for name, value in vars(types_module).items() if value is cls]
    return names[0] if len(names) == 1 else None


def mcp_response_raw(result: Any) -> Any:
    raw = _wire_form(result)
    type_name = mcp_type_name(type(result))
    if type_name is not None and isinstance(raw, dict):
        raw["_type"] = type_name
    return raw


def api_obj_to_json_str_mcp(result: Any) -> str:
    return json.dumps(mcp_response_raw(result))

"""Where the runner meets the call interception package (`tarnel.runner.monkey_patching`):
installing the patches, the captured request and response parsers, and request
mutation.

The runner must work, and record nothing, where that package is not present; so
its modules are looked up when first needed. A module that is present but fails to
import raises as usual: only the absence of the module itself counts as "not
available".
"""
from __future__ import annotations

import importlib
from types import ModuleType
from typing import Any, Mapping, Optional

from tarnel.common.log import logger

PATCHING_MODULE = "tarnel.runner.monkey_patching.patching"
PARSER_MODULE = "tarnel.runner.monkey_patching.api_parser"
MUTATION_MODULE = "tarnel.runner.monkey_patching.request_mutation"

NOT_AVAILABLE_MESSAGE = "Tarnel call interception is not available in this installation ({module} is missing)."


# Modules found once: every recorded call looks up the parser module twice, and
# the import machinery's own lookup costs more than the rest of that step.
_found: dict[str, ModuleType] = {}


def _optional_module(name: str) -> Optional[ModuleType]:
    module = _found.get(name)
    if module is not None:
        return module
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as exc:
        # Only the missing module itself (or its package) means "absent"; a
        # missing dependency inside a present module is a real failure.
        if exc.name and (name == exc.name or name.startswith(exc.name + ".")):
            return None
        raise
    _found[name] = module
    return module


def _required_module(name: str) -> ModuleType:
    module = _optional_module(name)
    if module is None:
        raise RuntimeError(NOT_AVAILABLE_MESSAGE.format(module=name))
    return module


def apply_all_monkey_patches() -> bool:
    """Installs the call interception; False (and nothing done) when it is not available."""
    module = _optional_module(PATCHING_MODULE)
    if module is None:
        logger.debug(NOT_AVAILABLE_MESSAGE.format(module=PATCHING_MODULE))
        return False
    module.apply_all_monkey_patches()
    return True


def func_kwargs_to_json_str(input_dict: Mapping[str, Any], api_type: str) -> str:
    return _required_module(PARSER_MODULE).func_kwargs_to_json_str(input_dict, api_type)


def api_obj_to_json_str(output: Any, api_type: str) -> str:
    return _required_module(PARSER_MODULE).api_obj_to_json_str(output, api_type)


def apply_prepared_raw_input(input_dict: dict, api_type: str, prepared_raw_input: Any) -> dict:
    return _required_module(MUTATION_MODULE).apply_prepared_raw_input(input_dict, api_type, prepared_raw_input)

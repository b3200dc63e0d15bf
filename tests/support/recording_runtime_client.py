"""A runtime client that records in memory instead of talking to the run server.

It builds the same envelopes and applies request mutation as the real runtime client
does, so tests of the call interception see what the server would receive. Give it
`rewrite`, a function from the captured raw input to the prepared raw input (or
None), to act as a server that changes the request.
"""

from __future__ import annotations

import itertools
import json
import threading
from dataclasses import dataclass, field
from typing import Any, Callable

from tarnel.runner.monkey_patching.api_parser import api_obj_to_json_str, func_kwargs_to_json_str
from tarnel.runner.monkey_patching.request_mutation import apply_prepared_raw_input
from tarnel.runner.runtime_client import PreparedCall


@dataclass
class RecordedCall:
    api_type: str
    input: dict[str, Any]
    prepare_runtime_priors: bool
    output: dict[str, Any] | None = None
    error: dict[str, Any] | None = None
    finalizations: int = 0


@dataclass
class RecordingRuntimeClient:
    rewrite: Callable[[dict[str, Any]], Any] | None = None
    calls: list[RecordedCall] = field(default_factory=list)
    _ids: Any = field(default_factory=itertools.count)
    _lock: Any = field(default_factory=threading.Lock)

    def prepare_call(self, input_dict: dict[str, Any], api_type: str, prepare_runtime_priors: bool = False) -> PreparedCall:
        input_json = func_kwargs_to_json_str(input_dict, api_type)
        envelope = json.loads(input_json)
        prepared_raw = self.rewrite(envelope["raw"]) if self.rewrite else None
        call_input = apply_prepared_raw_input(dict(input_dict), api_type, prepared_raw)
        with self._lock:
            node_uuid = f"node-{next(self._ids)}"
            self.calls.append(RecordedCall(api_type, envelope, prepare_runtime_priors))
        return PreparedCall(input_dict=call_input, node_uuid=node_uuid, input_json=input_json, run_id="run-test")

    def _call(self, prepared: PreparedCall) -> RecordedCall:
        return self.calls[int(prepared.node_uuid.split("-")[1])]

    def record_output(self, prepared: PreparedCall, output: Any, api_type: str) -> None:
        call = self._call(prepared)
        call.output = json.loads(api_obj_to_json_str(output, api_type))
        call.finalizations += 1

    def record_exception(self, prepared: PreparedCall, exc: BaseException, api_type: str) -> None:
        call = self._call(prepared)
        call.error = {"type": type(exc).__name__, "message": str(exc) or type(exc).__name__}
        call.finalizations += 1

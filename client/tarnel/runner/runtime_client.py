"""The recording client's gateway to the state the server owns.

`runtime_client` is the one instance of an agent process. It keeps no state: every
operation is one request through the runner HTTP helpers (process-wide server URL,
agent and bearer tokens, one connection per thread), so it may be called from any
thread or task at once. Failures reach the caller, except in `get_project`.

Every intercepted call goes through prepare -> real call -> record:

    prepared = runtime_client.prepare_call(input_dict, api_type)
    try:
        result = library_method(**prepared.input_dict)
    except Exception as exc:
        runtime_client.record_exception(prepared, exc, api_type)
        raise
    runtime_client.record_output(prepared, result, api_type)
"""
from __future__ import annotations

import json
import sys
import time
from dataclasses import dataclass
from typing import Any, Mapping, Optional
from urllib.parse import quote

from tarnel.runner import interception_seam
from tarnel.common.http_helpers import http_get, http_post
from tarnel.common.log import logger
from tarnel.runner.context import get_run_id, is_prior_injection_disabled, run_has_ended, subrun_block_of
from tarnel.runner.user_stack import user_stack_text

PREPARE_ENDPOINT = "/internal/runner/llm/prepare"
FINALIZE_ENDPOINT = "/internal/runner/llm/finalize"
EMPTY_PROMPT_SUFFIX_JSON = "[]"


@dataclass
class PreparedCall:
    """One intercepted call from prepare to finalize; owned by that call alone."""

    input_dict: dict
    node_uuid: str
    input_json: str
    run_id: Optional[str]
    stack_trace: Optional[str] = None
    node_kind: Optional[str] = None
    prompt_suffix_json: str = EMPTY_PROMPT_SUFFIX_JSON
    started_at: Optional[float] = None
    latency_seconds: Optional[float] = None
    # The launch block of the call's run when that run is a sub-run (see context).
    subrun_block: Optional[Any] = None


def _path_segment(value: str) -> str:
    return quote(str(value), safe="")


def exception_error_json(exc: BaseException, api_type: str) -> str:
    """The node error object of a call that raised, as sorted JSON text."""
    type_name = type(exc).__name__
    return json.dumps(
        {
            "kind": "exception",
            "source": api_type,
            "message": str(exc) or type_name,
            "type": type_name,
            "details": {},
        },
        sort_keys=True,
    )


def _latency(prepared: PreparedCall) -> Optional[float]:
    if prepared.started_at is None:
        return None
    return max(0.0, time.perf_counter() - prepared.started_at)


class RuntimeClient:
    def resolve_project_location(self, location: str) -> Any:
        return http_post("/ui/projects/resolve-location", {"location": location})

    def get_project(self, project_id: str) -> Optional[dict]:
        """The stored project, or None on any failure (unknown project, server unreachable)."""
        try:
            answer = http_get(f"/ui/projects/{_path_segment(project_id)}")
        except Exception:  # callers fall back to other name sources
            return None
        if not isinstance(answer, dict):
            return None
        project = answer.get("project")
        if project:
            return project
        if "project_id" in answer:
            return answer
        return None

    def get_run_scope(self, run_id: str) -> Optional[dict]:
        answer = http_post("/internal/runner/run-scope", {"run_id": run_id})
        return answer.get("run") if isinstance(answer, dict) else None

    def request_annotation_evaluation(self, run_id: str) -> None:
        http_post("/internal/runner/annotation/evaluate", {"run_id": run_id})

    def annotate(self, run_id: str, label: Any, groundtruth: Any = None, wait: bool = True) -> Any:
        endpoint = f"/ui/run/{_path_segment(run_id)}/annotation"
        if wait:
            endpoint += "?wait=true"
        return http_post(endpoint, {"label": label, "groundtruth": groundtruth, "annotated": True})

    def register_claude_proxy_client(
        self, run_id: str, client_id: str, upstream_base_url: str, stack_trace: Optional[str] = None
    ) -> None:
        http_post(
            "/internal/runner/claude-proxy/register-client",
            {
                "run_id": run_id,
                "client_id": client_id,
                "upstream_base_url": upstream_base_url,
                "stack_trace": stack_trace,
            },
        )

    def prepare_call(
        self, input_dict: Mapping[str, Any], api_type: str, prepare_runtime_priors: bool = False
    ) -> PreparedCall:
        """Registers the call's input with the server; the caller must then use
        the returned `input_dict`, which carries the server's rewrite if any.
        The caller's mapping is never changed."""
        stack_trace = capture_stack_trace()
        run_id = get_run_id()
        own_input_json = interception_seam.func_kwargs_to_json_str(input_dict, api_type)
        answer = http_post(
            PREPARE_ENDPOINT,
            {
                "run_id": run_id,
                "input_json": own_input_json,
                "api_type": api_type,
                "stack_trace": stack_trace,
                "prepare_runtime_priors": bool(prepare_runtime_priors) and not is_prior_injection_disabled(),
            },
        )
        node_uuid = answer.get("node_uuid") if isinstance(answer, dict) else None
        if not node_uuid:
            raise RuntimeError(f"Prepare answer carries no node_uuid for api type {api_type}")
        prepared_raw_input = answer.get("prepared_raw_input")
        if prepared_raw_input is None:
            call_input = input_dict if isinstance(input_dict, dict) else dict(input_dict)
        else:
            call_input = interception_seam.apply_prepared_raw_input(input_dict, api_type, prepared_raw_input)
        return PreparedCall(
            input_dict=call_input,
            node_uuid=node_uuid,
            input_json=answer.get("prepared_input_json") or own_input_json,
            run_id=run_id,
            stack_trace=stack_trace,
            node_kind=answer.get("node_kind"),
            prompt_suffix_json=answer.get("prompt_suffix_json") or EMPTY_PROMPT_SUFFIX_JSON,
            # Taken after the prepare round trip and the rewrite: latency covers the real call only.
            started_at=time.perf_counter(),
            subrun_block=subrun_block_of(run_id),
        )

    def record_output(self, prepared: PreparedCall, output: Any, api_type: str) -> None:
        self._finalize(prepared, api_type, {
            "output_json": interception_seam.api_obj_to_json_str(output, api_type),
        })

    def record_exception(self, prepared: PreparedCall, exc: BaseException, api_type: str) -> None:
        self._finalize(prepared, api_type, {
            "status": "error",
            "error_json": exception_error_json(exc, api_type),
            "clear_output": True,
        })

    @staticmethod
    def _finalize(prepared: PreparedCall, api_type: str, outcome: dict) -> None:
        latency = _latency(prepared)
        if run_has_ended(prepared.subrun_block):
            # The call outlived its run (a thread still in a call when the script
            # returned or its sub-run's block ended, a Ctrl-C): there is nothing left
            # to record it into, and the agent's call has its answer, which a refusal
            # must not replace.
            logger.info("Call %s ended after its run; not recorded", prepared.node_uuid)
            return
        http_post(FINALIZE_ENDPOINT, {
            "run_id": prepared.run_id,
            "node_uuid": prepared.node_uuid,
            "api_type": api_type,
            "input_json": prepared.input_json,
            **outcome,
            "latency_seconds": latency,
            "stack_trace": prepared.stack_trace,
            "node_kind": prepared.node_kind,
            "prompt_suffix_json": prepared.prompt_suffix_json,
        })
        prepared.latency_seconds = latency


runtime_client = RuntimeClient()


def capture_stack_trace() -> str:
    """The current call stack as text, reduced to the user's own frames."""
    return user_stack_text(sys._getframe())

"""Runtime client: what prepare and finalize send and keep."""
import contextvars
import json

import pytest

from tarnel.runner import context, interception_seam, runtime_client as rc
from tarnel.runner.runtime_client import PreparedCall, runtime_client


class Server:
    """Answers the runtime client's posts from a script and keeps what was sent."""

    def __init__(self, prepare_answer):
        self.prepare_answer = prepare_answer
        self.sent = []
        self.fail_finalize = False

    def post(self, endpoint, data, timeout=None):
        self.sent.append((endpoint, data))
        if endpoint == rc.FINALIZE_ENDPOINT:
            if self.fail_finalize:
                raise RuntimeError("Client error '404 Not Found' | detail=Active LLM call not found")
            return {"ok": True, "status": "success"}
        return self.prepare_answer


@pytest.fixture
def server(monkeypatch):
    fake = Server({"ok": True, "node_uuid": "n-1", "node_kind": "llm", "prepared_input_json": "",
                   "prompt_suffix_json": None, "prepared_raw_input": None})
    monkeypatch.setattr(rc, "http_post", fake.post)
    monkeypatch.setattr(interception_seam, "func_kwargs_to_json_str",
                        lambda kwargs, api_type: json.dumps({"raw": kwargs, "to_show": kwargs}))
    monkeypatch.setattr(interception_seam, "api_obj_to_json_str",
                        lambda obj, api_type: json.dumps({"raw": obj, "to_show": obj}))

    def mutate(input_dict, api_type, raw):
        mutated = dict(input_dict)
        mutated["body"] = raw["body"]
        return mutated

    monkeypatch.setattr(interception_seam, "apply_prepared_raw_input", mutate)
    return fake


def in_run(function):
    def body():
        with context.bind_run_id("run-1"):
            return function()

    return contextvars.Context().run(body)


def test_prepare_falls_back_to_own_envelope_and_finalize_echoes_the_prepared_call(server):
    arguments = {"body": "hello"}
    prepared = in_run(lambda: runtime_client.prepare_call(arguments, "httpx.Client.send", True))
    assert prepared.input_dict is arguments
    assert (prepared.node_uuid, prepared.node_kind, prepared.run_id) == ("n-1", "llm", "run-1")
    assert prepared.input_json == json.dumps({"raw": arguments, "to_show": arguments})
    assert prepared.prompt_suffix_json == "[]" and prepared.latency_seconds is None
    endpoint, body = server.sent[0]
    assert endpoint == rc.PREPARE_ENDPOINT
    assert body["run_id"] == "run-1" and body["prepare_runtime_priors"] is True
    assert body["input_json"] == prepared.input_json

    # Finalized from another context: the prepared call's run id still counts.
    runtime_client.record_output(prepared, {"answer": 42}, "httpx.Client.send")
    _, finalize = server.sent[1]
    assert finalize["run_id"] == "run-1" and finalize["input_json"] == prepared.input_json
    assert finalize["output_json"] == json.dumps({"raw": {"answer": 42}, "to_show": {"answer": 42}})
    assert finalize["prompt_suffix_json"] == "[]" and finalize["node_kind"] == "llm"
    assert prepared.latency_seconds == finalize["latency_seconds"] >= 0


def test_prepared_raw_input_rewrites_a_copy_and_priors_respect_the_switch(server):
    server.prepare_answer = {"node_uuid": "n-2", "prepared_input_json": '{"raw": "server"}',
                             "prompt_suffix_json": '["x"]', "prepared_raw_input": {"body": "with priors"}}
    arguments = {"body": "hello"}

    def prepare_without_priors():
        with context.disable_prior_injection():
            return runtime_client.prepare_call(arguments, "httpx.Client.send", prepare_runtime_priors=True)

    prepared = in_run(prepare_without_priors)
    assert prepared.input_dict == {"body": "with priors"} and arguments == {"body": "hello"}
    assert prepared.input_json == '{"raw": "server"}' and prepared.prompt_suffix_json == '["x"]'
    assert server.sent[0][1]["prepare_runtime_priors"] is False


def test_prepare_answer_without_node_uuid_fails(server):
    server.prepare_answer = {"ok": True}
    with pytest.raises(RuntimeError, match="node_uuid"):
        in_run(lambda: runtime_client.prepare_call({}, "httpx.Client.send"))


def test_record_exception_sends_the_sorted_error_object(server):
    prepared = PreparedCall({}, "n-1", "{}", "run-1", started_at=None)
    runtime_client.record_exception(prepared, TimeoutError(), "requests.Session.send")
    _, body = server.sent[0]
    assert body["status"] == "error" and body["clear_output"] is True and "output_json" not in body
    assert body["latency_seconds"] is None
    assert body["error_json"] == (
        '{"details": {}, "kind": "exception", "message": "TimeoutError", '
        '"source": "requests.Session.send", "type": "TimeoutError"}'
    )
    assert json.loads(rc.exception_error_json(ValueError("caf\u00e9"), "t"))["message"] == "caf\u00e9"
    assert "\\u00e9" in rc.exception_error_json(ValueError("caf\u00e9"), "t")


def test_failed_finalize_leaves_latency_unset_and_raises(server):
    server.fail_finalize = True
    prepared = PreparedCall({}, "n-1", "{}", "run-1", started_at=0.0)
    with pytest.raises(RuntimeError, match="Active LLM call not found"):
        runtime_client.record_output(prepared, {}, "httpx.Client.send")
    assert prepared.latency_seconds is None


def test_get_project_never_fails(monkeypatch):
    answers = iter([{"project": {"project_id": "p", "name": "A"}}, {"project_id": "p", "name": "B"}, {"x": 1}])

    def fake_get(endpoint, timeout=None):
        if endpoint != "/ui/projects/a%2Fb":
            raise ConnectionRefusedError("down")
        return next(answers)

    monkeypatch.setattr(rc, "http_get", fake_get)
    assert runtime_client.get_project("a/b")["name"] == "A"
    assert runtime_client.get_project("a/b")["name"] == "B"
    assert runtime_client.get_project("a/b") is None
    monkeypatch.setattr(rc, "http_get", lambda endpoint, timeout=None: (_ for _ in ()).throw(OSError("down")))
    assert runtime_client.get_project("p") is None

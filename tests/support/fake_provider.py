"""A scriptable fake LLM provider: a real HTTP server on the loopback address.

It answers the OpenAI chat-completions and responses routes and the Anthropic
messages route, as JSON or as a server-sent-event stream (when the request body asks
for "stream": true), and keeps every request it received, bytes exact.

Knobs, set on `FakeProvider.script` (they hold until changed):
- `reply`: the assistant text; streamed word by word;
- `status`: an HTTP status other than 200 answers an error object;
- `truncate_after`: drop the connection after this many stream events (the body's
  chunked framing is left unfinished, so clients see an incomplete body);
- `delay`: seconds to wait before each stream event;
- `gzip`: compress JSON bodies;
- `gzip_corrupt`: with `gzip`, end the compressed body with a wrong checksum.

An agent in another process changes them with a POST to "/script" whose JSON body
names the knobs to set.

    with FakeProvider() as provider:
        client = openai.OpenAI(base_url=provider.url + "/v1", api_key="k")
        ...
        provider.requests[-1].json()
"""

from __future__ import annotations

import gzip as gzip_module
import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


@dataclass
class Script:
    reply: str = "Hello from the fake provider."
    status: int = 200
    truncate_after: int | None = None
    delay: float = 0.0
    gzip: bool = False
    gzip_corrupt: bool = False


@dataclass
class ReceivedRequest:
    method: str
    path: str
    headers: list[tuple[str, str]]  # as sent: order and letter case kept
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclass
class _Answer:
    content_type: str
    body: bytes | None = None
    events: list[bytes] = field(default_factory=list)


def _words(text: str) -> list[str]:
    words = text.split(" ")
    return [word if index == len(words) - 1 else word + " " for index, word in enumerate(words)]


def _sse(data: Any, event: str | None = None) -> bytes:
    lines = f"event: {event}\n" if event else ""
    text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"))
    return (lines + f"data: {text}\n\n").encode("utf-8")


# Provider shapes ---------------------------------------------------------------------


def chat_completion(model: str, text: str) -> dict[str, Any]:
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": 1700000000,
        "model": model,
        "choices": [
            {"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop", "logprobs": None}
        ],
        "usage": {"prompt_tokens": 5, "completion_tokens": len(_words(text)), "total_tokens": 5 + len(_words(text))},
    }


def chat_completion_events(model: str, text: str) -> list[bytes]:
    def chunk(delta: dict[str, Any], finish: str | None) -> bytes:
        return _sse(
            {
                "id": "chatcmpl-fake",
                "object": "chat.completion.chunk",
                "created": 1700000000,
                "model": model,
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish, "logprobs": None}],
            }
        )

    events = [chunk({"role": "assistant", "content": ""}, None)]
    events += [chunk({"content": word}, None) for word in _words(text)]
    events.append(chunk({}, "stop"))
    events.append(_sse("[DONE]"))
    return events


def response_object(model: str, text: str, status: str = "completed") -> dict[str, Any]:
    return {
        "id": "resp_fake",
        "object": "response",
        "created_at": 1700000000,
        "status": status,
        "model": model,
        "output": [
            {
                "type": "message",
                "id": "msg_fake",
                "status": "completed",
                "role": "assistant",
                "content": [{"type": "output_text", "text": text, "annotations": []}],
            }
        ]
        if status == "completed"
        else [],
        "parallel_tool_calls": True,
        "tool_choice": "auto",
        "tools": [],
        "usage": {
            "input_tokens": 5,
            "output_tokens": len(_words(text)),
            "total_tokens": 5 + len(_words(text)),
            "input_tokens_details": {"cached_tokens": 0},
            "output_tokens_details": {"reasoning_tokens": 0},
        },
    }


def response_events(model: str, text: str) -> list[bytes]:
    events = [_sse({"type": "response.created", "sequence_number": 0, "response": response_object(model, "", "in_progress")}, "response.created")]
    for number, word in enumerate(_words(text), start=1):
        events.append(
            _sse(
                {
                    "type": "response.output_text.delta",
                    "sequence_number": number,
                    "item_id": "msg_fake",
                    "output_index": 0,
                    "content_index": 0,
                    "delta": word,
                    "logprobs": [],
                },
                "response.output_text.delta",
            )
        )
    events.append(
        _sse(
            {"type": "response.completed", "sequence_number": len(events), "response": response_object(model, text)},
            "response.completed",
        )
    )
    return events


def anthropic_message(model: str, text: str) -> dict[str, Any]:
    return {
        "id": "msg_fake",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": [{"type": "text", "text": text}],
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 5, "output_tokens": len(_words(text))},
    }


def anthropic_events(model: str, text: str) -> list[bytes]:
    start = anthropic_message(model, "")
    start["content"] = []
    start["stop_reason"] = None
    events = [
        _sse({"type": "message_start", "message": start}, "message_start"),
        _sse({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}, "content_block_start"),
    ]
    for word in _words(text):
        events.append(
            _sse({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": word}}, "content_block_delta")
        )
    events.append(_sse({"type": "content_block_stop", "index": 0}, "content_block_stop"))
    events.append(
        _sse(
            {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None}, "usage": {"output_tokens": len(_words(text))}},
            "message_delta",
        )
    )
    events.append(_sse({"type": "message_stop"}, "message_stop"))
    return events


_ROUTES = {
    "/v1/chat/completions": (chat_completion, chat_completion_events),
    "/v1/responses": (response_object, response_events),
    "/v1/messages": (anthropic_message, anthropic_events),
}


# Server ----------------------------------------------------------------------------------


class _ProviderServer(ThreadingHTTPServer):
    # The library's backlog of 5 refuses connections when an agent opens dozens at
    # once (asyncio.gather over one client), which a real provider never does.
    request_queue_size = 256


class FakeProvider:
    def __init__(self) -> None:
        self.script = Script()
        self.requests: list[ReceivedRequest] = []
        self._lock = threading.Lock()
        self._server = _ProviderServer(("127.0.0.1", 0), self._handler_class())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), name="fake-provider", daemon=True)

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> "FakeProvider":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "FakeProvider":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def _record(self, request: ReceivedRequest) -> None:
        with self._lock:
            self.requests.append(request)

    def _answer(self, path: str, body: bytes) -> tuple[int, _Answer]:
        if path == "/script":
            for name, value in json.loads(body).items():
                if not hasattr(self.script, name):
                    return 400, _Answer("application/json", json.dumps({"error": f"no knob {name}"}).encode())
                setattr(self.script, name, value)
            return 200, _Answer("application/json", b"{}")
        script = self.script
        route = _ROUTES.get(path.split("?", 1)[0])
        if route is None:
            return 404, _Answer("application/json", json.dumps({"error": {"message": f"no route {path}"}}).encode())
        if script.status != 200:
            error = {"type": "error", "error": {"type": "rate_limit_error", "message": "Scripted failure."}}
            return script.status, _Answer("application/json", json.dumps(error).encode())
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = {}
        model = request.get("model", "fake-model") if isinstance(request, dict) else "fake-model"
        as_json, as_events = route
        if isinstance(request, dict) and request.get("stream"):
            return 200, _Answer("text/event-stream; charset=utf-8", events=as_events(model, script.reply))
        return 200, _Answer("application/json", json.dumps(as_json(model, script.reply)).encode())

    def _handler_class(self) -> type[BaseHTTPRequestHandler]:
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in separate writes: without TCP_NODELAY every
            # answer waits out the client's delayed acknowledgement (about 40 ms).
            disable_nagle_algorithm = True

            def log_message(self, format: str, *args: Any) -> None:
                pass

            def do_GET(self) -> None:
                self._serve()

            def do_POST(self) -> None:
                self._serve()

            def _read_body(self) -> bytes:
                if self.headers.get("transfer-encoding", "").lower() == "chunked":
                    parts = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            self.rfile.readline()
                            return b"".join(parts)
                        parts.append(self.rfile.read(size))
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("content-length") or 0))

            def _serve(self) -> None:
                body = self._read_body()
                provider._record(ReceivedRequest(self.command, self.path, list(self.headers.items()), body))
                status, answer = provider._answer(self.path, body)
                script = provider.script
                if answer.body is not None:
                    payload = answer.body
                    self.send_response(status)
                    self.send_header("content-type", answer.content_type)
                    if script.gzip:
                        payload = gzip_module.compress(payload, mtime=0)
                        if script.gzip_corrupt:  # the checksum is the trailer's first four bytes
                            payload = payload[:-8] + bytes(b ^ 0xFF for b in payload[-8:-4]) + payload[-4:]
                        self.send_header("content-encoding", "gzip")
                    self.send_header("content-length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                    return
                self.send_response(status)
                self.send_header("content-type", answer.content_type)
                self.send_header("transfer-encoding", "chunked")
                self.end_headers()
                for number, event in enumerate(answer.events):
                    if script.truncate_after is not None and number >= script.truncate_after:
                        self.wfile.flush()
                        self.close_connection = True
                        return
                    if script.delay:
                        time.sleep(script.delay)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")

        return Handler

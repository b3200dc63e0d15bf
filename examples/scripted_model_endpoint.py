"""A scripted stand-in for an OpenAI-compatible chat endpoint, for the demo.

It answers POST /v1/chat/completions on the loopback address with canned replies
chosen by what the request asks for (a plan, a critique or a revision), so the demo
agent runs offline and gives the same answers every time.

    python examples/scripted_model_endpoint.py --port 8765
"""
import argparse
import json
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DRAFT = ("1. Day one: Alfama, the castle and the river front.\n"
         "2. Day two: Belem, the monastery and the tower.")
CRITIQUE = ("The first day climbs steep hills without a break, and the second day "
            "misses the evening in Bairro Alto.")
FINAL = ("1. Day one: Alfama by tram, the castle, a long lunch, the river front at dusk.\n"
         "2. Day two: Belem in the morning, an evening walk through Bairro Alto.")


def reply_for(messages: list) -> str:
    last = str(messages[-1].get("content", "")) if messages else ""
    if last.startswith("Revise the plan"):
        return FINAL
    if last.startswith("Review this plan"):
        return CRITIQUE
    return DRAFT


class ScriptedHandler(BaseHTTPRequestHandler):
    def do_POST(self) -> None:  # noqa: N802 (the server's method name)
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
        except json.JSONDecodeError:
            self.answer(400, {"error": {"message": "The body is not JSON."}})
            return
        if self.path.rstrip("/") != "/v1/chat/completions":
            self.answer(404, {"error": {"message": f"No route {self.path}."}})
            return
        text = reply_for(request.get("messages") or [])
        self.answer(200, {
            "id": f"chatcmpl-demo-{time.monotonic_ns()}",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": request.get("model", "demo-model"),
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": text}}],
            "usage": {"prompt_tokens": 40, "completion_tokens": len(text.split()),
                      "total_tokens": 40 + len(text.split())},
        })

    def answer(self, status: int, body: dict) -> None:
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format: str, *args) -> None:  # keep the demo's output clean
        pass


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8765)
    arguments = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", arguments.port), ScriptedHandler)
    print(f"scripted model endpoint on http://127.0.0.1:{arguments.port}/v1", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

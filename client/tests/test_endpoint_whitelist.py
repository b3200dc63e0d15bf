"""The endpoint whitelist: the packaged list admits LLM provider routes and nothing
else, and a bad list fails loudly."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

from tarnel.runner.monkey_patching.endpoint_whitelist import (
    EndpointPatternsError,
    compile_endpoint_patterns,
    is_whitelisted_endpoint,
)


@pytest.mark.parametrize(
    "url, path, expected",
    [
        ("https://api.openai.com/v1/chat/completions", "/v1/chat/completions", True),
        ("https://api.openai.com/v1/responses", "/v1/responses", True),
        ("https://x.openai.azure.com/openai/deployments/d/chat/completions?api-version=1", "/openai/deployments/d/chat/completions?api-version=1", True),
        ("https://api.anthropic.com/v1/messages", "/v1/messages", True),
        ("https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse", "/v1beta/models/gemini-2.0-flash:streamGenerateContent", True),
        ("https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-3%3A0/converse-stream", "/model/anthropic.claude-3%3A0/converse-stream", True),
        ("http://localhost:11434/api/chat", "/api/chat", True),
        ("https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/us-east5/publishers/anthropic/models/claude-sonnet-4:rawPredict", "/v1/projects/p/locations/us-east5/publishers/anthropic/models/claude-sonnet-4:rawPredict", True),
        ("https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/us-east5/publishers/anthropic/models/claude-sonnet-4@20250514:streamRawPredict", "/v1/projects/p/locations/us-east5/publishers/anthropic/models/claude-sonnet-4@20250514:streamRawPredict", True),
        ("https://x.openai.azure.com/openai/responses?api-version=2025-04-01-preview", "/openai/responses", True),
        ("https://x.openai.azure.com/openai/deployments/d/completions?api-version=1", "/openai/deployments/d/completions", True),
        # Not model calls.
        ("https://api.anthropic.com/v1/messages/count_tokens", "/v1/messages/count_tokens", False),
        ("https://api.openai.com/v1/responses/resp_1", "/v1/responses/resp_1", False),
        ("https://api.openai.com/v1/embeddings", "/v1/embeddings", False),
        ("https://example.com/api/chat", "/api/chat", False),
        ("https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/us-east5/publishers/anthropic/models/count-tokens:rawPredict", "/v1/projects/p/locations/us-east5/publishers/anthropic/models/count-tokens:rawPredict", False),
        ("https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/us-east5/endpoints/123:rawPredict", "/v1/projects/p/locations/us-east5/endpoints/123:rawPredict", False),
        ("https://x.openai.azure.com/openai/responses/resp_1?api-version=1", "/openai/responses/resp_1", False),
        ("https://x.openai.azure.com/openai/deployments/d/embeddings?api-version=1", "/openai/deployments/d/embeddings", False),
        # The run server's own routes, the Claude Code proxy among them.
        ("http://127.0.0.1:5959/claude-proxy/runs/r/clients/c/v1/messages", "/claude-proxy/runs/r/clients/c/v1/messages", False),
        ("http://127.0.0.1:5959/internal/runner/llm/prepare", "/internal/runner/llm/prepare", False),
    ],
)
def test_packaged_whitelist(url, path, expected):
    assert is_whitelisted_endpoint("POST", url, path) is expected


@pytest.mark.parametrize("method, expected", [("POST", True), ("post", True), ("GET", False), ("HEAD", False), (None, False)])
def test_only_a_post_is_a_call(method, expected):
    # A GET of a chat route lists stored completions; it calls no model.
    assert is_whitelisted_endpoint(method, "https://api.openai.com/v1/chat/completions?limit=5", "/v1/chat/completions") is expected


def test_a_pair_needs_both_expressions_to_match(monkeypatch):
    from tarnel.runner.monkey_patching import endpoint_whitelist

    patterns = compile_endpoint_patterns('[{"url": "api\\\\.example", "path": "/v1/chat$"}]')
    monkeypatch.setattr(endpoint_whitelist, "COMPILED_ENDPOINT_PATTERNS", patterns)
    assert is_whitelisted_endpoint("POST", "https://api.example/v1/chat", "/v1/chat")
    assert not is_whitelisted_endpoint("POST", "https://api.example/v1/chat?x=1", "/v1/chat?x=1")
    assert not is_whitelisted_endpoint("POST", "https://other.example/v1/chat", "/v1/chat")


@pytest.mark.parametrize(
    "text, message",
    [
        ("not json", "is not valid JSON"),
        ('{"url": "", "path": ""}', "must hold a JSON array"),
        ('["x"]', "entry 0 is not an object"),
        ('[{"url": ""}]', "entry 0 has no text member 'path'"),
        ('[{"url": "(", "path": ""}]', "entry 0: url '(' does not compile"),
    ],
)
def test_a_bad_whitelist_fails_with_a_clear_error(text, message):
    with pytest.raises(EndpointPatternsError, match=message.replace("(", "\\(")):
        compile_endpoint_patterns(text)


def test_a_bad_whitelist_stops_the_client_from_loading(tmp_path):
    # A copy of the package whose whitelist lacks a member: importing the client
    # fails, instead of the agent's first import of an HTTP library.
    package = pathlib.Path(__file__).resolve().parents[1] / "tarnel"
    shutil.copytree(package, tmp_path / "tarnel", symlinks=False, ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "tarnel" / "assets" / "endpoint_patterns.json").write_text('[{"url": ""}]', encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-c", "import tarnel"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert done.returncode != 0
    assert "EndpointPatternsError: endpoint_patterns.json entry 0 has no text member 'path'" in done.stderr

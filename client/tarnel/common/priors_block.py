"""The priors block: the managed text that carries priors into a prompt field.

This is the one writer of the block on the client side; the server's writer
produces the same bytes. The manifest comment lets later readers find the prior
ids of a block that an earlier call left in a prompt.
"""
from __future__ import annotations

import json
from importlib import resources
from typing import Any, Mapping, Sequence

GUIDANCE_FILE_NAME = "priors_block_guidance.json"


def load_guidance(path) -> str:
    """Reads a guidance file: a JSON object whose member "guidance" is text."""
    try:
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle)
    except FileNotFoundError:
        raise RuntimeError(f"priors block guidance file not found: {path}") from None
    except ValueError as exc:
        raise RuntimeError(f"priors block guidance file {path} is not JSON: {exc}") from None
    text = document.get("guidance") if isinstance(document, dict) else None
    if not isinstance(text, str):
        raise RuntimeError(f'priors block guidance file {path} has no text member "guidance"')
    return text


def _packaged_guidance() -> str:
    resource = resources.files("tarnel") / "assets" / GUIDANCE_FILE_NAME
    with resources.as_file(resource) as path:
        return load_guidance(path)


# Loaded with the module: a process that cannot read its guidance fails at import.
GUIDANCE = _packaged_guidance()


def _text_member(prior: Mapping[str, Any], key: str) -> str:
    value = prior.get(key)
    if value is None:
        return ""
    if not isinstance(value, str):
        raise TypeError(f'prior member "{key}" must be text')
    return value


def _heading(prior: Mapping[str, Any]) -> str:
    return (
        _text_member(prior, "title")
        or _text_member(prior, "name")
        or _text_member(prior, "prior_id")
        or "Untitled"
    )


def render_priors_block(priors: Sequence[Mapping[str, Any]], manual: bool = False) -> str:
    """Renders the block for `priors` (maps with "prior_id", "title" or "name", and
    "content"); "" for an empty list. `manual` marks a block the agent injected
    itself. Priors without an id get a section but no manifest entry."""
    if not priors:
        return ""
    for prior in priors:
        if not isinstance(prior, Mapping):
            raise TypeError("each prior must be a mapping")
    manifest: dict[str, Any] = {
        "priors": [{"prior_id": pid} for pid in (_text_member(p, "prior_id") for p in priors) if pid]
    }
    if manual:
        manifest["manual"] = True
    sections = [f"## {_heading(p)}\n{_text_member(p, 'content')}" for p in priors]
    return (
        "<tarnel-priors>\n"
        f"<!-- {json.dumps(manifest, separators=(',', ':'))} -->\n"
        f"{GUIDANCE}\n\n"
        + "\n\n".join(sections)
        + "\n</tarnel-priors>"
    )

"""Lifecycle lines against the shared table that the C++ suite reads too."""
import json
import pathlib

import pytest

from tarnel.common.lifecycle import emit_lifecycle_event, format_lifecycle_line, parse_lifecycle_line

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"
TABLE = json.loads((FIXTURES / "lifecycle.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("row", TABLE["emit"], ids=[row["line"][:60] for row in TABLE["emit"]])
def test_lines(row):
    assert format_lifecycle_line(row["component"], row["state"], **dict(row["payload"])) == row["line"]


@pytest.mark.parametrize("row", TABLE["parse"], ids=[repr(row["line"][:50]) for row in TABLE["parse"]])
def test_parse(row):
    assert parse_lifecycle_line(row["line"]) == row["event"]


def test_parse_never_raises_on_deep_nesting():
    assert parse_lifecycle_line("TARNEL_EVENT " + "[" * 100000) is None


@pytest.mark.parametrize("value, written", [(None, False), ("true", False), ("1 ", False), ("1", True)])
def test_emits_only_when_switched_on_with_exactly_one(monkeypatch, capsys, value, written):
    if value is None:
        monkeypatch.delenv("TARNEL_LIFECYCLE_STDIO", raising=False)
    else:
        monkeypatch.setenv("TARNEL_LIFECYCLE_STDIO", value)
    emit_lifecycle_event("backend", "starting", port=5959, pid=None)
    expected = 'TARNEL_EVENT {"type":"lifecycle","component":"backend","state":"starting","port":5959}\n'
    assert capsys.readouterr().out == (expected if written else "")

"""Log redaction against the shared table that the C++ suite reads too."""
import json
import pathlib

import pytest

from tarnel.common.redaction import REDACTED_SECRET, redact_secret_like_text, sanitize_for_log

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"
TABLE = json.loads((FIXTURES / "redaction.json").read_text(encoding="utf-8"))


def test_mask_is_sixteen_asterisks():
    assert REDACTED_SECRET == TABLE["mask"] == "*" * 16


@pytest.mark.parametrize("row", TABLE["cases"], ids=[row["why"] for row in TABLE["cases"]])
def test_hand_written_cases(row):
    assert redact_secret_like_text(row["text"], row["secrets"]) == row["expected"]


def test_generated_cases():
    mismatches = [row for row in TABLE["generated"] if redact_secret_like_text(row["text"], row["secrets"]) != row["expected"]]
    assert mismatches == []


@pytest.mark.parametrize("row", TABLE["sanitize"], ids=[row["why"] for row in TABLE["sanitize"]])
def test_sanitize_cases(row):
    assert sanitize_for_log(row["value"]) == row["expected"]


def test_sanitize_keeps_tuples_and_returns_a_copy():
    value = {"items": ("api_key=abcdefgh", 1, None), "api_key": "k"}
    sanitized = sanitize_for_log(value)
    assert sanitized == {"items": (f"api_key={REDACTED_SECRET}", 1, None), "api_key": REDACTED_SECRET}
    assert isinstance(sanitized["items"], tuple)
    assert value["api_key"] == "k"

"""Content digests and ISO 8601 UTC times against the table shared with the server's suite."""
import json
import re
from datetime import datetime, timedelta, timezone
from pathlib import Path

from tarnel.common.clock import iso_utc, utc_now_iso
from tarnel.common.hashing import hash_input

FIXTURES = Path(__file__).resolve().parents[2] / "tests" / "fixtures"
TABLE = json.loads((FIXTURES / "hash_and_time.json").read_text("utf-8"))
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def test_hash_input_of_text_and_of_its_utf8_bytes():
    for row in TABLE["texts"]:
        assert hash_input(row["text"]) == hash_input(row["text"].encode("utf-8")) == row["digest"]
    for row in TABLE["bytes"]:
        assert hash_input(bytes.fromhex(row["hex"])) == row["digest"]


def test_iso_utc_leaves_out_a_zero_fraction():
    for row in TABLE["times"]:
        assert iso_utc(EPOCH + timedelta(microseconds=row["microseconds"])) == row["iso"]


def test_iso_utc_converts_other_offsets_to_utc():
    moment = datetime(2025, 1, 2, 5, 4, 5, 7, tzinfo=timezone(timedelta(hours=2)))
    assert iso_utc(moment) == "2025-01-02T03:04:05.000007+00:00"


def test_utc_now_iso_form():
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", utc_now_iso())

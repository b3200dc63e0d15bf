"""Custom metric validation against the case table shared with the server's suite."""
import json
from pathlib import Path

import pytest

from tarnel.common.metrics import (
    MetricsPayload,
    get_metric_kind,
    parse_metric_filter,
    parse_metric_filters,
)
from tarnel.common.validation import ValidationError

FIXTURES = Path(__file__).resolve().parents[2] / "tests" / "fixtures"
CASES = json.loads((FIXTURES / "metrics_cases.json").read_text("utf-8"))


def _case_id(case):
    return case.get("name") or repr(case["value"])


def _typed(value):
    # json.dumps tells true from 1 from 1.0, where == would not.
    return json.dumps(value)


@pytest.mark.parametrize("case", CASES["metric_kind"], ids=_case_id)
def test_metric_kind(case):
    if "kind" in case:
        assert get_metric_kind(case["value"]) == case["kind"]
    else:
        with pytest.raises(TypeError) as failure:
            get_metric_kind(case["value"])
        assert str(failure.value) == case["error"]


def _check(case, parse, to_plain):
    if "valid" in case:
        assert _typed(to_plain(parse(case["input"]))) == _typed(case["valid"])
    else:
        with pytest.raises(ValidationError) as failure:
            parse(case["input"])
        assert failure.value.errors() == case["errors"]
        assert str(failure.value) == case["message"]


@pytest.mark.parametrize("case", CASES["metrics_payload"], ids=_case_id)
def test_metrics_payload(case):
    _check(case, MetricsPayload.from_mapping, lambda payload: payload.to_dict())


@pytest.mark.parametrize("case", CASES["metric_filter"], ids=_case_id)
def test_metric_filter(case):
    _check(case, parse_metric_filter, lambda metric_filter: metric_filter.to_dict())


@pytest.mark.parametrize("case", CASES["metric_filters"], ids=_case_id)
def test_metric_filters(case):
    _check(case, parse_metric_filters, lambda filters: {key: f.to_dict() for key, f in filters.items()})


def test_payload_from_python_values_keeps_plain_types():
    # log(**kwargs) hands Python values straight in: subclasses of int and float become plain.
    import enum

    class Level(enum.IntEnum):
        HIGH = 3

    class Ratio(float):
        pass

    payload = MetricsPayload.from_mapping({"metrics": {"level": Level.HIGH, "ratio": Ratio(0.5)}})
    assert [type(value) for value in payload.metrics.values()] == [int, float]


def test_non_text_metric_key_is_a_type_problem():
    with pytest.raises(ValidationError) as failure:
        MetricsPayload.from_mapping({"metrics": {1: 1}})
    assert failure.value.errors() == [
        {"loc": ["metrics", "1"], "msg": "Input should be a valid string", "type": "string_type"}
    ]

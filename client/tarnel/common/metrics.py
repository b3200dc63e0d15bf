"""Custom run metrics: key rule, value kinds, the metrics payload and the run-table metric filters.

The server validates the same shapes with the same messages; both sides are pinned by
one case table. Values are strict: a boolean is never an integer, a text is never a
number, floats must be finite, and integers must fit the store's signed 64 bits.
"""
from __future__ import annotations

import math
import re
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Optional, Union

from tarnel.common.validation import LocPart, ValidationError, ValidationIssue

MetricValue = Union[bool, int, float]
MetricBound = Optional[Union[int, float]]

METRIC_KINDS = ("bool", "int", "float")
NUMBER_FILTER_KINDS = ("int", "float")

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

# fullmatch: with match and "$" a trailing newline would pass.
_METRIC_KEY = re.compile(r"[a-z][a-z0-9_]{0,31}")

EMPTY_METRICS_MESSAGE = "log() requires at least one metric."
INVALID_KEY_MESSAGE = (
    "Invalid metric key '{key}'. Metric keys must be lower_snake_case and at most 32 characters."
)
EMPTY_BOOL_FILTER_MESSAGE = "Boolean metric filters must specify at least one value."
NO_BOUNDS_MESSAGE = "Numeric metric filters must specify min or max."
BOUNDS_ORDER_MESSAGE = "Metric filter min cannot be greater than max."

Loc = tuple[LocPart, ...]


def get_metric_kind(value: Any) -> str:
    """ "bool", "int" or "float" by the value's type; the boolean test comes first."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    raise TypeError(f"Unsupported metric value type: {type(value).__name__}")


def is_valid_metric_key(key: Any) -> bool:
    return isinstance(key, str) and _METRIC_KEY.fullmatch(key) is not None


@dataclass(frozen=True)
class MetricsPayload:
    metrics: dict[str, MetricValue]

    @classmethod
    def from_mapping(cls, data: Any) -> "MetricsPayload":
        """The validated payload, or ValidationError listing each problem."""
        if not isinstance(data, Mapping):
            raise ValidationError([_dict_type(())])
        issues: list[ValidationIssue] = []
        metrics = None
        if "metrics" in data:
            metrics = read_metric_map(data["metrics"], ("metrics",), issues)
        else:
            issues.append(ValidationIssue(("metrics",), "Field required", "missing"))
        issues += _extra_members(data, ("metrics",), ())
        if issues:
            raise ValidationError(issues)
        failure = metric_map_rule_failure(metrics)
        if failure:
            raise ValidationError([ValidationIssue((), failure, "value_error")])
        return cls(metrics)

    def to_dict(self) -> dict:
        return {"metrics": dict(self.metrics)}


def read_metric_map(value: Any, loc: Loc, issues: list[ValidationIssue]) -> dict[str, MetricValue] | None:
    """Type checks of a metric map; problems go to ``issues``. Values come back as plain bool/int/float."""
    if not isinstance(value, Mapping):
        issues.append(_dict_type(loc))
        return None
    metrics: dict[str, MetricValue] = {}
    count = len(issues)
    for key, item in value.items():
        if not isinstance(key, str):
            issues.append(ValidationIssue(loc + (str(key),), "Input should be a valid string", "string_type"))
            continue
        issue = _metric_value_issue(item, loc + (key,))
        if issue:
            issues.append(issue)
        else:
            metrics[key] = _plain_number(item)
    return metrics if len(issues) == count else None


def metric_map_rule_failure(metrics: Mapping[str, MetricValue]) -> str | None:
    """The message of the first broken rule of a well-typed map (empty map, then keys in order)."""
    if not metrics:
        return EMPTY_METRICS_MESSAGE
    for key in metrics:
        if not is_valid_metric_key(key):
            return INVALID_KEY_MESSAGE.format(key=key)
    return None


@dataclass(frozen=True)
class BoolMetricFilter:
    values: tuple[bool, ...]

    @property
    def kind(self) -> str:
        return "bool"

    def to_dict(self) -> dict:
        return {"kind": "bool", "values": list(self.values)}


@dataclass(frozen=True)
class NumberMetricFilter:
    kind: str
    min: MetricBound = None
    max: MetricBound = None

    def to_dict(self) -> dict:
        return {"kind": self.kind, "min": self.min, "max": self.max}


MetricFilter = Union[BoolMetricFilter, NumberMetricFilter]


def parse_metric_filter(data: Any) -> MetricFilter:
    """One filter told apart by "kind", or ValidationError listing each problem."""
    issues: list[ValidationIssue] = []
    metric_filter = read_metric_filter(data, (), issues)
    if issues:
        raise ValidationError(issues)
    return metric_filter


def parse_metric_filters(data: Any) -> dict[str, MetricFilter]:
    """The run table's filter request: metric key to filter. The key rule does not apply here."""
    if not isinstance(data, Mapping):
        raise ValidationError([_dict_type(())])
    issues: list[ValidationIssue] = []
    filters: dict[str, MetricFilter] = {}
    for key, item in data.items():
        if not isinstance(key, str):
            issues.append(ValidationIssue((str(key),), "Input should be a valid string", "string_type"))
            continue
        metric_filter = read_metric_filter(item, (key,), issues)
        if metric_filter is not None:
            filters[key] = metric_filter
    if issues:
        raise ValidationError(issues)
    return filters


def read_metric_filter(data: Any, loc: Loc, issues: list[ValidationIssue]) -> MetricFilter | None:
    if not isinstance(data, Mapping):
        issues.append(_dict_type(loc))
        return None
    if "kind" not in data:
        issues.append(ValidationIssue(loc, "Unable to extract tag using discriminator 'kind'", "union_tag_not_found"))
        return None
    kind = data["kind"]
    if not isinstance(kind, str) or kind not in METRIC_KINDS:
        issues.append(
            ValidationIssue(
                loc + ("kind",),
                "Input tag does not match any of the expected tags: 'bool', 'int', 'float'",
                "union_tag_invalid",
            )
        )
        return None
    if kind == "bool":
        return _read_bool_filter(data, loc, issues)
    return _read_number_filter(kind, data, loc, issues)


def _read_bool_filter(data: Mapping, loc: Loc, issues: list[ValidationIssue]) -> BoolMetricFilter | None:
    count = len(issues)
    values = data.get("values")
    if "values" not in data:
        issues.append(ValidationIssue(loc + ("values",), "Field required", "missing"))
    elif not isinstance(values, (list, tuple)):
        issues.append(ValidationIssue(loc + ("values",), "Input should be a valid list", "list_type"))
    else:
        for index, item in enumerate(values):
            if not isinstance(item, bool):
                issues.append(
                    ValidationIssue(loc + ("values", index), "Input should be a valid boolean", "bool_type")
                )
    issues += _extra_members(data, ("kind", "values"), loc)
    if len(issues) > count:
        return None
    if not values:
        issues.append(ValidationIssue(loc, EMPTY_BOOL_FILTER_MESSAGE, "value_error"))
        return None
    return BoolMetricFilter(tuple(values))


def _read_number_filter(
    kind: str, data: Mapping, loc: Loc, issues: list[ValidationIssue]
) -> NumberMetricFilter | None:
    count = len(issues)
    bounds: dict[str, MetricBound] = {}
    for name in ("min", "max"):
        value = data.get(name)
        issue = None if value is None else _bound_issue(value, loc + (name,))
        if issue:
            issues.append(issue)
        else:
            bounds[name] = None if value is None else _plain_number(value)
    issues += _extra_members(data, ("kind", "min", "max"), loc)
    if len(issues) > count:
        return None
    low, high = bounds["min"], bounds["max"]
    if low is None and high is None:
        failure = NO_BOUNDS_MESSAGE
    elif low is not None and high is not None and low > high:
        failure = BOUNDS_ORDER_MESSAGE
    else:
        return NumberMetricFilter(kind, low, high)
    issues.append(ValidationIssue(loc, failure, "value_error"))
    return None


def _metric_value_issue(value: Any, loc: Loc) -> ValidationIssue | None:
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return _number_issue(value, loc)
    return ValidationIssue(loc, "Input should be a boolean, an integer or a finite number", "metric_value_type")


def _bound_issue(value: Any, loc: Loc) -> ValidationIssue | None:
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return _number_issue(value, loc)
    return ValidationIssue(loc, "Input should be an integer, a finite number or null", "number_type")


def _number_issue(value: int | float, loc: Loc) -> ValidationIssue | None:
    if isinstance(value, int):
        if INT64_MIN <= value <= INT64_MAX:
            return None
        return ValidationIssue(
            loc, f"Input should be an integer between {INT64_MIN} and {INT64_MAX}", "int_range"
        )
    if math.isfinite(value):
        return None
    return ValidationIssue(loc, "Input should be a finite number", "finite_number")


def _plain_number(value: MetricValue) -> MetricValue:
    """Subclasses (IntEnum, numpy floats) become the plain type they stand for."""
    return bool(value) if isinstance(value, bool) else int(value) if isinstance(value, int) else float(value)


def _extra_members(data: Mapping, allowed: tuple[str, ...], loc: Loc) -> list[ValidationIssue]:
    return [
        ValidationIssue(loc + (str(name),), "Extra inputs are not permitted", "extra_forbidden")
        for name in data
        if name not in allowed
    ]


def _dict_type(loc: Loc) -> ValidationIssue:
    return ValidationIssue(loc, "Input should be a valid dictionary", "dict_type")

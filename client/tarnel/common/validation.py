"""Validation failures that list every problem, in the shape of the server's 422 bodies."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Union

LocPart = Union[str, int]


@dataclass(frozen=True)
class ValidationIssue:
    """One problem: where it is (path of member names and list indexes), what, and its code."""

    loc: tuple[LocPart, ...]
    msg: str
    type: str

    def to_dict(self) -> dict:
        return {"loc": list(self.loc), "msg": self.msg, "type": self.type}

    def __str__(self) -> str:
        if not self.loc:
            return self.msg
        return ".".join(str(part) for part in self.loc) + ": " + self.msg


class ValidationError(ValueError):
    def __init__(self, issues: list[ValidationIssue]) -> None:
        super().__init__("; ".join(str(issue) for issue in issues))
        self.issues = list(issues)

    def errors(self) -> list[dict]:
        return [issue.to_dict() for issue in self.issues]

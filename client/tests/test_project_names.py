import json
import pathlib

import pytest

from tarnel.common.project_names import (
    is_project_name_available,
    normalize_project_name,
    suggest_available_project_name,
    suggest_project_name_for_root,
)

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"
CASES = json.loads((FIXTURES / "project_marker.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("case", CASES["name_normalization"])
def test_names_are_trimmed_and_never_empty(case):
    if "error" in case:
        with pytest.raises(ValueError, match=f"^{case['error']}$"):
            normalize_project_name(case["name"])
    else:
        assert normalize_project_name(case["name"]) == case["normalized"]


@pytest.mark.parametrize("case", CASES["name_availability"])
def test_name_availability(case):
    args = (case["name"], case["exclude_project_id"], case["projects"])
    if "error" in case:
        with pytest.raises(ValueError, match=f"^{case['error']}$"):
            is_project_name_available(*args)
    else:
        assert is_project_name_available(*args) is case["available"]


@pytest.mark.parametrize("case", CASES["name_suggestions"])
def test_name_suggestions(case):
    assert (
        suggest_available_project_name(case["base_name"], case["exclude_project_id"], case["projects"])
        == case["suggestion"]
    )


@pytest.mark.parametrize("case", CASES["root_name_suggestions"])
def test_name_suggestions_for_a_root_folder(case):
    assert (
        suggest_project_name_for_root(case["root"], case["exclude_project_id"], case["projects"])
        == case["suggestion"]
    )


def test_rows_without_a_text_name_take_no_name():
    projects = [{"project_id": "a", "name": None}, {"project_id": "b"}, {"project_id": "c", "name": 7}]
    assert suggest_available_project_name("7", None, projects) == "7"
    assert is_project_name_available("None", None, projects)

"""Environment settings, read once at import, against the shared table that the
C++ suite reads too. Each case imports the module in a fresh interpreter with
exactly the environment of the case."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from tarnel.common import constants

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE = json.loads((ROOT / "tests" / "fixtures" / "environment_constants.json").read_text(encoding="utf-8"))

PRINT_CONSTANTS = (
    "import json, tarnel.common.constants as c;"
    "print(json.dumps({k: v for k, v in vars(c).items() if k.isupper()}))"
)


def import_with(env):
    full_env = {"PATH": os.environ.get("PATH", ""), "HOME": TABLE["home"], "PYTHONPATH": str(ROOT / "client"), **env}
    return subprocess.run([sys.executable, "-c", PRINT_CONSTANTS], env=full_env, capture_output=True, text=True)


@pytest.mark.parametrize("case", TABLE["cases"], ids=[case["why"] for case in TABLE["cases"]])
def test_environment(case):
    result = import_with(case["env"])
    if "error_variable" in case:
        assert result.returncode != 0
        assert f"ConstantsError: Invalid integer in environment variable {case['error_variable']}" in result.stderr
        return
    assert result.returncode == 0, result.stderr
    loaded = json.loads(result.stdout)
    assert {key: loaded[key] for key in case["expected"]} == case["expected"]


def test_strict_integer_rule_matches_the_shared_text_table():
    rows = json.loads((ROOT / "tests" / "fixtures" / "unicode_text.json").read_text(encoding="utf-8"))["strict_ints"]
    assert [constants.parse_strict_int(row["text"]) for row in rows] == [row["value"] for row in rows]


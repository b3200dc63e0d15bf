import importlib.util
import json
import pathlib

import pytest

from tarnel.common import priors_block
from tarnel.common.priors_block import load_guidance, render_priors_block

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_priors_block", FIXTURES / "gen_priors_block.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TABLE = json.loads((FIXTURES / "priors_block.json").read_text(encoding="utf-8"))


def test_table_is_current():
    assert (FIXTURES / "priors_block.json").read_text(encoding="utf-8") == load_generator().render(), (
        "priors_block.json is stale: run python tests/fixtures/gen_priors_block.py"
    )


@pytest.mark.parametrize("case", TABLE["cases"], ids=lambda case: case["name"])
def test_block_matches_shared_table(case):
    assert render_priors_block(case["priors"], manual=case["manual"]) == case["expected"]


def test_guidance_is_the_packaged_text():
    assert priors_block.GUIDANCE == TABLE["guidance"]


def test_manifest_of_a_manual_block_lists_priors_then_manual():
    block = render_priors_block([{"prior_id": "a1", "title": "t", "content": "c"}], manual=True)
    assert block.splitlines()[1] == '<!-- {"priors":[{"prior_id":"a1"}],"manual":true} -->'
    assert block.endswith("</tarnel-priors>")


@pytest.mark.parametrize(
    "text, fault",
    [
        (None, "not found"),
        ("{not json", "is not JSON"),
        ('{"other": "x"}', 'no text member "guidance"'),
        ('{"guidance": 3}', 'no text member "guidance"'),
        ('["guidance"]', 'no text member "guidance"'),
    ],
)
def test_guidance_file_faults_fail_loading(tmp_path, text, fault):
    path = tmp_path / "priors_block_guidance.json"
    if text is not None:
        path.write_text(text, encoding="utf-8")
    with pytest.raises(RuntimeError, match=fault):
        load_guidance(path)


@pytest.mark.parametrize("prior", [{"prior_id": 7, "title": "t"}, {"title": ["x"]}, "not a map"])
def test_members_that_are_not_text_are_refused(prior):
    with pytest.raises(TypeError):
        render_priors_block([prior])

"""The packaged key-exclusion list and its loader."""

import json
import re

import pytest

from tarnel.common import key_exclusion
from tarnel.common.key_exclusion import (
    COMPILED_TO_SHOW_EXCLUDE_PATTERNS,
    ExcludePatternsError,
    compile_exclude_patterns,
)
from importlib import resources

PACKAGED = resources.files("tarnel").joinpath("assets", key_exclusion.EXCLUDE_PATTERNS_FILE).read_text(encoding="utf-8")

# Constructs whose meaning differs between Python's re and RE2, or that one of
# them lacks. The server's test compiles the same file with RE2.
OUTSIDE_COMMON_SUBSET = [
    (r"\(\?[=!<]", "lookaround"),
    (r"\(\?P?<", "named groups"),
    (r"\\[1-9]", "backreferences"),
    (r"\(\?>|[*+?}]\+", "atomic groups or possessive quantifiers"),
    (r"\(\?[a-zA-Z]", "inline flags"),
    (r"\\[dDwWsSbBZzA]", "classes and anchors that differ (\\d is Unicode in re, ASCII in RE2)"),
    (r"\$", "'$' (re also matches before a final newline)"),
    (r"\\[pP]", "Unicode property classes"),
]


def test_packaged_file_compiles_and_stays_in_the_common_subset():
    assert len(COMPILED_TO_SHOW_EXCLUDE_PATTERNS) == len(json.loads(PACKAGED)) > 0
    for entry in json.loads(PACKAGED):
        for construct, what in OUTSIDE_COMMON_SUBSET:
            assert not re.search(construct, entry["pattern"]), f"{entry['pattern']!r} uses {what}"


def test_one_alternation_answers_as_the_patterns_one_by_one():
    keys = ["body.tools.0", "x.cache_control", "Body.tools", "body.generationConfig.thinkingConfig.x", "_obj_str", "a"]
    for key in keys:
        one_by_one = any(pattern.match(key) for pattern in COMPILED_TO_SHOW_EXCLUDE_PATTERNS)
        assert key_exclusion.should_exclude_key(key) is one_by_one


def test_matches_from_the_first_character_only():
    match = key_exclusion._any_match(compile_exclude_patterns(
        '[{"pattern": "tools\\\\."}, {"pattern": "secret", "flags": "i"}, {"pattern": "(a)\\\\1"}]'))
    assert match("tools.0.name") and match("SECRET_x") and match("aa")
    assert not match("body.tools.0") and not match("my_secret")


@pytest.mark.parametrize("text, message", [
    ("{", "is not valid JSON"),
    ('{"pattern": "a"}', "must hold a JSON array"),
    ('["a"]', "entry 0 is not an object"),
    ('[{"pattern": "a"}, {"flags": "i"}]', "entry 1 has no text member 'pattern'"),
    ('[{"pattern": "a", "flags": "im"}]', "the only flag letter is 'i'"),
    ('[{"pattern": "a", "flags": null}]', "the only flag letter is 'i'"),
    ('[{"pattern": "a", "note": "x"}]', "unknown members ['note']"),
    ('[{"pattern": "(a"}]', "entry 0: pattern '(a' does not compile"),
])
def test_a_bad_file_is_refused_naming_the_entry(text, message):
    with pytest.raises(ExcludePatternsError, match=re.escape(message)):
        compile_exclude_patterns(text)

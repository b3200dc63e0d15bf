"""Reading config.yaml in the recording client."""
import json
import pathlib
import sys
import types

import pytest

from tarnel.common.config import Config, ConfigError, load_config, parse_config_text

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"


def read_cases():
    return json.loads((FIXTURES / "config_cases.json").read_text(encoding="utf-8"))["read_cases"]


@pytest.mark.parametrize("case", read_cases(), ids=lambda case: case["name"])
def test_reader_matches_the_shared_table(case, tmp_path):
    path = tmp_path / "config.yaml"
    path.write_text(case["yaml"], encoding="utf-8", newline="")
    if "record" in case:
        assert Config.from_yaml_file(path).to_dict() == case["record"]
        return
    with pytest.raises(ConfigError) as caught:
        Config.from_yaml_file(path)
    message = str(caught.value)
    if case["error"] == "mapping":
        assert message == "Config file must contain a YAML mapping."
    else:
        assert message.startswith(f"Invalid config file {path}: ")
    if "field" in case:
        assert f"field '{case['field']}'" in message


def test_missing_file_is_the_empty_record(tmp_path):
    assert Config.from_yaml_file(tmp_path / "absent.yaml") == Config()
    assert Config().to_dict() == {}


def test_load_config_reads_the_home_config(tmp_path, monkeypatch):
    path = tmp_path / "config.yaml"
    path.write_text("db_backend: postgresql\npalantir_live_probe: on\n", encoding="utf-8")
    constants = types.ModuleType("tarnel.common.constants")
    constants.TARNEL_CONFIG = str(path)
    monkeypatch.setitem(sys.modules, "tarnel.common.constants", constants)
    assert load_config() == Config(db_backend="postgresql", palantir_live_probe=True)


def test_parse_error_names_the_file():
    with pytest.raises(ConfigError, match=r"^Invalid config file /x/config.yaml: "):
        parse_config_text("db_backend: [", "/x/config.yaml")

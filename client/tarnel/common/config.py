"""The configuration file "config.yaml" of the home folder, as the recording client reads it.

The server and the command-line tools write the file; the client only reads
it. A value that is null reads as absent; keys that are not fields are ignored.
"""
from __future__ import annotations

import dataclasses
import os
from typing import Any, Dict, Optional

import yaml


class ConfigError(ValueError):
    """The config file is not valid YAML, not a mapping, or a field has the wrong type."""


TEXT_FIELDS = (
    "python_executable",
    "server_url",
    "db_backend",
    "mongodb_db",
    "mongodb_uri_secret_ref",
    "pg_dsn_secret_ref",
    "palantir_host",
    "palantir_ontology_api_name",
    "palantir_branch",
    "palantir_token_secret_ref",
    "palantir_manifest_path",
)
BOOL_FIELDS = ("palantir_live_probe",)


@dataclasses.dataclass
class Config:
    python_executable: Optional[str] = None
    server_url: Optional[str] = None
    db_backend: Optional[str] = None
    mongodb_db: Optional[str] = None
    mongodb_uri_secret_ref: Optional[str] = None
    pg_dsn_secret_ref: Optional[str] = None
    palantir_host: Optional[str] = None
    palantir_ontology_api_name: Optional[str] = None
    palantir_branch: Optional[str] = None
    palantir_token_secret_ref: Optional[str] = None
    palantir_manifest_path: Optional[str] = None
    palantir_live_probe: Optional[bool] = None

    @classmethod
    def from_yaml_file(cls, path: "os.PathLike[str] | str") -> "Config":
        """The record in the file; the empty record when the file does not exist or is empty."""
        try:
            with open(path, encoding="utf-8") as handle:
                text = handle.read()
        except FileNotFoundError:
            return cls()
        return parse_config_text(text, path)

    def to_dict(self) -> Dict[str, Any]:
        """The fields that are set, in field order."""
        return {key: value for key, value in dataclasses.asdict(self).items() if value is not None}


def parse_config_text(text: str, path: "os.PathLike[str] | str") -> Config:
    """Parses the text of a config file; `path` only names the file in errors."""
    try:
        data = yaml.safe_load(text)
    except yaml.YAMLError as exc:
        raise ConfigError(f"Invalid config file {os.fspath(path)}: {exc}") from exc
    if data is None:
        return Config()
    if not isinstance(data, dict):
        raise ConfigError("Config file must contain a YAML mapping.")
    values: Dict[str, Any] = {}
    for name in TEXT_FIELDS + BOOL_FIELDS:
        value = data.get(name)
        if value is None:
            continue
        if name in BOOL_FIELDS and not isinstance(value, bool):
            raise ConfigError(f"Invalid config file {os.fspath(path)}: field '{name}' must be true or false.")
        if name in TEXT_FIELDS and not isinstance(value, str):
            raise ConfigError(f"Invalid config file {os.fspath(path)}: field '{name}' must be text.")
        values[name] = value
    return Config(**values)


def load_config() -> Config:
    """The record in TARNEL_CONFIG, or the empty record when the file does not exist."""
    from tarnel.common.constants import TARNEL_CONFIG

    return Config.from_yaml_file(TARNEL_CONFIG)

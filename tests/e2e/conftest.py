"""End-to-end tests drive the real binaries built into $TARNEL_BUILD_DIR (default build/)."""
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("TARNEL_BUILD_DIR", REPO / "build"))


@pytest.fixture(scope="session")
def tarnel_bin(build_dir) -> pathlib.Path:
    return build_dir / "src" / "cli" / "tarnel"


@pytest.fixture(scope="session")
def server_bin(build_dir) -> pathlib.Path:
    return build_dir / "src" / "cli" / "tarnel-server"

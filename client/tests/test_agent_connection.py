import json
import os
import pathlib
import subprocess
import sys

import pytest

from tarnel.common import agent_connection
from tarnel.common.agent_connection import (
    AGENT_CREDENTIAL_SERVICE,
    AgentConnection,
    AgentConnectionError,
    agent_connection_secret,
    STORE_UNAVAILABLE_REASON,
    load_agent_connection,
    parse_agent_connection_secret,
    store_agent_connection,
)

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"
CASES = json.loads((FIXTURES / "project_marker.json").read_text(encoding="utf-8"))
ABSENT = (
    "OS credential storage is required for Tarnel agent tokens. "
    "Install the Tarnel package with keyring support and retry."
)

needs_keyring = pytest.mark.skipif(
    os.environ.get("TARNEL_IN_KEYRING_SESSION") != "1",
    reason="needs the private credential store of scripts/with-keyring",
)


@pytest.fixture
def no_keyring_package(monkeypatch):
    # An entry of None makes `import keyring` raise ImportError.
    monkeypatch.setitem(sys.modules, "keyring", None)


def test_the_module_imports_and_loads_without_the_keyring_package():
    code = (
        "import sys; sys.modules['keyring'] = None\n"
        "from tarnel.common.agent_connection import load_agent_connection\n"
        "assert load_agent_connection('p') is None\n"
    )
    client_dir = pathlib.Path(agent_connection.__file__).resolve().parents[2]
    env = {**os.environ, "PYTHONPATH": str(client_dir)}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert STORE_UNAVAILABLE_REASON in done.stderr


@pytest.mark.parametrize("case", [c for c in CASES["connection_inputs"] if "secret" in c])
def test_connection_secrets_are_compact_sorted_json(case):
    connection = AgentConnection(**case["connection"])
    assert agent_connection_secret(connection) == case["secret"]


@pytest.mark.parametrize("case", [c for c in CASES["connection_inputs"] if "error" in c])
def test_bad_input_fails_before_the_store_is_used(case, no_keyring_package):
    # With no store at all, reaching it would fail with the absent-store error.
    with pytest.raises(ValueError, match=f"^{case['error']}$"):
        store_agent_connection(case["project_id"], case["server_url"], case["agent_token"])


@pytest.mark.parametrize("case", CASES["stored_secrets"])
def test_stored_secrets_parse_to_connections(case):
    if "error" in case:
        with pytest.raises(AgentConnectionError) as failure:
            parse_agent_connection_secret(case["project_id"], case["secret"])
        assert str(failure.value) == case["error"]
    else:
        expected = case["connection"] and AgentConnection(**case["connection"])
        assert parse_agent_connection_secret(case["project_id"], case["secret"]) == expected


def test_the_token_is_kept_out_of_the_record_text():
    assert "s3cret" not in repr(AgentConnection("https://h", "s3cret"))


def test_without_keyring_storing_fails_and_loading_falls_back_with_one_line(no_keyring_package, capsys):
    with pytest.raises(AgentConnectionError) as failure:
        store_agent_connection("proj-1", "https://h.example", "tok")
    assert str(failure.value) == f"Could not store Tarnel agent token in OS credential storage: {ABSENT}"

    assert load_agent_connection(" proj-1 ") is None
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "'proj-1'" in err and STORE_UNAVAILABLE_REASON in err


@needs_keyring
@pytest.mark.parametrize("case", [c for c in CASES["connection_inputs"] if "secret" in c])
def test_store_writes_the_fixture_entry_and_load_reads_it_back(case):
    import keyring

    stored = store_agent_connection(case["project_id"], case["server_url"], case["agent_token"])
    assert stored == AgentConnection(**case["connection"])
    assert keyring.get_password(AGENT_CREDENTIAL_SERVICE, case["account"]) == case["secret"]
    assert load_agent_connection(case["project_id"]) == stored


@needs_keyring
def test_storing_again_replaces_the_entry():
    store_agent_connection("proj-replace", "https://one.example", "t1")
    store_agent_connection("proj-replace", "https://two.example/", "t2")
    assert load_agent_connection("proj-replace") == AgentConnection("https://two.example", "t2")


@needs_keyring
def test_loading_a_missing_or_unusable_entry(capsys):
    import keyring

    assert load_agent_connection("proj-never-stored") is None
    assert capsys.readouterr().err == ""

    keyring.set_password(AGENT_CREDENTIAL_SERVICE, "proj-list", '["https://h", "t"]')
    with pytest.raises(AgentConnectionError, match="^Stored Tarnel agent credential for project 'proj-list'"):
        load_agent_connection("proj-list")


@needs_keyring
def test_a_store_without_backend_counts_as_absent(capsys):
    import keyring
    from keyring.backends import fail

    previous = keyring.get_keyring()
    keyring.set_keyring(fail.Keyring())
    try:
        with pytest.raises(AgentConnectionError, match=f": {ABSENT}$"):
            store_agent_connection("proj-1", "https://h.example", "tok")
        assert load_agent_connection("proj-1") is None
    finally:
        keyring.set_keyring(previous)
    assert STORE_UNAVAILABLE_REASON in capsys.readouterr().err

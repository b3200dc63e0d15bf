"""Storage secrets in the real credential store (run through scripts/with-keyring)."""
import os
import subprocess
import sys

import pytest

from tarnel.common import db_secrets
from tarnel.common.db_secrets import STORE_REQUIRED_MESSAGE, delete_db_secret, load_db_secret, store_db_secret

needs_keyring = pytest.mark.skipif(
    os.environ.get("TARNEL_IN_KEYRING_SESSION") != "1", reason="needs the credential store of scripts/with-keyring"
)


def test_empty_secret_is_refused_before_the_store_is_touched(monkeypatch):
    monkeypatch.setattr(db_secrets, "usable_keyring", lambda: pytest.fail("store touched"))
    with pytest.raises(ValueError, match=r"^Cannot store an empty database secret\.$"):
        store_db_secret("tarnel.pg_dsn", " \t\n")


@needs_keyring
def test_store_load_delete_through_keyring():
    import keyring

    account = f"test.db-secret.py.{os.getpid()}"
    store_db_secret(account, "  mongodb://u:p@h/db \n")
    assert keyring.get_password("tarnel-db", account) == "mongodb://u:p@h/db"
    assert load_db_secret(account) == "mongodb://u:p@h/db"
    keyring.set_password("tarnel-db", account, "")
    assert load_db_secret(account) is None
    delete_db_secret(account)
    delete_db_secret(account)  # a missing entry is fine
    assert load_db_secret(account) is None


def test_store_failures_carry_the_stores_text(monkeypatch):
    class BrokenKeyring:
        @staticmethod
        def set_password(service, account, secret):
            raise OSError("collection is locked")

        @staticmethod
        def get_password(service, account):
            raise OSError("collection is locked")

        @staticmethod
        def delete_password(service, account):
            raise OSError("collection is locked")

    monkeypatch.setattr(db_secrets, "usable_keyring", lambda: BrokenKeyring)
    with pytest.raises(RuntimeError, match=r"^Could not store database secret in OS credential storage: collection"):
        store_db_secret("tarnel.pg_dsn", "x")
    with pytest.raises(RuntimeError, match=r"^Could not read database secret from OS credential storage: collection"):
        load_db_secret("tarnel.pg_dsn")
    delete_db_secret("tarnel.pg_dsn")  # ignored once the store is reachable


def test_without_a_session_bus_every_operation_needs_the_store(tmp_path):
    env = {key: value for key, value in os.environ.items() if key not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    script = (
        "from tarnel.common.db_secrets import store_db_secret, load_db_secret, delete_db_secret\n"
        "for call, args in ((store_db_secret, ('tarnel.pg_dsn', 'x')), (load_db_secret, ('tarnel.pg_dsn',)),\n"
        "                   (delete_db_secret, ('tarnel.pg_dsn',))):\n"
        "    try:\n"
        "        call(*args)\n"
        "        print('no error')\n"
        "    except RuntimeError as exc:\n"
        "        print(exc)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == [STORE_REQUIRED_MESSAGE] * 3

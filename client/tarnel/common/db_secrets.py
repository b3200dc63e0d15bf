"""Storage connection secrets in the credential store (service "tarnel-db", one account per secret)."""
from __future__ import annotations

from types import ModuleType
from typing import Optional

from tarnel.common.credential_store import usable_keyring

DB_SECRET_SERVICE = "tarnel-db"
MONGODB_URI_ACCOUNT = "tarnel.mongodb_uri"
PG_DSN_ACCOUNT = "tarnel.pg_dsn"
PALANTIR_TOKEN_ACCOUNT = "tarnel.palantir_token"

STORE_REQUIRED_MESSAGE = (
    "OS credential storage is required to store local database secrets. Install/enable a keyring backend "
    "(macOS Keychain, Windows Credential Manager, or Linux Secret Service/libsecret) and retry."
)


def _require_keyring() -> ModuleType:
    keyring = usable_keyring()
    if keyring is None:
        raise RuntimeError(STORE_REQUIRED_MESSAGE)
    return keyring


def store_db_secret(account: str, value: str) -> None:
    """Stores the value trimmed of surrounding white space; an empty result is refused."""
    secret = value.strip()
    if not secret:
        raise ValueError("Cannot store an empty database secret.")
    keyring = _require_keyring()
    try:
        keyring.set_password(DB_SECRET_SERVICE, account, secret)
    except Exception as exc:  # every backend failure becomes the one message
        raise RuntimeError(f"Could not store database secret in OS credential storage: {exc}") from exc


def load_db_secret(account: str) -> Optional[str]:
    """The stored secret, or None when there is no entry or it is empty."""
    keyring = _require_keyring()
    try:
        secret = keyring.get_password(DB_SECRET_SERVICE, account)
    except Exception as exc:  # every backend failure becomes the one message
        raise RuntimeError(f"Could not read database secret from OS credential storage: {exc}") from exc
    return secret or None


def delete_db_secret(account: str) -> None:
    """Removes the entry; a missing entry or a failure of the store is ignored."""
    keyring = _require_keyring()
    try:
        keyring.delete_password(DB_SECRET_SERVICE, account)
    except Exception:
        # Deleting is best effort once the store is reachable: the config file
        # no longer names the entry, so a leftover item is never read.
        pass

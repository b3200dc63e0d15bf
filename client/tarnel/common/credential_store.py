"""The operating system's credential store, reached through the keyring library.

Entries are shared with the C++ tools: keyring's Secret Service backend writes
items with the attributes "service" and "username", which the tools read and
write too.
"""
from __future__ import annotations

from types import ModuleType
from typing import Optional


def usable_keyring() -> Optional[ModuleType]:
    """The keyring module when a working backend is available, else None.

    None means the store cannot be used at all: keyring is not installed, or no
    backend (such as a Secret Service on the session bus) answers.
    """
    try:
        import keyring
        from keyring.backends import fail
    except ImportError:
        return None
    if isinstance(keyring.get_keyring(), fail.Keyring):
        return None
    return keyring

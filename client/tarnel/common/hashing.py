"""Content digests shared with the server (embedding source hashes, cache keys)."""
from __future__ import annotations

import hashlib


def hash_input(data: str | bytes) -> str:
    """Lower-case hex SHA-256 of ``data``; text is hashed as its UTF-8 bytes."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha256(data).hexdigest()

"""Current time as the ISO 8601 text the server stores on annotation and prior records."""
from __future__ import annotations

from datetime import datetime, timezone


def iso_utc(moment: datetime) -> str:
    """``moment`` (an aware datetime) in UTC as ISO 8601 with "+00:00"; the fraction is left out when it is zero."""
    return moment.astimezone(timezone.utc).isoformat()


def utc_now_iso() -> str:
    return iso_utc(datetime.now(timezone.utc))

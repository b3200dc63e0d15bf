"""Interception of google.adk: not built yet. The patch table already names this module, so
importing google.adk applies this patch, which records nothing and changes nothing."""


def adk_patch() -> None:
    """Leaves google.adk exactly as it is."""

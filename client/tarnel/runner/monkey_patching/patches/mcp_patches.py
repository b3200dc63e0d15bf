"""Interception of mcp: not built yet. The patch table already names this module, so
importing mcp applies this patch, which records nothing and changes nothing."""


def mcp_patch() -> None:
    """Leaves mcp exactly as it is."""

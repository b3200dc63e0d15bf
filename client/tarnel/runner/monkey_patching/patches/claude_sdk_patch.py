"""Interception of claude_agent_sdk: not built yet. The patch table already names this module, so
importing claude_agent_sdk applies this patch, which records nothing and changes nothing."""


def claude_sdk_patch() -> None:
    """Leaves claude_agent_sdk exactly as it is."""

"""Interception of agents: not built yet. The patch table already names this module, so
importing agents applies this patch, which records nothing and changes nothing."""


def openai_agents_patch() -> None:
    """Leaves agents exactly as it is."""

"""Interception of langchain_core: not built yet. The patch table already names this module, so
importing langchain_core applies this patch, which records nothing and changes nothing."""


def langchain_patch() -> None:
    """Leaves langchain_core exactly as it is."""

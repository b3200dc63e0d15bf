"""Interception of urllib3: not built yet. The patch table already names this module, so
importing urllib3 applies this patch, which records nothing and changes nothing."""


def urllib3_patch() -> None:
    """Leaves urllib3 exactly as it is."""

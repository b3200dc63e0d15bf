"""Tarnel recording client: runs a Python agent under recording."""

from tarnel.runner.monkey_patching.patching import apply_all_monkey_patches as _apply_all_monkey_patches

# Libraries the agent imports from now on are patched as they load; calls are
# recorded only where a run is current.
_apply_all_monkey_patches()

"""Tests of the recording client package (installed into .venv in editable mode by scripts/bootstrap)."""

import sys
from pathlib import Path

# Small fakes of what cannot run here (LLM providers), shared with the end-to-end suite.
SUPPORT_DIR = Path(__file__).resolve().parents[2] / "tests" / "support"
if str(SUPPORT_DIR) not in sys.path:
    sys.path.insert(0, str(SUPPORT_DIR))

"""Tests of the recording client package (installed into .venv in editable mode by scripts/bootstrap)."""

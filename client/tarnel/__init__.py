"""Tarnel recording client: runs a Python agent under recording."""

"""Shared foundation of the recording client: constants, configuration, logging and formats."""

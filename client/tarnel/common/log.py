"""The client's console logger "Tarnel": held at CRITICAL so that it stays silent
inside the user's agent and terminal."""
import logging
import sys

from .redaction import redact_secret_like_text

LOGGER_NAME = "Tarnel"
CONSOLE_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"


class RedactingFormatter(logging.Formatter):
    """Masks secret-like text in the whole formatted record, traceback included."""

    def format(self, record):
        return redact_secret_like_text(super().format(record))


def _create_console_logger():
    console = logging.getLogger(LOGGER_NAME)
    # Loading twice must never double the output.
    for handler in list(console.handlers):
        console.removeHandler(handler)
    console.setLevel(logging.CRITICAL)
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(RedactingFormatter(CONSOLE_FORMAT))
    console.addHandler(handler)
    return console


logger = _create_console_logger()

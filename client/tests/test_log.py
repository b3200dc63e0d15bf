"""The client's console logger."""
import importlib
import io
import logging
import re

import tarnel.common.log as log


def test_reloading_never_doubles_the_handler():
    importlib.reload(log)
    importlib.reload(log)
    assert log.logger is logging.getLogger("Tarnel")
    assert len(log.logger.handlers) == 1
    assert log.logger.level == logging.CRITICAL


def test_only_critical_lines_are_written_and_redacted():
    stream = io.StringIO()
    handler = log.logger.handlers[0]
    previous = handler.setStream(stream)
    try:
        log.logger.error("hidden")
        log.logger.critical("shown token: abcdefghij")
    finally:
        handler.setStream(previous)
    assert re.fullmatch(
        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - Tarnel - CRITICAL - shown token: \*{16}\n", stream.getvalue()
    )

"""The import hook and the one-time application of patches, each in a fresh
interpreter (patches are never removed once applied)."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

CLIENT_DIR = Path(__file__).resolve().parents[1]

PRELUDE = """
import json, sys
import tarnel
from tarnel.runner.monkey_patching.interception import is_marked
from tarnel.runner.monkey_patching.patching import applied_prefixes
"""


def _run(code: str, tmp_path: Path | None = None) -> tuple[dict, str]:
    path = [str(CLIENT_DIR)] + ([str(tmp_path)] if tmp_path else [])
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        env={"PATH": "/usr/bin:/bin", "PYTHONPATH": ":".join(path)},
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


def test_a_submodule_import_applies_its_librarys_patch_first():
    result, _ = _run(
        """
        assert "httpx" not in sys.modules
        try:
            import httpxfoo
        except ModuleNotFoundError:
            pass
        after_lookalike = sorted(applied_prefixes())
        import httpx._client
        print(json.dumps([after_lookalike, "httpx" in applied_prefixes(), is_marked(sys.modules["httpx"].Client.__init__)]))
        """
    )
    assert result == [[], True, True]


def test_a_parent_package_import_does_not_apply_a_subpackage_patch(tmp_path):
    (tmp_path / "google" / "adk").mkdir(parents=True)
    (tmp_path / "google" / "adk" / "__init__.py").write_text("")
    result, _ = _run(
        """
        from google import adk
        first = "google.adk" in applied_prefixes()
        import google.adk
        print(json.dumps([first, "google.adk" in applied_prefixes()]))
        """,
        tmp_path,
    )
    assert result == [False, True]


def test_clients_built_before_the_patch_keep_the_librarys_method():
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
                import json, httpx
                before = httpx.Client()
                import tarnel
                from tarnel.runner.monkey_patching.interception import is_marked
                from tarnel.runner.monkey_patching.patching import apply_all_monkey_patches
                apply_all_monkey_patches()
                after = httpx.Client()
                init = httpx.Client.__init__
                print(json.dumps([is_marked(before.send), is_marked(after.send), is_marked(init.__wrapped__)]))
                """
            ),
        ],
        capture_output=True,
        text=True,
        timeout=60,
        env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(CLIENT_DIR)},
    )
    assert done.returncode == 0, done.stderr
    # Applying again wrapped nothing twice.
    assert json.loads(done.stdout) == [False, True, False]


def test_a_missing_library_is_logged_once_and_never_tried_again():
    result, _ = _run(
        """
        import logging
        from tarnel.common.log import logger
        lines = []
        handler = logging.Handler()
        handler.emit = lambda record: lines.append(record.getMessage())
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)

        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name == "aiohttp":
                    raise ModuleNotFoundError("No module named 'aiohttp'", name="aiohttp")

        sys.meta_path.insert(0, Blocker())
        for attempt in range(2):
            try:
                import aiohttp
            except ModuleNotFoundError:
                pass
        print(json.dumps([lines, "aiohttp" in applied_prefixes()]))
        """
    )
    assert result == [["aiohttp not installed, skipping aiohttp patches"], True]


def test_an_installed_library_without_its_patch_target_is_reported_once(tmp_path):
    (tmp_path / "requests").mkdir()
    (tmp_path / "requests" / "__init__.py").write_text("class Other: pass\n")
    result, stderr = _run(
        """
        import requests
        import requests
        print(json.dumps("requests" in applied_prefixes()))
        """,
        tmp_path,
    )
    assert result is True
    assert stderr.count("Tarnel: requests is installed but has no Session; its calls will not be recorded.") == 1

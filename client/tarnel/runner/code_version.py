"""The state of the agent's source code when a run starts, probed with the git
command line and sent with the run's registration as `code_version`.

The probe never raises: a missing git, a folder outside any repository, a
repository without commits or a hanging command end in an unavailable result or
in absent fields. At most five git commands run, one after the other, each
limited to GIT_TIMEOUT_SECONDS.
"""
from __future__ import annotations

import os
import re
import subprocess
from typing import Any, Optional
from urllib.parse import urlsplit

GIT_TIMEOUT_SECONDS = 2.0

_SSH_REMOTE = re.compile(r"^(?:ssh://)?git@([^/:]+)(?::|/)(.+)$")
_SSH_URL_PORT = re.compile(r"^ssh://git@[^/:]+:(\d+)/(.+)$")

# Outcomes of one git command.
_SYSTEM_FAILURE = object()


def _empty_result(status: str, repo_root: Optional[str] = None) -> dict[str, Any]:
    return {
        "type": "git",
        "available": False,
        "status": status,
        "repo_root": repo_root,
        "commit_sha": None,
        "short_commit_sha": None,
        "branch": None,
        "dirty": None,
        "remote_url": None,
        "web_url": None,
        "commit_url": None,
    }


def _git(folder: str, *args: str) -> Any:
    """(exit status, output) of one git command, or _SYSTEM_FAILURE when git could
    not be started, timed out or failed at the system level."""
    # The probe must not take the repository's index lock from under the user's
    # own git commands (a status refresh would).
    environment = dict(os.environ, GIT_OPTIONAL_LOCKS="0", GIT_TERMINAL_PROMPT="0")
    try:
        completed = subprocess.run(
            ["git", "-C", folder, *args],
            capture_output=True,
            text=True,
            encoding="utf-8",
            errors="replace",
            timeout=GIT_TIMEOUT_SECONDS,
            stdin=subprocess.DEVNULL,
            env=environment,
        )
    except (OSError, subprocess.SubprocessError, ValueError):
        return _SYSTEM_FAILURE
    return completed.returncode, completed.stdout


def _optional_answer(folder: str, *args: str) -> Optional[str]:
    """The trimmed output of a command allowed to fail; None for any failure."""
    outcome = _git(folder, *args)
    if outcome is _SYSTEM_FAILURE or outcome[0] != 0:
        return None
    return outcome[1].strip()


def collect_code_version(project_root: Optional[str]) -> dict[str, Any]:
    if not project_root:
        return _empty_result("missing_project_root")
    outcome = _git(os.path.abspath(project_root), "rev-parse", "--show-toplevel")
    if outcome is _SYSTEM_FAILURE:
        return _empty_result("git_unavailable")
    repo_root = outcome[1].strip()
    if outcome[0] != 0 or not repo_root:
        return _empty_result("not_git_repo")

    outcome = _git(repo_root, "rev-parse", "HEAD")
    if outcome is _SYSTEM_FAILURE:
        return _empty_result("git_unavailable")
    if outcome[0] != 0:
        return _empty_result("no_commit", repo_root)
    commit_sha = outcome[1].strip()

    branch = _optional_answer(repo_root, "branch", "--show-current") or None
    status_answer = _optional_answer(repo_root, "status", "--porcelain", "--untracked-files=all")
    dirty = None if status_answer is None else bool(status_answer)
    remote = _optional_answer(repo_root, "remote", "get-url", "origin")
    web_url = normalize_git_remote_url(remote)
    return {
        "type": "git",
        "available": True,
        "status": "dirty" if dirty else "clean",
        "repo_root": repo_root,
        "commit_sha": commit_sha,
        "short_commit_sha": commit_sha[:7],
        "branch": branch,
        "dirty": dirty,
        "remote_url": web_url,
        "web_url": web_url,
        "commit_url": build_commit_url(web_url, commit_sha),
    }


def _strip_repo_path(path: str) -> str:
    path = path.rstrip("/")
    return path[: -len(".git")] if path.endswith(".git") else path


def _bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host else host


def normalize_git_remote_url(remote_url: Optional[str]) -> Optional[str]:
    """The credential-free HTTPS web URL of a git remote, or None."""
    if remote_url is None or not remote_url.strip():
        return None
    text = remote_url.strip()

    ssh = _SSH_REMOTE.match(text)
    if ssh:
        host, path = ssh.group(1), ssh.group(2)
        with_port = _SSH_URL_PORT.match(text)
        if with_port:
            # ssh://git@host:2222/org/repo: the digits are a port, not part of the path.
            path = with_port.group(2)
        path = _strip_repo_path(path)
        if path:
            return f"https://{host}/{path}"

    try:
        parts = urlsplit(text)
        port = parts.port
    except ValueError:
        return None
    if parts.scheme not in ("http", "https") or not parts.netloc or not parts.hostname:
        return None
    path = _strip_repo_path(parts.path)
    if not path or path == "/":
        return None
    netloc = _bracketed(parts.hostname) + (f":{port}" if port is not None else "")
    return f"https://{netloc}{path}"


def _host_is(host: str, domain: str) -> bool:
    return host == domain or host.endswith("." + domain)


def build_commit_url(web_url: Optional[str], commit_sha: Optional[str]) -> Optional[str]:
    """The commit's web page on GitHub's or GitLab's public hosts; None elsewhere."""
    if not web_url or not commit_sha:
        return None
    try:
        host = urlsplit(web_url).hostname or ""
    except ValueError:
        return None
    if _host_is(host, "github.com"):
        return f"{web_url}/commit/{commit_sha}"
    if _host_is(host, "gitlab.com"):
        return f"{web_url}/-/commit/{commit_sha}"
    return None

"""Code version probe against real git repositories in temporary folders."""
import os
import subprocess

import pytest

from tarnel.runner import code_version
from tarnel.runner.code_version import build_commit_url, collect_code_version, normalize_git_remote_url

GIT_ENV = {
    "GIT_AUTHOR_NAME": "t",
    "GIT_AUTHOR_EMAIL": "t@example.com",
    "GIT_COMMITTER_NAME": "t",
    "GIT_COMMITTER_EMAIL": "t@example.com",
    "GIT_CONFIG_GLOBAL": os.devnull,
    "GIT_CONFIG_NOSYSTEM": "1",
}


def git(folder, *args):
    return subprocess.run(
        ["git", "-C", str(folder), *args], check=True, capture_output=True, text=True, env={**os.environ, **GIT_ENV}
    ).stdout.strip()


@pytest.fixture
def repo(tmp_path):
    folder = tmp_path / "repo"
    folder.mkdir()
    git(folder, "init", "-q", "-b", "main")
    (folder / "agent.py").write_text("print('hi')\n")
    git(folder, "add", "agent.py")
    git(folder, "commit", "-q", "-m", "first")
    return folder


UNAVAILABLE_KEYS = ("commit_sha", "short_commit_sha", "branch", "dirty", "remote_url", "web_url", "commit_url")


def test_unavailable_results(tmp_path):
    assert collect_code_version(None)["status"] == "missing_project_root"
    outside = collect_code_version(str(tmp_path))
    assert outside == {"type": "git", "available": False, "status": "not_git_repo", "repo_root": None,
                       **{key: None for key in UNAVAILABLE_KEYS}}
    empty = tmp_path / "empty"
    empty.mkdir()
    git(empty, "init", "-q")
    no_commit = collect_code_version(str(empty))
    assert no_commit["status"] == "no_commit" and no_commit["available"] is False
    assert no_commit["repo_root"] == str(empty)
    assert all(no_commit[key] is None for key in UNAVAILABLE_KEYS)


def test_clean_checkout_then_untracked_file_then_detached_head(repo):
    clean = collect_code_version(str(repo / "."))
    sha = git(repo, "rev-parse", "HEAD")
    assert clean["available"] is True and clean["status"] == "clean" and clean["dirty"] is False
    assert (clean["branch"], clean["commit_sha"], clean["short_commit_sha"]) == ("main", sha, sha[:7])
    assert clean["remote_url"] is clean["web_url"] is clean["commit_url"] is None

    (repo / "notes.txt").write_text("x")
    assert collect_code_version(str(repo))["status"] == "dirty"

    git(repo, "checkout", "-q", "--detach")
    detached = collect_code_version(str(repo))
    assert detached["branch"] is None and detached["commit_sha"] == sha


def test_subfolder_reports_repository_root_and_remote_links(repo):
    git(repo, "remote", "add", "origin", "https://user:secret@github.com/org/agent.git")
    (repo / "sub").mkdir()
    result = collect_code_version(str(repo / "sub"))
    sha = result["commit_sha"]
    assert result["repo_root"] == str(repo)
    assert result["web_url"] == result["remote_url"] == "https://github.com/org/agent"
    assert result["commit_url"] == f"https://github.com/org/agent/commit/{sha}"


def test_missing_git_is_unavailable(repo, monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")
    assert collect_code_version(str(repo))["status"] == "git_unavailable"


def test_hanging_git_is_bounded(repo, monkeypatch, tmp_path):
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    (fake_bin / "git").write_text("#!/bin/sh\nexec /bin/sleep 30\n")
    (fake_bin / "git").chmod(0o755)
    monkeypatch.setenv("PATH", str(fake_bin))
    monkeypatch.setattr(code_version, "GIT_TIMEOUT_SECONDS", 0.2)
    assert collect_code_version(str(repo))["status"] == "git_unavailable"


@pytest.mark.parametrize(
    "remote, web_url",
    [
        ("git@github.com:org/repo.git", "https://github.com/org/repo"),
        ("ssh://git@github.com/org/repo", "https://github.com/org/repo"),
        ("ssh://git@git.example.com:2222/org/repo.git", "https://git.example.com/org/repo"),
        ("git@host:org/repo.git/", "https://host/org/repo"),
        ("https://user:pw@GitLab.com:8443/group/sub/repo.git", "https://gitlab.com:8443/group/sub/repo"),
        ("http://example.org/org/repo/", "https://example.org/org/repo"),
        ("  https://github.com/org/repo  ", "https://github.com/org/repo"),
        ("https://github.com/", None),
        ("https://github.com/.git", None),
        ("file:///srv/repo.git", None),
        ("/srv/repo.git", None),
        ("https://host:notaport/x", None),
        ("", None),
        ("   ", None),
        (None, None),
    ],
)
def test_normalize_git_remote_url(remote, web_url):
    assert normalize_git_remote_url(remote) == web_url


@pytest.mark.parametrize(
    "web_url, commit_url",
    [
        ("https://github.com/o/r", "https://github.com/o/r/commit/abc"),
        ("https://www.github.com/o/r", "https://www.github.com/o/r/commit/abc"),
        ("https://gitlab.com/g/r", "https://gitlab.com/g/r/-/commit/abc"),
        ("https://git.example.com/o/r", None),
        ("https://notgithub.com/o/r", None),
        (None, None),
    ],
)
def test_build_commit_url(web_url, commit_url):
    assert build_commit_url(web_url, "abc") == commit_url
    assert build_commit_url(web_url, None) is None

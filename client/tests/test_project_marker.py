import json
import os
import pathlib
import runpy
import stat

import pytest

from tarnel.common import project_marker
from tarnel.common.project_marker import (
    ProjectIdCache,
    delete_project_configs,
    find_project_root,
    invalidate_project_id_cache,
    read_project_id,
    write_project_id,
)

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"
CASES = json.loads((FIXTURES / "project_marker.json").read_text(encoding="utf-8"))


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(project_marker, "_project_id_cache", ProjectIdCache(clock=fake))
    return fake


def marker_of(root):
    return pathlib.Path(root) / ".tarnel" / ".project_id"


def put_marker(root, content):
    marker_of(root).parent.mkdir(parents=True, exist_ok=True)
    marker_of(root).write_bytes(content.encode("utf-8"))


def test_fixture_is_what_its_script_writes():
    script = runpy.run_path(str(FIXTURES / "gen_project_marker.py"))
    assert (FIXTURES / "project_marker.json").read_text(encoding="utf-8") == script["render"]()


def test_marker_contents_read_as_trimmed_ids(tmp_path, clock):
    for index, case in enumerate(CASES["marker_reads"]):
        root = tmp_path / str(index)
        put_marker(root, case["content"])
        assert read_project_id(root) == case["project_id"], case


def test_written_markers_hold_the_id_and_one_newline(tmp_path, clock):
    for index, case in enumerate(CASES["marker_writes"]):
        root = tmp_path / str(index) / "not-yet-there"
        write_project_id(root, case["project_id"])
        assert marker_of(root).read_bytes() == case["content"].encode("utf-8")
        invalidate_project_id_cache()
        assert read_project_id(root) == case["project_id"]


def test_find_project_root_walks_up_to_the_nearest_regular_marker(tmp_path, monkeypatch):
    put_marker(tmp_path / "outer", "outer-id\n")
    start = tmp_path / "outer" / "a" / "b"
    start.mkdir(parents=True)
    assert find_project_root(start) == tmp_path / "outer"

    # A folder where the marker file should be is no marker: the walk goes on.
    (tmp_path / "outer" / "a" / ".tarnel" / ".project_id").mkdir(parents=True)
    assert find_project_root(start) == tmp_path / "outer"

    monkeypatch.chdir(tmp_path / "outer" / "a")
    assert find_project_root("..") == tmp_path / "outer"
    assert find_project_root(str(tmp_path / "outer" / "a" / "b" / ".." / "..")) == tmp_path / "outer"


def test_find_project_root_is_none_without_a_marker_up_to_the_file_system_root(tmp_path):
    assert find_project_root(tmp_path / "no" / "such" / "folder") is None


def test_a_folder_that_cannot_be_looked_into_holds_no_marker(tmp_path, monkeypatch):
    put_marker(tmp_path, "outer-id\n")
    locked = tmp_path / "locked"
    put_marker(locked, "hidden\n")
    real_lstat = os.lstat

    def lstat(path, *args, **kwargs):
        if pathlib.Path(path).parent == locked / ".tarnel":
            raise PermissionError(13, "Permission denied", str(path))
        return real_lstat(path, *args, **kwargs)

    # The tests run as root, for whom no folder is locked; stand in for EACCES.
    monkeypatch.setattr(project_marker.os, "lstat", lstat)
    assert find_project_root(locked / "sub") == tmp_path


def _link_marker_to(target):
    def link(root):
        (root / ".tarnel").mkdir(parents=True)
        marker_of(root).symlink_to(target)
    return link


def _link_marker_folder_to(target):
    def link(root):
        root.mkdir(parents=True)
        (root / ".tarnel").symlink_to(target, target_is_directory=True)
    return link


# Links in place of the marker or its folder, below a real marker further up:
# never read, never written through. Targets are relative to an outside folder.
LINK_CASES = {
    "marker links to a file": (_link_marker_to, "secret.txt"),
    "marker links to a folder": (_link_marker_to, "folder"),
    "marker is a dangling link": (_link_marker_to, "created-by-write"),
    "marker folder is a link": (_link_marker_folder_to, "other/.tarnel"),
}


@pytest.mark.parametrize("case", LINK_CASES)
def test_linked_markers_are_neither_read_nor_written_through(tmp_path, clock, case):
    make_link, target = LINK_CASES[case]
    outside = tmp_path / "outside"
    (outside / "folder").mkdir(parents=True)
    (outside / "secret.txt").write_text("API_KEY=sk-secret\n")
    put_marker(outside / "other", "other-project\n")
    put_marker(tmp_path / "outer", "outer-id\n")
    root = tmp_path / "outer" / "p"
    make_link(outside / target)(root)
    before = {path: path.read_bytes() for path in outside.rglob("*") if path.is_file()}

    assert find_project_root(root / "sub") == tmp_path / "outer"
    with pytest.raises(OSError):
        read_project_id(root)
    with pytest.raises(OSError) as refused:
        write_project_id(root, "new-id")
    assert "symbolic link" in str(refused.value)

    assert {path: path.read_bytes() for path in outside.rglob("*") if path.is_file()} == before
    assert not (outside / "created-by-write").exists()
    with pytest.raises(OSError):
        read_project_id(root)  # the refused write cached nothing


def test_oversized_or_special_markers_are_no_markers(tmp_path, clock):
    put_marker(tmp_path, "outer-id\n")
    put_marker(tmp_path / "big", "id" + " " * 4095)
    (tmp_path / "fifo" / ".tarnel").mkdir(parents=True)
    os.mkfifo(marker_of(tmp_path / "fifo"))
    for name in ("big", "fifo"):
        assert find_project_root(tmp_path / name) == tmp_path
        with pytest.raises(OSError):
            read_project_id(tmp_path / name)
    # 4 KiB exactly is still a marker.
    put_marker(tmp_path / "big", "id" + " " * 4094)
    assert find_project_root(tmp_path / "big") == tmp_path / "big"
    assert read_project_id(tmp_path / "big") == "id"


def test_writing_replaces_the_marker_whole_with_the_usual_modes(tmp_path, clock):
    previous = os.umask(0o022)
    try:
        put_marker(tmp_path, "old\n")
        write_project_id(tmp_path, "new")
        write_project_id(tmp_path / "fresh", "fresh-id")
    finally:
        os.umask(previous)
    assert marker_of(tmp_path).read_bytes() == b"new\n"
    for root in (tmp_path, tmp_path / "fresh"):
        assert os.listdir(root / ".tarnel") == [".project_id"]  # no temporary file left behind
        assert stat.S_IMODE(marker_of(root).stat().st_mode) == 0o644
    assert stat.S_IMODE((tmp_path / "fresh" / ".tarnel").stat().st_mode) == 0o755


def test_reads_within_the_cache_lifetime_do_not_read_the_file_again(tmp_path, clock):
    put_marker(tmp_path, "first\n")
    assert read_project_id(tmp_path) == "first"
    put_marker(tmp_path, "second\n")  # rewritten by another process
    clock.now += 299.9
    assert read_project_id(tmp_path) == "first"
    clock.now += 0.1  # exactly 300 s after the entry was stored: expired
    assert read_project_id(tmp_path) == "second"


def test_the_cache_key_is_the_absolute_marker_path(tmp_path, clock, monkeypatch):
    put_marker(tmp_path / "p", "first\n")
    assert read_project_id(tmp_path / "p") == "first"
    put_marker(tmp_path / "p", "second\n")
    monkeypatch.chdir(tmp_path)
    assert read_project_id("p") == "first"
    assert read_project_id("p/sub/..") == "first"


def test_a_missing_marker_fails_and_is_not_cached(tmp_path, clock):
    with pytest.raises(FileNotFoundError):
        read_project_id(tmp_path)
    put_marker(tmp_path, "late\n")
    assert read_project_id(tmp_path) == "late"


def test_a_marker_that_is_no_valid_utf8_fails(tmp_path, clock):
    marker_of(tmp_path).parent.mkdir()
    marker_of(tmp_path).write_bytes(b"\xffid\n")
    with pytest.raises(UnicodeDecodeError):
        read_project_id(tmp_path)


def test_the_writer_reads_its_own_marker_without_the_file(tmp_path, clock):
    put_marker(tmp_path, "old\n")
    assert read_project_id(tmp_path) == "old"
    write_project_id(tmp_path, "new")
    marker_of(tmp_path).write_text("tampered\n")
    assert read_project_id(tmp_path) == "new"


def test_a_failed_write_leaves_the_cache_as_it_was(tmp_path, clock):
    put_marker(tmp_path, "old\n")
    assert read_project_id(tmp_path) == "old"
    marker_of(tmp_path).unlink()
    marker_of(tmp_path).mkdir()  # the file cannot be written now
    with pytest.raises(IsADirectoryError):
        write_project_id(tmp_path, "new")
    assert read_project_id(tmp_path) == "old"


def test_invalidation_drops_one_root_or_all(tmp_path, clock):
    for name in ("a", "b"):
        put_marker(tmp_path / name, "old\n")
        assert read_project_id(tmp_path / name) == "old"
        put_marker(tmp_path / name, "new\n")
    invalidate_project_id_cache(tmp_path / "a")
    assert read_project_id(tmp_path / "a") == "new"
    assert read_project_id(tmp_path / "b") == "old"
    invalidate_project_id_cache()
    assert read_project_id(tmp_path / "b") == "new"


def test_deleting_removes_the_marker_and_its_folder_when_left_empty(tmp_path, clock):
    write_project_id(tmp_path / "p", "id-1")
    put_marker(tmp_path / "q", "id-2\n")
    (tmp_path / "q" / ".tarnel" / "notes.txt").write_text("keep me")

    delete_project_configs([tmp_path / "p", str(tmp_path / "q")], home_data_dir=tmp_path / "home" / ".tarnel")

    assert not (tmp_path / "p" / ".tarnel").exists()
    assert not marker_of(tmp_path / "q").exists()
    assert (tmp_path / "q" / ".tarnel" / "notes.txt").read_text() == "keep me"
    with pytest.raises(FileNotFoundError):
        read_project_id(tmp_path / "p")  # the cached id went with the marker


def test_deleting_the_marker_of_the_home_folder_keeps_the_home_data_folder(tmp_path, clock):
    home = tmp_path / "home"
    (home / ".tarnel" / "db").mkdir(parents=True)
    (home / ".tarnel" / "db" / "runs.sqlite").write_bytes(b"data")
    write_project_id(home, "home-project")

    delete_project_configs([home], home_data_dir=home / ".tarnel")

    assert (home / ".tarnel" / "db" / "runs.sqlite").read_bytes() == b"data"
    assert not marker_of(home).exists()

    # Even when nothing else is in it yet, the home data folder stays.
    (home / ".tarnel" / "db" / "runs.sqlite").unlink()
    (home / ".tarnel" / "db").rmdir()
    write_project_id(home, "home-project")
    link_to_home = tmp_path / "home-data-link"
    link_to_home.symlink_to(home / ".tarnel")
    delete_project_configs([home], home_data_dir=link_to_home)
    assert (home / ".tarnel").is_dir() and not marker_of(home).exists()


def test_deleting_never_follows_a_linked_marker_folder(tmp_path, clock):
    put_marker(tmp_path / "target", "other-project\n")
    (tmp_path / "p").mkdir()
    (tmp_path / "p" / ".tarnel").symlink_to(tmp_path / "target" / ".tarnel")

    delete_project_configs([tmp_path / "p"], home_data_dir=tmp_path / "home")

    assert (tmp_path / "p" / ".tarnel").is_symlink()
    assert marker_of(tmp_path / "target").read_text() == "other-project\n"


def test_deleting_a_location_without_marker_fails_nothing_and_drops_its_cache_entry(tmp_path, clock):
    put_marker(tmp_path / "p", "cached\n")
    assert read_project_id(tmp_path / "p") == "cached"
    marker_of(tmp_path / "p").unlink()
    (tmp_path / "p" / ".tarnel").rmdir()
    (tmp_path / "folder-marker" / ".tarnel" / ".project_id").mkdir(parents=True)
    (tmp_path / "a-file").write_text("x")

    delete_project_configs(
        [tmp_path / "p", tmp_path / "missing", tmp_path / "a-file", tmp_path / "folder-marker"],
        home_data_dir=tmp_path / "home",
    )

    with pytest.raises(FileNotFoundError):
        read_project_id(tmp_path / "p")
    assert (tmp_path / "folder-marker" / ".tarnel" / ".project_id").is_dir()


def test_a_failed_deletion_stops_the_list(tmp_path, clock):
    put_marker(tmp_path / "later", "id\n")
    unusable = tmp_path / ("x" * 300)  # longer than any file name may be
    with pytest.raises(OSError) as failure:
        delete_project_configs([unusable, tmp_path / "later"], home_data_dir=tmp_path / "home")
    assert str(unusable) in str(failure.value)
    assert marker_of(tmp_path / "later").exists()

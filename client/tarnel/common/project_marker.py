"""The project marker: `.tarnel/.project_id` in a project's root folder holds
the id of the stored project that the folder tree belongs to.

Reads go through a process-wide cache (300 s on a monotonic clock), so a marker
that another process rewrites is seen here only once its entry expires, unless
this process wrote or removed it.
"""
from __future__ import annotations

import errno
import os
import threading
import time
from pathlib import Path
from typing import Callable, Iterable, Optional, Union

from tarnel.common.constants import PROJECT_CONFIG_DIR, PROJECT_ID_FILE, TARNEL_HOME

PathLike = Union[str, "os.PathLike[str]"]

PROJECT_ID_CACHE_SECONDS = 300.0


class ProjectIdCache:
    """Marker path -> (expiry, project id) under one lock.

    The lock is held across the file read of a miss, so concurrent readers wait
    for each other; marker reads are short.
    """

    def __init__(self, clock: Callable[[], float] = time.monotonic) -> None:
        self._clock = clock
        self._lock = threading.Lock()
        self._entries: dict[str, tuple[float, str]] = {}

    def get_or_load(self, key: str, load: Callable[[], str]) -> str:
        now = self._clock()
        with self._lock:
            entry = self._entries.get(key)
            if entry is not None and entry[0] > now:
                return entry[1]
            # Expired entries of other markers go too, so the map stays as small
            # as the set of markers read in the last few minutes.
            self._entries = {k: v for k, v in self._entries.items() if v[0] > now}
            project_id = load()
            self._entries[key] = (self._clock() + PROJECT_ID_CACHE_SECONDS, project_id)
            return project_id

    def put(self, key: str, project_id: str) -> None:
        with self._lock:
            self._entries[key] = (self._clock() + PROJECT_ID_CACHE_SECONDS, project_id)

    def drop(self, key: Optional[str] = None) -> None:
        with self._lock:
            if key is None:
                self._entries.clear()
            else:
                self._entries.pop(key, None)


_project_id_cache = ProjectIdCache()


def _absolute(path: PathLike) -> Path:
    return Path(os.path.abspath(os.fspath(path)))


def _marker_path(project_root: PathLike) -> Path:
    return _absolute(project_root) / PROJECT_CONFIG_DIR / PROJECT_ID_FILE


def find_project_root(start_path: PathLike) -> Optional[Path]:
    """The nearest folder at or above `start_path` whose marker is a regular file."""
    start = _absolute(start_path)
    for folder in (start, *start.parents):
        if (folder / PROJECT_CONFIG_DIR / PROJECT_ID_FILE).is_file():
            return folder
    return None


def _read_marker(marker: Path) -> str:
    with open(marker, encoding="utf-8", newline="") as handle:
        return handle.read().strip()


def read_project_id(project_root: PathLike) -> str:
    """The project id in the marker under `project_root`; raises OSError when
    the marker is missing or unreadable (nothing is cached then)."""
    marker = _marker_path(project_root)
    return _project_id_cache.get_or_load(str(marker), lambda: _read_marker(marker))


def write_project_id(project_root: PathLike, project_id: str) -> None:
    marker = _marker_path(project_root)
    marker.parent.mkdir(parents=True, exist_ok=True)
    with open(marker, "w", encoding="utf-8", newline="") as handle:
        handle.write(f"{project_id}\n")
    _project_id_cache.put(str(marker), project_id)


def invalidate_project_id_cache(project_root: Optional[PathLike] = None) -> None:
    """Drops the cached id of one root, or every cached id without a root."""
    _project_id_cache.drop(None if project_root is None else str(_marker_path(project_root)))


def delete_project_configs(locations: Iterable[PathLike], *, home_data_dir: PathLike = TARNEL_HOME) -> None:
    """Removes the marker of each location: the marker file, then its `.tarnel`
    folder only when that is left empty and is not the home data folder.

    Symbolic links are never followed: a `.tarnel` that is a link is left
    alone. A location without a marker fails nothing. The first failure of the
    file system stops the list; the later locations are left untouched.
    """
    for location in locations:
        try:
            _remove_marker(_absolute(location), home_data_dir)
        finally:
            invalidate_project_id_cache(location)


def _remove_marker(location: Path, home_data_dir: PathLike) -> None:
    try:
        location_fd = os.open(location, os.O_RDONLY | os.O_DIRECTORY)
    except (FileNotFoundError, NotADirectoryError):
        return
    except OSError as exc:
        raise _with_path(exc, location) from None
    try:
        config_dir = location / PROJECT_CONFIG_DIR
        try:
            config_fd = os.open(
                PROJECT_CONFIG_DIR, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=location_fd
            )
        except OSError as exc:
            if exc.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
                return
            raise _with_path(exc, config_dir) from None
        try:
            try:
                os.unlink(PROJECT_ID_FILE, dir_fd=config_fd)
            except (FileNotFoundError, IsADirectoryError):
                pass  # no marker; a folder in its place is not ours to remove
            except OSError as exc:
                raise _with_path(exc, config_dir / PROJECT_ID_FILE) from None
            if _same_folder(config_fd, home_data_dir):
                return
        finally:
            os.close(config_fd)
        try:
            os.rmdir(PROJECT_CONFIG_DIR, dir_fd=location_fd)
        except OSError as exc:
            if exc.errno not in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOENT, errno.ENOTDIR):
                raise _with_path(exc, config_dir) from None
    finally:
        os.close(location_fd)


def _same_folder(folder_fd: int, other: PathLike) -> bool:
    try:
        other_stat = os.stat(other)
    except OSError:
        return False
    folder_stat = os.fstat(folder_fd)
    return (folder_stat.st_dev, folder_stat.st_ino) == (other_stat.st_dev, other_stat.st_ino)


def _with_path(exc: OSError, path: Path) -> OSError:
    return OSError(exc.errno, exc.strerror, str(path))

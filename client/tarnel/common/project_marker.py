"""The project marker: `.tarnel/.project_id` in a project's root folder holds
the id of the stored project that the folder tree belongs to.

Reads go through a process-wide cache (300 s on a monotonic clock), so a marker
that another process rewrites is seen here only once its entry expires, unless
this process wrote or removed it.
"""
from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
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


# A marker is never read or written through a symbolic link: a link in place
# of `.tarnel` or `.project_id` could otherwise show any file of the user (or
# /proc/self/environ) as a project id, or have that file overwritten.
MAX_MARKER_BYTES = 4096


def _holds_marker(folder: Path) -> bool:
    """Whether `folder` holds a marker that a read can accept: `.tarnel` a real
    folder, `.project_id` a regular file (neither a link) of at most 4 KiB."""
    config_dir = folder / PROJECT_CONFIG_DIR
    try:
        if not stat.S_ISDIR(os.lstat(config_dir).st_mode):
            return False
        info = os.lstat(config_dir / PROJECT_ID_FILE)
    except OSError:
        # A folder that cannot be looked into (no permission, a file in the
        # way) holds no marker; the walk goes on upwards.
        return False
    return stat.S_ISREG(info.st_mode) and info.st_size <= MAX_MARKER_BYTES


def find_project_root(start_path: PathLike) -> Optional[Path]:
    """The nearest folder at or above `start_path` that holds a marker:
    `.tarnel` a real folder and `.project_id` a regular file of at most 4 KiB,
    neither of them a symbolic link."""
    start = _absolute(start_path)
    for folder in (start, *start.parents):
        if _holds_marker(folder):
            return folder
    return None


def _open_marker_folder(config_dir: Path, marker: Path) -> int:
    """`.tarnel` opened as a real folder; a link in its place is refused."""
    try:
        return os.open(config_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as exc:
        if os.path.islink(config_dir):
            raise OSError(errno.ELOOP, "Project marker folder is a symbolic link", str(config_dir)) from None
        raise _with_path(exc, marker) from None


def _read_marker(marker: Path) -> str:
    dir_fd = _open_marker_folder(marker.parent, marker)
    try:
        # O_NONBLOCK so that a FIFO in the marker's place cannot stall the reader.
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        try:
            fd = os.open(PROJECT_ID_FILE, flags, dir_fd=dir_fd)
        except OSError as exc:
            if exc.errno == errno.ELOOP:
                raise OSError(errno.ELOOP, "Project marker is a symbolic link", str(marker)) from None
            raise _with_path(exc, marker) from None
    finally:
        os.close(dir_fd)
    with os.fdopen(fd, "rb") as handle:
        mode = os.fstat(handle.fileno()).st_mode
        if not stat.S_ISREG(mode):
            code = errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL
            raise OSError(code, "Project marker is not a regular file", str(marker))
        content = handle.read(MAX_MARKER_BYTES + 1)
    if len(content) > MAX_MARKER_BYTES:
        raise OSError(errno.EFBIG, f"Project marker is larger than {MAX_MARKER_BYTES} bytes", str(marker))
    return content.decode("utf-8").strip()


def read_project_id(project_root: PathLike) -> str:
    """The project id in the marker under `project_root`; raises OSError when
    the marker is missing, unreadable, larger than 4 KiB, not a regular file, or
    when it or `.tarnel` is a symbolic link (nothing is cached then)."""
    marker = _marker_path(project_root)
    return _project_id_cache.get_or_load(str(marker), lambda: _read_marker(marker))


def write_project_id(project_root: PathLike, project_id: str) -> None:
    """Writes the marker (creating `.tarnel` and missing parents) and caches the id.

    The id goes to a temporary file in `.tarnel` that is renamed over the
    marker, so readers see the old or the new marker, never a partial one.
    Refuses (OSError ELOOP) when `.tarnel` or the marker is a symbolic link.
    On failure the cache is left as it was.
    """
    marker = _marker_path(project_root)
    marker.parent.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.mkdir(marker.parent)
    except FileExistsError:
        pass
    dir_fd = _open_marker_folder(marker.parent, marker)
    try:
        _write_marker(dir_fd, marker, f"{project_id}\n".encode("utf-8"))
    finally:
        os.close(dir_fd)
    _project_id_cache.put(str(marker), project_id)


def _write_marker(dir_fd: int, marker: Path, content: bytes) -> None:
    try:
        is_link = stat.S_ISLNK(os.lstat(PROJECT_ID_FILE, dir_fd=dir_fd).st_mode)
    except FileNotFoundError:
        is_link = False
    if is_link:
        raise OSError(errno.ELOOP, "Project marker is a symbolic link; not writing through it", str(marker))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(16):
        temporary = f"{PROJECT_ID_FILE}.{os.getpid()}.{secrets.token_hex(8)}.tmp"
        try:
            fd = os.open(temporary, flags, 0o666, dir_fd=dir_fd)
            break
        except FileExistsError:
            continue
        except OSError as exc:
            raise _with_path(exc, marker) from None
    else:
        raise OSError(errno.EEXIST, "No free temporary name for the project marker", str(marker))
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(content)
        os.replace(temporary, PROJECT_ID_FILE, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    except OSError as exc:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary, dir_fd=dir_fd)
        raise _with_path(exc, marker) from None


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

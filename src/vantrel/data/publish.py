"""Building a directory beside its target and moving it into place in one step.

A build runs in ``.<target name>.<purpose>-<pid>-<random>`` next to the
target, so a process killed mid-way leaves the target as it was and a
folder whose owner no longer runs; :func:`remove_stale` deletes such folders
on the next build.  :func:`replace_directory` swaps the finished folder in
with one atomic exchange where the system offers it (Linux ``renameat2``),
else with two renames.

Two builds of one target never overlap: :func:`claimed` holds a lock on
``.<target name>.lock`` beside it from the start of a build to its end (the
system releases it when its holder dies), so a second build waits for the
first and then sees what the first published.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import fcntl
import os
import pathlib
import re
import shutil
import tempfile
import time

__all__ = ["building_directory", "claimed", "process_alive", "remove_stale", "replace_directory", "umask_mode"]

#: A folder without a parseable owner is stale after this many seconds untouched.
ORPHAN_AGE = 24 * 3600
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def umask_mode(mode: int = 0o777) -> int:
    """``mode`` less the process's umask (read without changing it where the system tells it)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return mode & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mode & ~mask


def building_directory(target: pathlib.Path, purpose: str) -> pathlib.Path:
    """Create the empty folder a build of ``target`` writes into, with the mode a new directory gets."""
    target.parent.mkdir(parents=True, exist_ok=True)
    folder = pathlib.Path(tempfile.mkdtemp(prefix=".{}.{}-{}-".format(target.name, purpose, os.getpid()),
                                           dir=target.parent))
    # mkdtemp makes it private; once moved into place it is the target, made as mkdir would.
    os.chmod(folder, umask_mode())
    return folder


@contextlib.contextmanager
def claimed(target: pathlib.Path):
    """Hold the build lock of ``target`` for the block, waiting while another process holds it.

    The lock file is removed on the way out; a waiter that then holds the
    lock of a removed file tries again on the current one.
    """
    target.parent.mkdir(parents=True, exist_ok=True)
    path = target.parent / ".{}.lock".format(target.name)
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                current = os.stat(path)
            except FileNotFoundError:
                current = None
            held = os.fstat(fd)
            if current is not None and (current.st_dev, current.st_ino) == (held.st_dev, held.st_ino):
                break
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.write(fd, "{}\n".format(os.getpid()).encode())
        yield
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass
        os.close(fd)


def process_alive(pid: int) -> bool:
    """Whether a process ``pid`` runs (one of another user counts as running)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale(target: pathlib.Path, purpose: str) -> list[pathlib.Path]:
    """Delete the build folders of ``target`` whose owner process is gone.

    Returns
    -------
    list of pathlib.Path
        The folders removed.
    """
    pattern = re.compile(r"^\.{}\.{}-(?:(\d+)-)?".format(re.escape(target.name), re.escape(purpose)))
    removed = []
    try:
        entries = list(target.parent.iterdir())
    except OSError:
        return removed
    for entry in entries:
        match = pattern.match(entry.name)
        if match is None or not entry.is_dir() or entry.is_symlink():
            continue
        pid = match.group(1)
        if pid is not None:
            stale = int(pid) != os.getpid() and not process_alive(int(pid))
        else:
            try:
                stale = time.time() - entry.stat().st_mtime > ORPHAN_AGE
            except OSError:
                continue
        if stale:
            shutil.rmtree(entry, ignore_errors=True)
            removed.append(entry)
    return removed


def _exchange(first: pathlib.Path, second: pathlib.Path) -> bool:
    """Swap two paths atomically; False where the system cannot."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    result = renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE)
    return result == 0


def replace_directory(built: pathlib.Path, target: pathlib.Path) -> None:
    """Move ``built`` to ``target``, replacing what is there; the old content is deleted afterwards."""
    if not target.exists():
        os.rename(built, target)
        return
    if _exchange(built, target):
        shutil.rmtree(built, ignore_errors=True)  # now the old content
        return
    retired = pathlib.Path(tempfile.mkdtemp(prefix=".{}.retired-{}-".format(target.name, os.getpid()),
                                            dir=target.parent))
    os.rmdir(retired)
    os.rename(target, retired)
    try:
        os.rename(built, target)
    except OSError:
        os.rename(retired, target)
        raise
    shutil.rmtree(retired, ignore_errors=True)

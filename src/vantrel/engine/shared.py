"""A result table that worker processes on this machine fill in place.

Worker processes of a pool return what they compute by pickling it back
through a pipe: for a panel factor that is the whole date x stock table
again (150 MB for 5,000 stocks over 15 years), copied twice more on the
way.  A :class:`SharedTable` is instead a float64 array in a file of the
machine's shared memory (``/dev/shm``), mapped by the main process and by
each worker that writes its rows: nothing is sent back but a flag.

A worker on another machine (a Dask cluster) cannot open the file and
returns its rows as before, so the same jobs run on every executor.  The
space is reserved before anything is written (a full ``/dev/shm`` means the
ordinary route, never a crash), the file is removed as soon as the workers
are done (the main process keeps its mapping), and files left by a process
that was killed are removed by the next one.
"""

import os
import uuid

import numpy as np

SHARED_MEMORY = "/dev/shm"
_PREFIX = "vantrel-table-"


class SharedTable:
    """A float64 matrix (column-major) in shared memory, or None from :meth:`create` when none can be had.

    Attributes
    ----------
    array : numpy.ndarray
        The main process's view; it stays valid after :meth:`release`.
    spec : tuple
        What a worker needs to map it: (path, rows, columns).
    """

    def __init__(self, path, shape):
        self.path = path
        self.spec = (path, int(shape[0]), int(shape[1]))
        self.array = _map(self.spec, mode="r+").view(np.ndarray)

    @classmethod
    def create(cls, shape):
        """A new table of ``shape``, or None when shared memory is missing or too small."""
        if not os.path.isdir(SHARED_MEMORY) or not hasattr(os, "posix_fallocate"):
            return None
        _remove_orphans()
        size = max(1, int(shape[0]) * int(shape[1]) * 8)
        path = os.path.join(SHARED_MEMORY, "{}{}-{}".format(_PREFIX, os.getpid(), uuid.uuid4().hex))
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError:
            return None
        try:
            try:
                os.posix_fallocate(fd, 0, size)  # every page now, so no write can fault for want of space
            except OSError:
                os.unlink(path)
                return None
        finally:
            os.close(fd)
        try:
            return cls(path, shape)
        except BaseException:
            os.unlink(path)
            raise

    def release(self):
        """Remove the file; the main process's array stays readable."""
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def rows_of(spec, begin, end):
    """In a worker: rows ``begin`` to ``end`` of the shared table ``spec``, writable; None when it is not here."""
    try:
        table = _map(spec, mode="r+")
    except OSError:
        return None
    return table[begin:end]


def _map(spec, mode):
    path, rows, columns = spec
    if rows * columns == 0:
        return np.empty((rows, columns), order="F")
    return np.memmap(path, dtype=np.float64, mode=mode, shape=(rows, columns), order="F")


def _remove_orphans():
    """Remove the tables of processes that no longer run."""
    try:
        names = [name for name in os.listdir(SHARED_MEMORY) if name.startswith(_PREFIX)]
    except OSError:
        return
    for name in names:
        try:
            pid = int(name[len(_PREFIX):].split("-", 1)[0])
        except ValueError:
            continue
        if pid == os.getpid() or _alive(pid):
            continue
        try:
            os.unlink(os.path.join(SHARED_MEMORY, name))
        except OSError:
            pass


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True

"""A result table that worker processes on this machine fill in place.

Worker processes of a pool return what they compute by pickling it back
through a pipe: for a panel factor that is the whole date x stock table
again (150 MB for 5,000 stocks over 15 years), copied twice more on the
way.  A :class:`SharedTable` is instead a float64 array in a file of the
machine's shared memory (``/dev/shm``), mapped by the main process and by
each worker that writes its rows: nothing is sent back but a flag.

A worker on another machine (a Dask cluster) cannot open the file and
returns its rows as before, so the same jobs run on every executor.  Each
worker reserves the space of its rows before it writes them (the file is
made empty, and the pages are found and cleared by the workers side by
side rather than by the main process before they start); rows it cannot
reserve (``/dev/shm`` is full) are sent back instead, never a crash.  The
file is removed as soon as the workers are done (the main process keeps its
mapping), and the files of a main process that was killed are removed by
its workers as they end (or, failing that, by the next run).
"""

import mmap
import os
import uuid

import numpy as np

SHARED_MEMORY = "/dev/shm"
_PREFIX = "vantrel-table-"
_POPULATE = getattr(mmap, "MAP_POPULATE", 0)  # Linux: map the pages at once rather than fault them one by one


class SharedTable:
    """A float64 matrix (row-major) in shared memory; :meth:`create` gives None when none can be had.

    Attributes
    ----------
    spec : tuple
        What a worker needs to map its rows (:func:`rows_of`): (path, rows, columns).
    """

    def __init__(self, path, shape):
        self.path = path
        self.spec = (path, int(shape[0]), int(shape[1]))

    @classmethod
    def create(cls, shape):
        """A new table of ``shape`` (no space reserved yet), or None when shared memory is missing or too small."""
        if not os.path.isdir(SHARED_MEMORY) or not hasattr(os, "posix_fallocate"):
            return None
        _remove_orphans()
        size = max(1, int(shape[0]) * int(shape[1]) * 8)
        try:
            room = os.statvfs(SHARED_MEMORY)
        except OSError:
            return None
        if room.f_bavail * room.f_frsize < size:
            return None
        path = os.path.join(SHARED_MEMORY, "{}{}-{}".format(_PREFIX, os.getpid(), uuid.uuid4().hex))
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError:
            return None
        try:
            os.ftruncate(fd, size)  # holes: each worker reserves its own rows
        except OSError:
            os.unlink(path)
            return None
        finally:
            os.close(fd)
        return cls(path, shape)

    def result(self):
        """The whole table as this process's array (valid after :meth:`release`).

        Call it once every row is written (rows sent back instead are
        holes: copy the table before writing them in).
        """
        return _rows(self.spec, 0, self.spec[1])

    def release(self):
        """Remove the file; arrays already mapped stay readable."""
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def rows_of(spec, begin, end):
    """In a worker: rows ``begin`` to ``end`` of the shared table ``spec``, writable, their space reserved; None
    when the table is not here or shared memory has no room for them."""
    try:
        return _rows(spec, begin, end, reserve=True)
    except OSError:
        return None


def _rows(spec, begin, end, reserve=False):
    """Rows ``begin`` to ``end`` of a table, mapped with their pages in place (one system call, no faults);
    with ``reserve``, their pages are first allocated (so that no write can fault for want of space)."""
    path, rows, columns = spec
    count = (end - begin) * columns
    if count == 0:
        return np.empty((end - begin, columns))
    start, stop = begin * columns * 8, end * columns * 8
    base = start - start % mmap.ALLOCATIONGRANULARITY
    with open(path, "r+b") as handle:
        if reserve:
            os.posix_fallocate(handle.fileno(), start, stop - start)
        mapped = mmap.mmap(handle.fileno(), stop - base, flags=mmap.MAP_SHARED | _POPULATE,
                           prot=mmap.PROT_READ | mmap.PROT_WRITE, offset=base)
    return np.frombuffer(mapped, dtype=np.float64, count=count, offset=start - base).reshape(end - begin, columns)


def remove_tables_of(pid):
    """Remove the tables process ``pid`` made (by a worker once that process is gone)."""
    prefix = "{}{}-".format(_PREFIX, int(pid))
    try:
        names = [name for name in os.listdir(SHARED_MEMORY) if name.startswith(prefix)]
    except OSError:
        return
    for name in names:
        try:
            os.unlink(os.path.join(SHARED_MEMORY, name))
        except OSError:
            pass


def _remove_orphans():
    """Remove the tables of processes that no longer run."""
    from ..data.publish import process_alive

    try:
        names = [name for name in os.listdir(SHARED_MEMORY) if name.startswith(_PREFIX)]
    except OSError:
        return
    for name in names:
        try:
            pid = int(name[len(_PREFIX):].split("-", 1)[0])
        except ValueError:
            continue
        if pid == os.getpid() or process_alive(pid):
            continue
        try:
            os.unlink(os.path.join(SHARED_MEMORY, name))
        except OSError:
            pass


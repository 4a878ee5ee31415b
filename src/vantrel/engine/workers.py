"""Worker processes of an evaluation: one warm pool per process.

The pool is forked after the feed is built, so every worker reads the one
copy of the feed's tables the main process holds (pages shared
copy-on-write, never written) and starts without importing anything or
reading the bundle again.  It stays warm for later evaluations of the same
bundle with the same number of workers.  So the engine itself keeps no
thread alive when a pool starts (its progress bars run no monitor thread).
When the process runs other threads anyway (the caller's own, a Dask
client's), forking is unsafe; the workers then start from a fork server and
build their own feed, and the evaluation says so, naming the threads.

Workers never outlive the run: they ignore Ctrl-C (the main process stops
them), and are killed when an evaluation fails or is interrupted, since a
running ``compute`` may never return.  When the main process dies (even by
SIGKILL), a watchdog thread in each worker sees it, removes the shared
result tables the main process had open and ends the worker; a fork
server, whose workers hold it open, ends once they have.
"""

import concurrent.futures
import gc
import multiprocessing
import os
import signal
import sys
import threading
import time

from .cells import run_chunk

STOP_GRACE_SECONDS = 2.0
"""How long stopped workers get to exit on SIGTERM before they are killed."""

# The warm pool of this process (main side).
_POOL = None
# In a worker: (progress counters, this worker's slot).
_WORKER = None


class WorkersUnavailable(OSError):
    """No worker process can be started here (shared memory is full or missing)."""


class WarmPool:
    """A process pool for evaluating chunks, with per-worker progress counters.

    Parameters
    ----------
    workers : int
    bundle_path : str
        The bundle whose feed the workers hold.
    """

    def __init__(self, workers, bundle_path):
        self.workers = workers
        self.bundle_path = bundle_path
        methods = multiprocessing.get_all_start_methods()
        self.fallback = _why_not_fork(methods)
        self.shares_feed = self.fallback is None
        if self.shares_feed:
            method = "fork"
        else:
            method = "forkserver" if "forkserver" in methods else "spawn"
        self.start_method = method
        context = multiprocessing.get_context(method)
        # One counter per worker, each written by its worker only.
        self._progress = context.RawArray("q", workers)
        self._slots = context.Value("i", 0)
        self._executor = concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=context, initializer=_start_worker,
            initargs=(self._progress, self._slots, os.getpid(), self.shares_feed))
        self._processes = []

    def submit(self, function, *args):
        if self.shares_feed and not self._processes:
            # The first submit forks every worker.  Frozen objects are left
            # alone by the collector, so the children's collections do not
            # write to (and so copy) the pages they share with this process.
            gc.freeze()
            try:
                future = self._executor.submit(function, *args)
            finally:
                gc.unfreeze()
        else:
            future = self._executor.submit(function, *args)
        self._processes = list(getattr(self._executor, "_processes", {}).values())
        return future

    def cells_done(self):
        """Cells evaluated by all workers since the pool started."""
        return sum(self._progress)

    def usable_for(self, workers, bundle_path):
        alive = all(process.is_alive() for process in self._processes)
        return (alive and not getattr(self._executor, "_broken", False) and self.workers == workers
                and self.bundle_path == bundle_path)

    def dead_workers(self):
        """``(pid, exitcode)`` of the workers that have exited (each given a moment to be reaped)."""
        for process in self._processes:
            process.join(0.5)
        return [(process.pid, process.exitcode) for process in self._processes
                if process.exitcode is not None]

    def stop(self, kill=False):
        """Shut the pool down; with ``kill``, stop running workers first."""
        if kill:
            for process in self._processes:
                if process.is_alive():
                    process.terminate()
            deadline = time.monotonic() + STOP_GRACE_SECONDS
            for process in self._processes:
                process.join(max(0.0, deadline - time.monotonic()))
            for process in self._processes:
                if process.is_alive():
                    process.kill()
                    process.join(1.0)
        # Taken before shutdown, which forgets it.
        manager = getattr(self._executor, "_executor_manager_thread", None)
        self._executor.shutdown(wait=not kill, cancel_futures=True)
        if kill and manager is not None:
            # It ends once it sees the workers gone; a pool forked later must
            # find this process without threads (else its workers start from
            # a fork server, which can lose a dead worker's exit status).
            manager.join(STOP_GRACE_SECONDS)


def _why_not_fork(methods):
    """Why this process cannot fork its workers now, as words; None when it can."""
    if "fork" not in methods:
        return "this platform cannot fork"
    others = [thread.name for thread in threading.enumerate() if thread is not threading.main_thread()]
    if not others:
        return None
    shown = ", ".join(others[:3]) + (" and {} more".format(len(others) - 3) if len(others) > 3 else "")
    return "this process runs other threads ({}), and forking a threaded process is unsafe".format(shown)


def warm_pool(workers, bundle_path, feed_ready):
    """The warm pool of this process for ``workers`` workers over a bundle.

    Parameters
    ----------
    workers : int
    bundle_path : str
    feed_ready : callable
        Builds the bundle's feed in this process (called before forking).

    Returns
    -------
    WarmPool
        Its ``fallback`` says why its workers were not forked (None when
        they were).
    """
    global _POOL
    if _POOL is not None and not _POOL.usable_for(workers, bundle_path):
        discard_pool(kill=True)
    if _POOL is None:
        feed_ready()
        try:
            _POOL = WarmPool(workers, bundle_path)
        except OSError as exc:
            # The pool's locks and counters live in shared memory (/dev/shm), which may be full or missing.
            raise WorkersUnavailable("cannot start worker processes: {} (the pool's locks need room in shared "
                                     "memory, /dev/shm)".format(exc.strerror or exc)) from exc
    return _POOL


def discard_pool(kill=False):
    """Stop the warm pool of this process, if any."""
    global _POOL
    pool, _POOL = _POOL, None
    if pool is not None:
        pool.stop(kill=kill)


def _start_worker(progress, slots, main, forked):
    """Initialise a worker: signals, death with the main process, its progress slot."""
    global _WORKER
    # Ctrl-C reaches the whole process group; the main process stops the
    # workers itself, so they do not print tracebacks of their own.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    die_with(main, forked)
    with slots.get_lock():
        slot = slots.value
        slots.value += 1
    _WORKER = (progress, slot) if slot < len(progress) else None


#: How often a worker looks for its main process where the system cannot tell it at once.
WATCH_INTERVAL = 0.5


def die_with(main, forked):
    """End this worker process soon after process ``main`` ends, removing its shared tables first.

    ``forked`` says the worker is a child of ``main`` (else a fork server's).
    Linux tells a waiting thread at once (a process file descriptor);
    elsewhere the thread looks every :data:`WATCH_INTERVAL` seconds.
    """
    handle = None
    try:
        handle = os.pidfd_open(main)
    except (AttributeError, OSError):
        pass
    if (forked and os.getppid() != main) or (handle is None and not _running(main)):
        _after_main(main)  # it ended before the watch began

    def watch():
        if handle is not None:
            import select

            select.select([handle], [], [])
        else:
            while _running(main) and (not forked or os.getppid() == main):
                time.sleep(WATCH_INTERVAL)
        _after_main(main)

    threading.Thread(target=watch, name="vantrel-main-watch", daemon=True).start()


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _after_main(main):
    from .shared import remove_tables_of

    remove_tables_of(main)
    os._exit(1)


def pool_chunk(factor_spec, bundle_path, factor_store, codes, dates):
    """:func:`run_chunk` in a pool worker, counting cells in its progress slot."""
    return run_chunk(factor_spec, bundle_path, factor_store, codes, dates,
                     None if _WORKER is None else _count_cells)


def _count_cells(cells):
    progress, slot = _WORKER
    progress[slot] += cells


def describe_death(pool):
    """Why the pool broke, as words: which worker died and how.

    When one worker dies the pool terminates the others; those (ended by
    SIGTERM) are named only when no worker ended otherwise.
    """
    dead = pool.dead_workers()
    first = [(pid, code) for pid, code in dead if code != -signal.SIGTERM] or dead
    parts = []
    for pid, code in first:
        if code < 0:
            try:
                how = "killed by {}".format(signal.Signals(-code).name)
            except ValueError:
                how = "killed by signal {}".format(-code)
        elif code == 255 and not pool.shares_feed:
            # A worker started by a fork server reports 255 when its status was lost on the way.
            how = "ended abruptly (exit status 255, or one that did not reach this process)"
        else:
            how = "exit status {}".format(code)
        parts.append("worker {} {}".format(pid, how))
    return ", ".join(parts) if parts else "a worker process ended abruptly"

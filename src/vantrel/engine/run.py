"""The whole evaluation: the universe, chunks of stocks, where they run and the
progress bar.

The main process builds the bundle's feed once and reads the calendar and
the instruments from it; worker processes are forked from it afterwards
(see :mod:`.workers`), so no process reads the bundle a second time.
"""

import concurrent.futures
import difflib
import math
import os
import re
import sys
import warnings

import numpy as np
import pandas as pd

from ..data.dataset import NOT_LISTED, UNKNOWN_LISTING, resolve_dataset
from ..data.dates import to_timestamp
from ..exception import VantrelDataUnavailable, VantrelUserException
from . import workers as _workers
from .cells import ChunkNotes, get_feed, run_chunk
from .declare import (_factor_kind, _load_factor_cached, factor_requirements, is_panel_factor, resolve_factor,
                      ship)
from .panels import PanelFit, chunk_values, evaluate_panel_rows
from .shared import SharedTable
from .progress import progress_bar

CHUNKS_PER_WORKER = 4
"""Default number of stock chunks per worker: enough that a worker that
finishes early takes over work, few enough that each chunk's one prefetch
per pre-computed factor stays negligible."""

IN_PROCESS_CHUNKS = 4
"""Default number of chunks when evaluating in the calling process (the
progress bar moves per stock, so this only bounds the prefetch sizes)."""

IN_PROCESS_CELLS = 500_000
"""Below this many stock-days the default is to evaluate in the calling
process: starting workers and spreading the work costs more than it saves."""

CELLS_PER_WORKER = 250_000
"""Above :data:`IN_PROCESS_CELLS`, the default starts one worker per this many
stock-days ..."""

MAX_DEFAULT_WORKERS = 8
"""... and at most this many (and no more than the machine's CPUs)."""

PROGRESS_POLL_SECONDS = 0.1
"""How often the progress bar reads the workers' counters."""

PANEL_CELLS_PER_CHUNK = 250_000
"""Stock-days per chunk of dates at most: bounds the memory of one chunk's
panels (2 MB per float64 table, 40 MB for a 20-bar window, several times
that in the temporaries of a factor's arithmetic, on every worker at once)
and keeps them in the processor's caches longer; larger chunks are no faster."""

WARMUP_SHARE = 2
"""A chunk spans at least this many times the factor's window (when that
still leaves a chunk per worker), so its warm-up rows stay a small part of
what it computes."""


class EvaluationWarning(UserWarning):
    """Something about an evaluation its author should change; the values are still right."""


def default_workers(cells, factor=None):
    """How many worker processes an evaluation of ``cells`` stock-days uses by default.

    Parameters
    ----------
    cells : int
        Stocks times trading dates.
    factor : optional
        The factor (as :func:`evaluate` takes it); a panel factor runs in
        this process, where its whole tables cost about a second.

    Returns
    -------
    int
        1 (the calling process) below :data:`IN_PROCESS_CELLS` or for a
        panel factor, else one worker per :data:`CELLS_PER_WORKER`
        stock-days, at most :data:`MAX_DEFAULT_WORKERS` and the number of
        CPUs.
    """
    if cells < IN_PROCESS_CELLS:
        return 1
    if factor is not None and is_panel_factor(_load_factor_cached(factor)):
        return 1
    return max(1, min(MAX_DEFAULT_WORKERS, os.cpu_count() or 1, cells // CELLS_PER_WORKER))


def trading_calendar(bundle_path):
    """The trading dates of a bundle, from its feed (built once per process).

    Returns
    -------
    pandas.DatetimeIndex
    """
    return pd.DatetimeIndex(get_feed(bundle_path)._trading_dates)


def default_universe(bundle_path, end):
    """The stocks of a bundle listed on or before ``end``.

    Parameters
    ----------
    bundle_path : str or os.PathLike
    end : date-like

    Returns
    -------
    list of str
        Codes of the "CS" instruments with a listing date on or before
        ``end``, sorted.  A stock whose listing date is unknown
        ("0000-00-00") is included (its bars decide where it has values);
        one listed as "2999-12-31" (not yet listed) is not.  Read from the
        instruments of the bundle's feed.
    """
    end = to_timestamp(end)
    codes = set()
    iso_codes, iso_days = [], []  # stocks listed on a yyyy-mm-dd date: compared all at once
    for record in get_feed(bundle_path)._instruments.values():
        listed = record.get("listed_date")
        if record.get("type") != "CS":
            continue
        if listed == UNKNOWN_LISTING:
            codes.add(record["order_book_id"])
            continue
        if not isinstance(listed, str) or listed == NOT_LISTED:
            continue
        if _ISO_DAY.fullmatch(listed):
            iso_codes.append(record["order_book_id"])
            iso_days.append(listed)
            continue
        try:
            listed_on = to_timestamp(listed)
        except VantrelUserException:
            continue
        if listed_on <= end:
            codes.add(record["order_book_id"])
    if iso_days:
        try:
            days = np.array(iso_days, dtype="datetime64[D]")
        except ValueError:  # an impossible day among them: each one on its own
            days = np.array([_day_or_never(day) for day in iso_days], dtype="datetime64[D]")
        on_time = days <= np.datetime64(end.date(), "D")
        codes.update(code for code, listed in zip(iso_codes, on_time.tolist()) if listed)
    return sorted(codes)


_ISO_DAY = re.compile(r"\d{4}-\d{2}-\d{2}")


def _day_or_never(text):
    """The day of a yyyy-mm-dd text, or NaT (never listed) when it is no real day."""
    try:
        return np.datetime64(to_timestamp(text).date(), "D")
    except VantrelUserException:
        return np.datetime64("NaT")


def _check_universe(universe, bundle_path):
    if isinstance(universe, str) or not hasattr(universe, "__iter__"):
        raise VantrelUserException("universe must be a list of stock codes, not {!r}".format(universe))
    codes = list(dict.fromkeys(universe))
    wrong = [code for code in codes if not isinstance(code, str)]
    if wrong:
        raise VantrelUserException("stock codes are strings, not {!r}".format(wrong[0]))
    known = get_feed(bundle_path)._instruments
    unknown = [code for code in codes if code not in known]
    if unknown:
        shown = ", ".join(unknown[:10]) + (", ..." if len(unknown) > 10 else "")
        raise VantrelUserException(
            "{} stock code(s) not in the bundle {}: {}".format(len(unknown), bundle_path, shown)
        )
    return codes


def _check_count(value, name):
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < 1:
        raise VantrelUserException("{} must be a positive integer, not {!r}".format(name, value))
    return int(value)


def evaluate(factor, bundle_path, start, end, *, universe=None, executor=None, workers=None,
             chunk_size=None, progress=True, factor_store=None, meanwhile=None):
    """Evaluate a factor for every stock of a universe and every trading date of a range.

    Parameters
    ----------
    factor : str, os.PathLike or callable
        The name of a built-in example (``"reversal_20d"``, see
        :data:`vantrel.examples.EXAMPLES`), a factor file (``.py``,
        ``.pyc``, ``.so``), factor source text, or a ``compute`` or
        ``compute_panel`` function (see the module documentation for the
        contracts).  A function defined in a script or a notebook travels to
        worker processes by value (cloudpickle); one that cannot is
        evaluated in this process, with an :class:`EvaluationWarning`.
    bundle_path : str or os.PathLike
        A dataset directory (its bundle, and its factor store unless
        ``factor_store`` is given) or a bare data bundle directory.
    start, end : date-like
        First and last date of the range, both included.
    universe : list of str, optional
        The stock codes.  Default: every "CS" instrument listed on or before
        ``end``.
    executor : concurrent.futures.Executor or distributed.Client, optional
        Where the chunks run; used through ``executor.submit(fn, *args)``
        and the results' ``.result()``, and left running afterwards.
    workers : int, optional
        Without ``executor``: worker processes (forked from this process
        after its feed is built, kept warm for later calls); 1 evaluates in
        this process.  Default: :func:`default_workers` of the stock-days,
        so small runs stay in this process.
    chunk_size : int, optional
        Stocks per chunk (trading dates per chunk for a panel factor).
        Default: the universe split into :data:`CHUNKS_PER_WORKER` chunks
        per worker (4 in this process).
    progress : bool
        Show a progress bar over the stock-days on standard error (only when
        it is a terminal).
    factor_store : str or os.PathLike, optional
        The :mod:`morlith` store that the pre-computed factors come from
        (default: the dataset's, when ``bundle_path`` is a dataset).
    meanwhile : callable, optional
        Work of the caller's that this process can do while worker
        processes (or the executor) evaluate: called once, in this process,
        after every chunk has been handed out, with a function that tells
        whether chunks are still running (so that it can stop early).  Not
        called when the evaluation runs in this process.  What it raises
        stops the evaluation.

    Returns
    -------
    pandas.DataFrame
        float64, one row per trading date of the range (ascending), one
        column per stock of the universe (in its order, duplicates dropped);
        NaN where the factor has no value.

    Warns
    -----
    EvaluationWarning
        Once, at the end, when ``compute`` read a pre-computed factor further
        back than its ``window`` lets the prefetch cover (the warning gives
        the window it needed); and when a function must run in this process.

    Raises
    ------
    FileNotFoundError
        When the bundle, the factor file or the factor store is missing.
    VantrelUserException
        Invalid arguments, a factor that fails to load, a pre-computed factor
        the store does not hold, a ``compute`` that raises, returns something
        that is not a number or reads a factor it does not declare (the
        message names the stock and the date), or a worker process that died
        (the message says how).
    VantrelDataUnavailable
        When a pre-computed factor the factor depends on is not in the store
        up to the end of the range.

    Notes
    -----
    The feed's own lines ("prepare for ...", one per prefetched factor, and
    one per read the prefetch could not answer) are kept off standard
    output; the second kind is summed up in the warning above.
    """
    factor, _ = resolve_factor(factor)
    bundle_path, factor_store, _ = resolve_dataset(os.fspath(bundle_path), factor_store)
    # Absolute paths: workers need not share this process's working directory.
    bundle_path = os.path.abspath(bundle_path)
    dates = _trading_dates_between(bundle_path, start, end)
    workers = _check_count(workers, "workers")
    chunk_size = _check_count(chunk_size, "chunk_size")
    kind, value = _factor_kind(factor)
    if kind == "file":
        factor = os.path.abspath(value)
    compute = _load_factor_cached(factor)  # fails here, once, rather than in every worker
    depends, window = factor_requirements(compute)
    store = None if factor_store is None else os.path.abspath(os.fspath(factor_store))
    if depends:
        _check_store_for(depends, store)
    codes = default_universe(bundle_path, dates[-1]) if universe is None else _check_universe(universe, bundle_path)
    if not codes:
        return pd.DataFrame(np.empty((len(dates), 0)), index=dates, columns=pd.Index([], dtype=object))

    if executor is None and workers is None:
        workers = default_workers(len(dates) * len(codes), compute)
    if is_panel_factor(compute):
        return evaluate_panels(factor, bundle_path, dates, codes, executor=executor, workers=workers,
                               chunk_size=chunk_size, progress=progress, factor_store=store, meanwhile=meanwhile)
    in_process = executor is None and workers == 1
    if kind == "callable" and not in_process:
        try:
            factor = ship(factor)
        except VantrelUserException as exc:
            warnings.warn("{}; evaluating in this process".format(exc), EvaluationWarning, stacklevel=2)
            in_process, executor = True, None
    width = 1 if in_process else (workers or _executor_width(executor))
    chunks = _chunks(codes, chunk_size, IN_PROCESS_CHUNKS if in_process else CHUNKS_PER_WORKER * width)
    job = (factor, bundle_path, store, dates)
    show = bool(progress) and sys.stderr is not None and sys.stderr.isatty()
    with progress_bar(total=len(dates) * len(codes), desc="evaluating", unit="cell", unit_scale=True,
                      smoothing=0, disable=not show) as bar:
        if in_process:
            results = _run_here(job, chunks, bar)
        elif executor is None:
            pool = _warm_pool(workers, bundle_path)
            results = (_run_here(job, chunks, bar) if pool is None
                       else _run_in_pool(pool, job, chunks, bar, meanwhile))
        else:
            results = _run_on_executor(executor, job, chunks, bar, meanwhile)
    notes = ChunkNotes()
    for _, chunk_notes in results:
        notes.merge(chunk_notes)
    _warn_about(notes, window)
    values = np.hstack([table for table, _ in results])
    return pd.DataFrame(values, index=dates, columns=codes, dtype=np.float64)


def _outside_the_package():
    """The ``stacklevel`` that attributes a warning of the caller to the first frame outside vantrel.

    The warm pool is reached from several depths (a per-cell run, panel
    chunks, a study), so a fixed level would name one of our own lines, or
    none at all ("sys:1").
    """
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(package + os.sep):
        frame, level = frame.f_back, level + 1
    return level


def _warm_pool(workers, bundle_path):
    """The warm pool; a new one whose workers could not be forked says so, once.

    None, with a warning, when no worker process can start here: the caller
    evaluates in this process.
    """
    previous = _workers._POOL
    try:
        pool = _workers.warm_pool(workers, bundle_path, lambda: get_feed(bundle_path))
    except _workers.WorkersUnavailable as exc:
        warnings.warn("{}; evaluating in this process".format(exc), EvaluationWarning,
                      stacklevel=_outside_the_package())
        return None
    if pool is not previous and pool.fallback is not None:
        warnings.warn(
            "the {} worker processes start by {} and each builds its own feed (slower, more memory) "
            "instead of being forked from this process: {}".format(
                workers, "a fork server" if pool.start_method == "forkserver" else "spawning", pool.fallback),
            EvaluationWarning, stacklevel=_outside_the_package())
    return pool


def _trading_dates_between(bundle_path, start, end):
    calendar = trading_calendar(bundle_path)
    first, last = to_timestamp(start), to_timestamp(end)
    if first > last:
        raise VantrelUserException("the start {} lies after the end {}".format(first.date(), last.date()))
    dates = calendar[(calendar >= first) & (calendar <= last)]
    if len(dates) == 0:
        raise VantrelUserException(
            "no trading date between {} and {} in the bundle {} (it covers {} to {})".format(
                first.date(), last.date(), bundle_path, calendar[0].date(), calendar[-1].date()
            )
        )
    return dates


def _chunks(codes, chunk_size, pieces):
    if chunk_size is None:
        chunk_size = max(1, math.ceil(len(codes) / pieces))
    return [codes[i:i + chunk_size] for i in range(0, len(codes), chunk_size)]


def _run_here(job, chunks, bar):
    factor, bundle_path, store, dates = job
    dates = list(dates)  # the Timestamps compute receives, made once for all chunks
    return [run_chunk(factor, bundle_path, store, chunk, dates, bar.update) for chunk in chunks]


def _run_in_pool(pool, job, chunks, bar, meanwhile=None):
    """Chunks on the warm pool; the bar follows the workers' cell counters."""
    factor, bundle_path, store, dates = job
    baseline = pool.cells_done()
    futures = [pool.submit(_workers.pool_chunk, factor, bundle_path, store, chunk, dates) for chunk in chunks]
    position = {future: i for i, future in enumerate(futures)}
    results = [None] * len(futures)
    pending = set(futures)
    try:
        _while_running(meanwhile, futures)
        while pending:
            finished, pending = concurrent.futures.wait(
                pending, timeout=PROGRESS_POLL_SECONDS, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                results[position[future]] = future.result()
            bar.update(pool.cells_done() - baseline - bar.n)
    except concurrent.futures.process.BrokenProcessPool as exc:
        how = _workers.describe_death(pool)
        _workers.discard_pool(kill=True)
        raise VantrelUserException(
            "the evaluation stopped: {} ({}); evaluate with workers=1 (--workers 1) to see the error "
            "in this process".format(how, exc)) from exc
    except BaseException:
        # A failed chunk or an interrupt: the other chunks may run for ever.
        _workers.discard_pool(kill=True)
        raise
    return results


def run_jobs(function, jobs, *, bundle_path, executor, workers, bar, meanwhile=None):
    """``function(*job)`` for each job on the warm pool (``executor`` None) or the caller's executor.

    Results come in the order of ``jobs``; the bar advances by one per job.
    On the warm pool a failure or an interrupt stops every worker, and a
    worker that dies is named, as for per-cell chunks.  ``meanwhile`` is
    :func:`evaluate`'s.
    """
    if executor is not None:
        futures = [executor.submit(function, *job) for job in jobs]
        try:
            _while_running(meanwhile, futures)
            results = []
            for future in futures:
                results.append(future.result())
                bar.update(1)
            return results
        except BaseException:
            _cancel_all(futures)
            raise
    pool = _warm_pool(workers, bundle_path)
    if pool is None:
        results = []
        for job in jobs:
            results.append(function(*job))
            bar.update(1)
        return results
    futures = [pool.submit(function, *job) for job in jobs]
    try:
        _while_running(meanwhile, futures)
        for _ in concurrent.futures.as_completed(futures):
            bar.update(1)
        return [future.result() for future in futures]
    except concurrent.futures.process.BrokenProcessPool as exc:
        how = _workers.describe_death(pool)
        _workers.discard_pool(kill=True)
        raise VantrelUserException("the evaluation stopped: {} ({}); evaluate with workers=1 (--workers 1) to see "
                                   "the error in this process".format(how, exc)) from exc
    except BaseException:
        _workers.discard_pool(kill=True)
        raise


def _while_running(meanwhile, futures):
    """The caller's work of :func:`evaluate`'s ``meanwhile``, while the chunks run elsewhere."""
    if meanwhile is not None:
        meanwhile(lambda: not all(future.done() for future in futures))


def _cancel_all(futures):
    """Cancel what has not started; a caller's futures need not offer ``cancel``."""
    for future in futures:
        cancel = getattr(future, "cancel", None)
        if cancel is not None:
            cancel()


def _run_on_executor(executor, job, chunks, bar, meanwhile=None):
    """Chunks on a caller's executor; the bar moves as chunks finish."""
    factor, bundle_path, store, dates = job
    futures = [executor.submit(run_chunk, factor, bundle_path, store, chunk, dates) for chunk in chunks]
    results = [None] * len(futures)
    try:
        _while_running(meanwhile, futures)
        if all(isinstance(future, concurrent.futures.Future) for future in futures):
            position = {future: i for i, future in enumerate(futures)}
            for future in concurrent.futures.as_completed(futures):
                results[position[future]] = future.result()
                bar.update(len(dates) * len(chunks[position[future]]))
        else:
            for i, future in enumerate(futures):
                results[i] = future.result()
                bar.update(len(dates) * len(chunks[i]))
    except BaseException:
        _cancel_all(futures)
        raise
    return results


def _warn_about(notes, window):
    """One warning per factor that the prefetch could not serve."""
    for name, (reads, longest) in sorted(notes.misses.items()):
        warnings.warn(
            "compute read {} further back than its window of {} bars: {} reads of up to {} trading days "
            "went to the store one at a time; declare @factor(window={}) to have them prefetched".format(
                name, window, reads, longest, longest),
            EvaluationWarning, stacklevel=3)


def _check_store_for(depends, store):
    """Fail clearly when pre-computed factors are needed but the store cannot serve them."""
    import morlith

    if store is not None:
        if not os.path.isdir(store):
            raise FileNotFoundError("no factor store at {}".format(store))
        held = morlith.list_factors(store)
    else:
        current = getattr(morlith, "current_store", lambda: None)()
        if current is None:
            raise VantrelUserException(
                "the factor reads pre-computed factors ({}) but no factor store was given "
                "(factor_store= in Python, --factor-store on the command line)".format(", ".join(depends)))
        store, held = os.fspath(current), morlith.list_factors()
    for name in depends:
        if name not in held:
            nearest = difflib.get_close_matches(name, held, n=1)
            raise VantrelUserException(
                "depends names {!r}, which the factor store {} does not hold; it holds {}{}".format(
                    name, store, ", ".join(held) if held else "no factor",
                    " (did you mean {!r}?)".format(nearest[0]) if nearest else ""))
        extent = morlith.describe_factor(name, store)
        if extent is not None and not extent["dates"]:
            raise VantrelDataUnavailable("depends names {!r}, whose file in the factor store {} holds no dates (an "
                                         "empty table); store its values, or leave it out of depends".format(
                                             name, store), path=store)


def _executor_width(executor):
    """A guess of how many chunks an executor runs at once."""
    if executor is None:
        return os.cpu_count() or 1
    width = getattr(executor, "_max_workers", None)
    if isinstance(width, int) and width > 0:
        return width
    threads = getattr(executor, "nthreads", None)  # distributed.Client
    if callable(threads):
        try:
            return max(1, sum(threads().values()))
        except Exception:
            return os.cpu_count() or 1
    return os.cpu_count() or 1


# ---- panel factors: chunks of dates


def _date_chunks(count, stocks, width, chunk_size, window=1):
    """``(begin, end)`` of each chunk of ``count`` dates for ``width`` workers (1: this process).

    By default the same number of chunks for every worker, of at most
    :data:`PANEL_CELLS_PER_CHUNK` stock-days and sizes that differ by one
    date at most (so no worker is left with one chunk more at the end), and
    of at least :data:`WARMUP_SHARE` windows where that still leaves a chunk
    per worker.
    """
    if chunk_size is None:
        dates_per_chunk = max(1, PANEL_CELLS_PER_CHUNK // max(stocks, 1))
        pieces = max(width, math.ceil(count / dates_per_chunk))
        pieces = math.ceil(pieces / width) * width
        shortest = min(WARMUP_SHARE * window, math.ceil(count / width))
        if count // pieces >= shortest:
            bounds = [count * k // pieces for k in range(pieces + 1)]
            return [(begin, end) for begin, end in zip(bounds, bounds[1:]) if end > begin]
        chunk_size = max(1, shortest)
    return [(begin, min(count, begin + chunk_size)) for begin in range(0, count, chunk_size)]


def evaluate_panels(factor, bundle_path, dates, codes, *, executor=None, workers=None, chunk_size=None,
                    progress=True, factor_store=None, meanwhile=None):
    """Evaluate a panel factor over chunks of dates; the engine's path for ``compute_panel``.

    Parameters
    ----------
    factor : str, os.PathLike or callable
        A factor whose loaded function is a panel factor.
    bundle_path : str
        Absolute path of the bundle.
    dates : pandas.DatetimeIndex
        The trading dates to evaluate, ascending.
    codes : list of str
    executor, workers, progress, factor_store, meanwhile
        As for :func:`vantrel.engine.evaluate`.
    chunk_size : int, optional
        Trading dates per chunk (default: as many chunks for every worker, at
        most :data:`PANEL_CELLS_PER_CHUNK` stock-days each, and at least
        :data:`WARMUP_SHARE` windows where that leaves a chunk per worker).

    Returns
    -------
    pandas.DataFrame
        float64, ``dates`` x ``codes``.

    Warns
    -----
    EvaluationWarning
        Once, when a table ``compute_panel`` returned lacked stocks or dates
        of its panel (they have no values) or held others (left out), with
        the counts.
    """
    in_process = executor is None and workers == 1
    width = 1 if in_process else (workers or _executor_width(executor))
    _, window = factor_requirements(_load_factor_cached(factor))
    chunks = _date_chunks(len(dates), len(codes), width, chunk_size, window)
    basis = dates[-1]
    jobs = [(factor, bundle_path, factor_store, codes, dates[begin], dates[end - 1], basis)
            for begin, end in chunks]
    show = bool(progress) and sys.stderr is not None and sys.stderr.isatty()
    # Column-major like the panels (each stock's dates contiguous): the chunks
    # are copied in without transposing, and the DataFrame takes the array as it is.
    shape = (len(dates), len(codes))
    with progress_bar(total=len(jobs), desc="evaluating", unit="chunk", disable=not show) as bar:
        fit = PanelFit(stocks=len(codes))
        if in_process:
            values = np.empty(shape, order="F")
            for job, (begin, end) in zip(jobs, chunks):
                fit = fit.merged(chunk_values(*job, out=values[begin:end])[1])
                bar.update(1)
        else:
            values, fit = _evaluate_on_workers(jobs, chunks, shape, bundle_path, executor, workers, bar, meanwhile)
    message = fit.warning()
    if message:
        warnings.warn(message, EvaluationWarning, stacklevel=3)
    return pd.DataFrame(values, index=dates, columns=codes, dtype=np.float64, copy=False)


def _evaluate_on_workers(jobs, chunks, shape, bundle_path, executor, workers, bar, meanwhile):
    """The chunks on worker processes, which write their rows into one shared table where they can."""
    # What every chunk imports, imported before the workers are forked, so that none imports it again.
    from ..data import panel  # noqa: F401
    from ..execute import panels  # noqa: F401

    shared = SharedTable.create(shape)
    spec = None if shared is None else shared.spec
    located = [(spec, begin, end) + job for job, (begin, end) in zip(jobs, chunks)]
    try:
        results = run_jobs(evaluate_panel_rows, located, bundle_path=bundle_path, executor=executor,
                           workers=workers, bar=bar, meanwhile=meanwhile)
        values = shared.result() if shared is not None else None
        if values is None or any(rows is not None for rows, _ in results):
            # Rows sent back have no space in the shared table: all in this process's memory.
            values = np.array(values) if values is not None else np.empty(shape)
    finally:
        if shared is not None:
            shared.release()
    fit = PanelFit()
    for (rows, chunk_fit), (begin, end) in zip(results, chunks):
        fit = fit.merged(chunk_fit)
        if rows is not None:
            values[begin:end] = rows
    return values, fit

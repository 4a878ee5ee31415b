"""The whole evaluation: the universe, chunks of stocks, the executor and the
progress bar."""

import concurrent.futures
import math
import multiprocessing
import os
import sys

import numpy as np
import pandas as pd

from ..datasource import read_instruments, read_trading_dates, to_timestamp
from ..exception import VantrelUserException
from .cells import evaluate_chunk
from .declare import _factor_kind, _load_factor_cached, factor_requirements
from .panels import evaluate_panels, is_panel_factor

CHUNKS_PER_WORKER = 4
"""Default number of stock chunks per worker: enough that a worker that
finishes early takes over work and the progress bar moves, few enough that
each chunk's one prefetch per pre-computed factor stays negligible."""

IN_PROCESS_CHUNKS = 4
"""Default number of chunks when evaluating in the calling process (only the
progress bar needs them)."""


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
        one listed as "2999-12-31" (not yet listed) is not.
    """
    end = to_timestamp(end)
    codes = set()
    for record in read_instruments(bundle_path):
        listed = record.get("listed_date")
        if record.get("type") != "CS":
            continue
        if listed == "0000-00-00":
            codes.add(record["order_book_id"])
            continue
        if not isinstance(listed, str) or listed == "2999-12-31":
            continue
        try:
            listed_on = to_timestamp(listed)
        except VantrelUserException:
            continue
        if listed_on <= end:
            codes.add(record["order_book_id"])
    return sorted(codes)


def _check_universe(universe, bundle_path):
    if isinstance(universe, str) or not hasattr(universe, "__iter__"):
        raise VantrelUserException("universe must be a list of stock codes, not {!r}".format(universe))
    codes = list(dict.fromkeys(universe))
    wrong = [code for code in codes if not isinstance(code, str)]
    if wrong:
        raise VantrelUserException("stock codes are strings, not {!r}".format(wrong[0]))
    known = {record["order_book_id"] for record in read_instruments(bundle_path)}
    unknown = [code for code in codes if code not in known]
    if unknown:
        shown = ", ".join(unknown[:5]) + (", ..." if len(unknown) > 5 else "")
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


def _collect(futures, progress_bar):
    """Results of the futures in submission order, advancing the bar as they finish."""
    results = [None] * len(futures)
    if all(isinstance(future, concurrent.futures.Future) for future in futures):
        position = {future: i for i, future in enumerate(futures)}
        try:
            for future in concurrent.futures.as_completed(futures):
                results[position[future]] = future.result()
                progress_bar.update(1)
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    else:
        try:
            for i, future in enumerate(futures):
                results[i] = future.result()
                progress_bar.update(1)
        except BaseException:
            for future in futures:
                cancel = getattr(future, "cancel", None)
                if cancel is not None:
                    cancel()
            raise
    return results


def _process_pool(workers):
    # A fresh interpreter per worker (not a fork): the caller may run threads
    # (progress bars, cluster clients) that a fork would copy mid-flight.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    return concurrent.futures.ProcessPoolExecutor(workers, mp_context=context)


def evaluate(factor, bundle_path, start, end, *, universe=None, executor=None, workers=None,
             chunk_size=None, progress=True, factor_store=None):
    """Evaluate a factor for every stock of a universe and every trading date of a range.

    Parameters
    ----------
    factor : str, os.PathLike or callable
        A factor file (``.py``, ``.pyc``, ``.so``), factor source text, or a
        ``compute`` function (see the module documentation for the
        contract).  Functions must be importable by name when they are sent
        to other processes.
    bundle_path : str or os.PathLike
        The data bundle directory.
    start, end : date-like
        First and last date of the range, both included.
    universe : list of str, optional
        The stock codes.  Default: every "CS" instrument listed on or before
        ``end``.
    executor : concurrent.futures.Executor or distributed.Client, optional
        Where the chunks run; used through ``executor.submit(fn, *args)``
        and the results' ``.result()``, and left running afterwards.
    workers : int, optional
        Without ``executor``: the number of worker processes of the pool
        created for this call (default: the number of CPUs); 1 evaluates in
        the calling process, without a pool.
    chunk_size : int, optional
        Stocks per chunk (trading dates per chunk for a panel factor).  Default: the universe split into 2 chunks per
        worker (4 chunks in the calling process).
    progress : bool
        Show a progress bar over the chunks on standard error (only when it
        is a terminal).
    factor_store : str or os.PathLike, optional
        The :mod:`morlith` store that the pre-computed factors come from;
        each worker initialises :mod:`morlith` with it.

    Returns
    -------
    pandas.DataFrame
        float64, one row per trading date of the range (ascending), one
        column per stock of the universe (in its order, duplicates dropped);
        NaN where the factor has no value.

    Raises
    ------
    FileNotFoundError
        When the bundle or the factor file is missing.
    VantrelUserException
        Invalid arguments, a factor that fails to load, or a ``compute`` that
        raises or returns something that is not a number (the message names
        the stock and the date).
    VantrelDataUnavailable
        When a pre-computed factor the factor depends on is not in the store
        up to the end of the range.
    """
    from tqdm import tqdm

    # Absolute paths: workers need not share this process's working directory.
    bundle_path = os.path.abspath(os.fspath(bundle_path))
    calendar = read_trading_dates(bundle_path)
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
    workers = _check_count(workers, "workers")
    chunk_size = _check_count(chunk_size, "chunk_size")
    kind, value = _factor_kind(factor)
    if kind == "file":
        factor = os.path.abspath(value)
    compute = _load_factor_cached(factor)  # fails here, once, rather than in every worker
    depends, _ = factor_requirements(compute)
    store = None if factor_store is None else os.path.abspath(os.fspath(factor_store))
    if depends:
        _check_store_for(depends, store)
    codes = default_universe(bundle_path, last) if universe is None else _check_universe(universe, bundle_path)
    if not codes:
        return pd.DataFrame(np.empty((len(dates), 0)), index=dates, columns=pd.Index([], dtype=object))
    if is_panel_factor(compute):
        return evaluate_panels(factor, bundle_path, dates, codes, executor=executor, workers=workers,
                               chunk_size=chunk_size, progress=progress, factor_store=store)

    in_process = executor is None and workers == 1
    if chunk_size is None:
        if in_process:
            pieces = IN_PROCESS_CHUNKS
        else:
            pieces = CHUNKS_PER_WORKER * (workers or _executor_width(executor))
        chunk_size = max(1, math.ceil(len(codes) / pieces))
    chunks = [codes[i:i + chunk_size] for i in range(0, len(codes), chunk_size)]
    date_list = list(dates)
    show = bool(progress) and sys.stderr is not None and sys.stderr.isatty()

    with tqdm(total=len(chunks), desc="evaluating", unit="chunk", disable=not show) as bar:
        if in_process:
            results = []
            for chunk in chunks:
                results.append(evaluate_chunk(factor, bundle_path, store, chunk, date_list))
                bar.update(1)
        else:
            own_pool = executor is None
            pool = _process_pool(workers) if own_pool else executor
            try:
                futures = [pool.submit(evaluate_chunk, factor, bundle_path, store, chunk, date_list)
                           for chunk in chunks]
                results = _collect(futures, bar)
            finally:
                if own_pool:
                    pool.shutdown(wait=True, cancel_futures=True)
    values = np.hstack(results) if len(results) > 1 else results[0]
    return pd.DataFrame(values, index=dates, columns=codes, dtype=np.float64)


def _check_store_for(depends, store):
    """Fail clearly when pre-computed factors are needed but no store can serve them."""
    if store is not None:
        if not os.path.isdir(store):
            raise FileNotFoundError("no factor store at {}".format(store))
        return
    import morlith

    if getattr(morlith, "current_store", lambda: None)() is None:
        raise VantrelUserException(
            "the factor reads pre-computed factors ({}) but no factor store was given".format(", ".join(depends))
        )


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

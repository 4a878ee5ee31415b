"""The factor engine: evaluate a user's factor for every stock and trading day.

The compute contract
--------------------
A factor is Python code (a ``.py`` file, a compiled ``.pyc`` or ``.so``
module, or source text) that binds ``compute`` at its top level::

    from vantrel.engine import factor

    @factor(depends=("pe_ratio",), window=20)
    def compute(feed, order_book_id, date):
        closes = feed.get_factor(order_book_id, "close", date, 21)
        if len(closes) < 21:
            return None                      # not enough history: no value
        pe = feed.get_factor(order_book_id, "pe_ratio", date, 1)
        return -(closes[-1] / closes[0] - 1) + 1.0 / pe[-1]

``compute(feed, order_book_id, date) -> float`` is called once per stock and
trading date.  ``feed`` is the market-data feed of the bundle
(``vantrel.execute.market_feed.FactorMarketFeed``): ``feed.get_factor(
order_book_id, name, date, length)`` gives the last ``length`` values up to
``date`` of a day-bar field ("open", "close", "high", "low", "volume",
"total_turnover", "date"; prices forward-adjusted) or of a pre-computed
factor of the factor store, and the feed answers calendar questions
(``get_trading_dates``, ``get_prev_trading_date``, ``is_suspended``,
``listed_date``).  ``date`` is a ``pandas.Timestamp``.

``compute`` returns a number; ``None`` or NaN mean "no value".  It declares
what it needs with :func:`factor`, which sets two attributes:

``compute.depends``
    the names of the pre-computed factors it reads through
    ``feed.get_factor``; before the stocks of a chunk are computed, each is
    prefetched from the store once for all of them and the whole date range
    (``feed.prepare_for``), and dropped afterwards (``feed.clear_cache``).
``compute.window``
    its longest look-back in bars: how many values of a pre-computed factor
    it may ask for (the feed fetches 150 trading days more).

A plain function without the decorator declares no dependencies and a
window of 1.

The engine skips a stock on the dates before its listing and on dates on
which it has no bar (suspended, not yet traded, delisted): those cells are
NaN and ``compute`` is not called.  When ``compute`` itself asks for data
that does not exist, the ``VantrelDataUnavailable`` it raises also makes the
cell NaN.  Any other exception of ``compute``, and a return value that is not
a number, stops the evaluation with a ``VantrelUserException`` that names the
stock and the date.

Parallel evaluation
-------------------
The stocks are cut into chunks and spread over a
``concurrent.futures.Executor`` (by default a process pool) or anything with
the same ``submit(fn, *args)`` whose results have ``.result()``, such as a
``distributed.Client``.  Each worker process builds the feed of a bundle
once and keeps it for later chunks.
"""

import concurrent.futures
import math
import multiprocessing
import numbers
import os
import sys
import traceback

import numpy as np
import pandas as pd

from .datasource import read_instruments, read_trading_dates, to_timestamp
from .exception import VantrelDataUnavailable, VantrelUserException

__all__ = [
    "factor",
    "factor_requirements",
    "load_factor",
    "get_feed",
    "default_universe",
    "evaluate",
]

FACTOR_FILE_LOADERS = {".py": "load_py", ".pyc": "load_pyc", ".so": "load_so", ".pyd": "load_so"}
"""File name endings of factor files and the loader function each needs."""

CHUNKS_PER_WORKER = 4
"""Default number of stock chunks per worker: enough that a worker that
finishes early takes over work and the progress bar moves, few enough that
each chunk's one prefetch per pre-computed factor stays negligible."""

IN_PROCESS_CHUNKS = 4
"""Default number of chunks when evaluating in the calling process (only the
progress bar needs them)."""


# ---------------------------------------------------------------------------
# Declaring and loading factors


def factor(depends=(), window=1):
    """Declare what a ``compute`` function needs.

    Parameters
    ----------
    depends : str or iterable of str
        Names of the pre-computed factors that ``compute`` reads with
        ``feed.get_factor``.
    window : int
        The longest look-back of ``compute`` in bars, at least 1.

    Returns
    -------
    callable
        A decorator that sets ``compute.depends`` (a tuple of names) and
        ``compute.window`` and returns ``compute`` itself.  ``@factor``
        without parentheses is the same as ``@factor()``.

    Raises
    ------
    VantrelUserException
        When a name is not a string or ``window`` is not a positive integer.
    """
    if callable(depends) and not isinstance(depends, str):
        return factor()(depends)
    names = _check_depends(depends)
    bars = _check_window(window)

    def declare(compute):
        compute.depends = names
        compute.window = bars
        return compute

    return declare


def _check_depends(depends):
    if isinstance(depends, str):
        depends = (depends,)
    try:
        names = tuple(depends)
    except TypeError:
        raise VantrelUserException(
            "depends must be a list of factor names, not {!r}".format(depends)
        ) from None
    for name in names:
        if not isinstance(name, str) or not name:
            raise VantrelUserException("factor names in depends are non-empty strings, not {!r}".format(name))
    return names


def _check_window(window):
    if isinstance(window, (bool, np.bool_)) or not isinstance(window, (int, np.integer)) or window < 1:
        raise VantrelUserException("window must be a positive number of bars, not {!r}".format(window))
    return int(window)


def factor_requirements(compute):
    """The pre-computed factors and the look-back a ``compute`` declares.

    Returns
    -------
    tuple
        ``(depends, window)``: a tuple of factor names and an int; ``((), 1)``
        for a function without declarations.
    """
    return (
        _check_depends(getattr(compute, "depends", ())),
        _check_window(getattr(compute, "window", 1)),
    )


def _factor_kind(factor_spec):
    """Tell whether a factor is a callable, a file path or source text."""
    if callable(factor_spec):
        return "callable", factor_spec
    if isinstance(factor_spec, os.PathLike):
        return "file", os.fspath(factor_spec)
    if isinstance(factor_spec, bytes):
        return "text", factor_spec
    if not isinstance(factor_spec, str):
        raise VantrelUserException(
            "a factor is a file path, source text or a function, not {!r}".format(factor_spec)
        )
    one_line = "\n" not in factor_spec
    looks_like_file = os.path.splitext(factor_spec)[1].lower() in FACTOR_FILE_LOADERS
    if one_line and (looks_like_file or os.path.isfile(factor_spec)):
        return "file", factor_spec
    return "text", factor_spec


def load_factor(factor_spec):
    """Load a factor and return its ``compute`` function.

    Parameters
    ----------
    factor_spec : str, os.PathLike or callable
        A path of a ``.py``, ``.pyc`` or ``.so`` file, source text that binds
        ``compute``, or a ``compute`` function itself.

    Returns
    -------
    callable

    Raises
    ------
    FileNotFoundError
        When the factor file does not exist.
    VantrelUserException
        When the code fails to load, binds no ``compute``, binds something
        that cannot be called, or declares invalid requirements.
    """
    from .execute import formula_intake

    kind, value = _factor_kind(factor_spec)
    if kind == "callable":
        compute = value
        where = getattr(value, "__qualname__", repr(value))
    elif kind == "file":
        if not os.path.isfile(value):
            raise FileNotFoundError("factor file {} does not exist".format(value))
        ending = os.path.splitext(value)[1].lower()
        loader_name = FACTOR_FILE_LOADERS.get(ending)
        if loader_name is None:
            raise VantrelUserException(
                "cannot load factor file {}: expected a name ending in {}".format(
                    value, ", ".join(FACTOR_FILE_LOADERS)
                )
            )
        compute = _with_location(getattr(formula_intake, loader_name), value, value)
        where = value
    else:
        compute = _with_location(formula_intake.load_code, value, "the factor source text")
        where = "the factor source text"
    if not callable(compute):
        raise VantrelUserException("compute in {} is {!r}, not a function".format(where, compute))
    factor_requirements(compute)
    return compute


def _with_location(loader, argument, where):
    user_file = "my_factor" if where == "the factor source text" else argument
    try:
        return loader(argument)
    except VantrelUserException as exc:
        detail = str(exc.args[0]) if exc.args else "error without a message"
        original = exc.__context__
        # The loader keeps only the args of the user's error; name its type too.
        kind = ""
        if isinstance(original, Exception) and original.args == exc.args:
            kind = type(original).__name__ + ": "
        raise VantrelUserException(
            "cannot load {}: {}{}{}".format(
                where, kind, detail, _location_of(original, user_file) or _location_of(exc, user_file)
            )
        ) from exc


def _location_of(exc, user_file):
    """Where in ``user_file`` an error arose, as " (file, line n)"; empty when unknown."""
    if exc is None:
        return ""
    if isinstance(exc, SyntaxError) and exc.lineno:
        return " ({}, line {})".format(exc.filename, exc.lineno)
    if not user_file:
        return ""
    wanted = os.path.abspath(user_file)
    for frame in reversed(traceback.extract_tb(exc.__traceback__)):
        if frame.filename == user_file or os.path.abspath(frame.filename) == wanted:
            return " ({}, line {})".format(frame.filename, frame.lineno)
    return ""


# Per-process caches: loaded factors and feeds, kept for later chunks.
_LOADED_FACTORS = {}
_FEEDS = {}


def _load_factor_cached(factor_spec):
    kind, value = _factor_kind(factor_spec)
    if kind == "callable":
        return value
    if kind == "file":
        try:
            status = os.stat(value)
            key = ("file", os.path.abspath(value), status.st_mtime_ns, status.st_size)
        except OSError:
            key = None
    else:
        key = ("text", value)
    compute = _LOADED_FACTORS.get(key) if key is not None else None
    if compute is None:
        compute = load_factor(factor_spec)
        if key is not None:
            _LOADED_FACTORS[key] = compute
    return compute


def get_feed(bundle_path):
    """The market-data feed of a bundle, built once per process.

    Parameters
    ----------
    bundle_path : str or os.PathLike

    Returns
    -------
    vantrel.execute.market_feed.FactorMarketFeed
        The same object for every call with the same bundle directory.
    """
    from .execute.market_feed import FactorMarketFeed

    key = os.path.abspath(os.fspath(bundle_path))
    # Built once: a bundle rewritten on disk later in the process is not reread.
    feed = _FEEDS.get(key)
    if feed is None:
        if not os.path.isdir(key):
            raise FileNotFoundError("no data bundle at {}".format(bundle_path))
        feed = FactorMarketFeed(key)
        _FEEDS[key] = feed
    return feed


def _use_factor_store(factor_store):
    """Point :mod:`morlith` at the factor store of this evaluation."""
    if factor_store is None:
        return
    import morlith

    wanted = os.path.abspath(os.fspath(factor_store))
    current = getattr(morlith, "current_store", lambda: None)()
    if current is None or os.fspath(current) != wanted:
        morlith.init(wanted)


# ---------------------------------------------------------------------------
# Evaluating one chunk of stocks (runs in a worker)


def _as_factor_value(value, order_book_id, date):
    if value is None:
        return math.nan
    if isinstance(value, (numbers.Real, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_)):
        return float(value)
    if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "iuf":
        return float(value)
    raise VantrelUserException(
        "compute returned {!r} ({}) for {} on {}; it must return a number, NaN or None".format(
            value, type(value).__name__, order_book_id, date.date()
        )
    )


def _compute_failure(exc, compute, order_book_id, date):
    message = str(exc) or "error without a message"
    code = getattr(compute, "__code__", None)
    location = _location_of(exc, code.co_filename if code is not None else None)
    return VantrelUserException(
        "compute failed for {} on {}: {}: {}{}".format(
            order_book_id, date.date(), type(exc).__name__, message, location
        )
    )


def evaluate_chunk(factor_spec, bundle_path, factor_store, codes, dates):
    """Evaluate a factor for some stocks over trading dates, in this process.

    This is the unit of work that :func:`evaluate` hands to its executor.

    Parameters
    ----------
    factor_spec : str, os.PathLike or callable
        As for :func:`load_factor`.
    bundle_path : str
    factor_store : str or None
        The :mod:`morlith` store of the pre-computed factors.
    codes : list of str
        The stocks.
    dates : sequence of pandas.Timestamp
        Trading dates of the bundle, ascending.

    Returns
    -------
    numpy.ndarray
        float64, ``len(dates)`` x ``len(codes)``; NaN where there is no value.
    """
    compute = _load_factor_cached(factor_spec)
    depends, window = factor_requirements(compute)
    feed = get_feed(bundle_path)
    _use_factor_store(factor_store)
    codes = list(codes)
    dates = list(dates)
    date_keys = [d.year * 10000 + d.month * 100 + d.day for d in dates]
    date_stamps = np.asarray(dates, dtype="datetime64[ns]")
    first_rows = []
    for code in codes:
        listed = feed.listed_date(code)
        first_rows.append(0 if listed is None else int(np.searchsorted(date_stamps, np.datetime64(listed, "ns"))))
    values = np.full((len(dates), len(codes)), np.nan)
    feed.clear_cache()
    try:
        # One prefetch per pre-computed factor covers the whole range: the
        # feed answers each date with the values that end on that date.
        for name in depends:
            feed.prepare_for(name, codes, dates[-1], len(dates) + window)
        for row, date in enumerate(dates):
            for column, code in enumerate(codes):
                if row < first_rows[column]:
                    continue
                # A bar on the date itself, not the last one before it (a
                # suspended day answers with the bar before).
                try:
                    bar_dates = feed.get_market_data(code, "date", date, 1)
                except VantrelDataUnavailable:
                    continue
                if len(bar_dates) == 0 or bar_dates[-1] != date_keys[row]:
                    continue
                try:
                    value = compute(feed, code, date)
                except VantrelDataUnavailable:
                    continue
                except Exception as exc:
                    raise _compute_failure(exc, compute, code, date) from exc
                values[row, column] = _as_factor_value(value, code, date)
    finally:
        feed.clear_cache()
    return values


# ---------------------------------------------------------------------------
# The whole evaluation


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
        Stocks per chunk.  Default: the universe split into 2 chunks per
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

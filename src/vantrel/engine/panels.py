"""Panel factors: one call per chunk of dates over whole date x stock tables.

The panel contract
------------------
A factor file (or source text) may bind ``compute_panel`` instead of
``compute``::

    from vantrel.engine import panel_factor

    @panel_factor(window=21)
    def compute_panel(panel):
        close = panel.close                          # dates x stocks, forward-adjusted
        before = panel.field("close", lag=20)        # the close 20 bars earlier
        return -(close / before - 1)

``compute_panel(panel) -> pandas.DataFrame`` gets a :class:`vantrel.data.panel.Panel`
over all stocks of the universe and a range of trading dates, and returns the
factor's values on that grid (dates x stocks; a numpy array of the panel's
shape is accepted too).  The panel offers the day-bar fields
(``panel.close``, ``panel.field(name, lag=, adjust=, suspended=)``), the
pre-computed factors of the store (``panel.factor(name)``), the trading
calendar (``panel.dates``, ``panel.calendar``), the masks ``panel.listed``,
``panel.suspended`` and ``panel.has_bar``, and index bars
(``panel.index(code, field)``).

:func:`panel_factor` declares the look-back ``window`` in trading days and,
like :func:`vantrel.engine.factor`, the pre-computed factors it reads
(``depends``; they are checked against the store before the run, and read
with ``panel.factor``).  A ``compute_panel`` without the decorator has a
window of 1.  When a file binds both ``compute`` and ``compute_panel``, the
panel function is evaluated.

Evaluation
----------
The trading dates are cut into chunks; each chunk's panel starts ``window``
trading days before the chunk's first date (the warm-up), so rolling and
shifted operations over the calendar and cross-sectional operations (ranks
across stocks on a date) see the same data in every chunk, and only the
chunk's own rows are kept.  Bar lags (``panel.field(name, lag=k)``) read the
feed directly and need no warm-up.  Prices are forward-adjusted to the last
date of the whole evaluation in every chunk, so no value depends on where a
chunk ends.  Chunks run in the calling process or on the same executors as
per-cell factors (a process pool, a ``distributed.Client``), each worker
keeping its feed for later chunks.  Workers on this machine write their rows
into one shared table (:mod:`vantrel.engine.shared`) instead of sending them
back; others send them.

As for per-cell factors, a value is kept only where the stock has a bar on
the date and is listed; every other cell is NaN.
"""

import math
import sys

import numpy as np
import pandas as pd

from ..exception import VantrelUserException

__all__ = ["panel_factor", "is_panel_factor", "evaluate_panels", "evaluate_panel_chunk"]

PANEL_CELLS_PER_CHUNK = 2_000_000
"""Stock-days per chunk of dates at most: bounds the memory of one chunk's
panels (16 MB per float64 table, 160 MB for a 10-bar window) while keeping
chunks few."""

_PANEL_MARK = "<vantrel panel factor>"


def panel_factor(window=1, depends=()):
    """Declare a ``compute_panel`` function and what it needs.

    Parameters
    ----------
    window : int
        Its longest look-back over the trading calendar, in trading days
        (at least 1): each chunk's panel starts that many days earlier.
    depends : str or iterable of str
        Names of the pre-computed factors it reads with ``panel.factor``.

    Returns
    -------
    callable
        A decorator that sets ``window``, ``depends`` and ``panel_factor``
        (``True``) on the function and returns the function itself.
        ``@panel_factor`` without parentheses is ``@panel_factor()``.

    Raises
    ------
    VantrelUserException
        When ``window`` is not a positive integer or a name is not a string.
    """
    from .declare import factor

    if callable(window) and not isinstance(window, int):
        return panel_factor()(window)
    declare_requirements = factor(depends=depends, window=window)

    def declare(compute_panel):
        declare_requirements(compute_panel)
        compute_panel.panel_factor = True
        return compute_panel

    return declare


def is_panel_factor(compute):
    """Whether a loaded factor follows the panel contract."""
    return getattr(compute, "panel_factor", False) is True


def _mark(compute_panel):
    """A ``compute_panel`` found by name, marked as a panel factor."""
    if not callable(compute_panel):
        raise VantrelUserException("compute_panel is {!r}, not a function".format(compute_panel))
    if not is_panel_factor(compute_panel):
        try:
            compute_panel.panel_factor = True
        except (AttributeError, TypeError):
            target = compute_panel

            def compute_panel(panel):
                return target(panel)

            compute_panel.window = getattr(target, "window", 1)
            compute_panel.depends = getattr(target, "depends", ())
            compute_panel.panel_factor = True
    return compute_panel


def file_loader(loader_name):
    """A loader of factor files that also finds ``compute_panel``.

    Parameters
    ----------
    loader_name : str
        "load_py", "load_pyc" or "load_so": which standard loader the file needs.

    Returns
    -------
    callable
        ``load(path)``: the file's ``compute_panel`` (marked as a panel
        factor) when it binds one, else its ``compute``; the loader's own
        errors otherwise.
    """
    from ..execute import formula_intake

    standard = {"load_py": "load_source", "load_pyc": "load_compiled", "load_so": "load_dynamic"}[loader_name]

    def load(path):
        modules = []

        def loader(name, pathname):
            module = getattr(formula_intake.imp, standard)(name, pathname)
            modules.append(module)
            return module

        try:
            compute = formula_intake._load_file(path, loader)
        except VantrelUserException:
            if not modules or not hasattr(modules[-1], "compute_panel"):
                if modules:
                    raise VantrelUserException('no function named "compute" found (nor "compute_panel")') from None
                raise
            compute = None
        if modules and hasattr(modules[-1], "compute_panel"):
            return _mark(modules[-1].compute_panel)
        return compute

    return load


# Appended to factor source text: when the text binds compute_panel, hand it
# back through `compute` in a tuple no user value looks like.
_BIND_PANEL = '\n\nif "compute_panel" in globals():\n    compute = ({!r}, compute_panel)\n'.format(_PANEL_MARK)


def load_code(source_code):
    """:func:`vantrel.execute.formula_intake.load_code` that also finds ``compute_panel``."""
    from ..execute import formula_intake

    suffix = _BIND_PANEL.encode() if isinstance(source_code, bytes) else _BIND_PANEL
    try:
        compute = formula_intake.load_code(source_code + suffix)
    except VantrelUserException as exc:
        if exc.args == ('no function named "compute" found',):
            raise VantrelUserException('no function named "compute" found (nor "compute_panel")') from None
        raise
    if isinstance(compute, tuple) and len(compute) == 2 and compute[0] == _PANEL_MARK:
        return _mark(compute[1])
    return compute


# ---- evaluation


def _panel_failure(exc, compute_panel, first, last):
    from .declare import _location_of, failure_words

    code = getattr(compute_panel, "__code__", None)
    location = _location_of(exc, code.co_filename if code is not None else None)
    return VantrelUserException("compute_panel failed for the dates {} to {}: {}{}".format(
        first.date(), last.date(), failure_words(exc), location))


def _result_values(result, panel, rows):
    """The values of ``compute_panel``'s result on the panel's grid, float64."""
    shape = (len(panel.dates), len(panel.codes))
    if isinstance(result, pd.Series) or not isinstance(result, (pd.DataFrame, np.ndarray)):
        raise VantrelUserException(
            "compute_panel returned a {}; it must return a DataFrame of dates x stocks (panel.dates x "
            "panel.codes)".format(type(result).__name__))
    if isinstance(result, np.ndarray):
        if result.shape != shape:
            raise VantrelUserException("compute_panel returned an array of shape {}; the panel is {}".format(
                result.shape, shape))
        frame = pd.DataFrame(result, index=panel.dates, columns=panel.codes)
    else:
        wanted = panel.dates[rows]
        if not isinstance(result.index, pd.DatetimeIndex) or not result.index.isin(wanted).any():
            raise VantrelUserException(
                "compute_panel returned a table whose rows are not the panel's dates; index it by "
                "panel.dates (as every panel field is)")
        if not result.index.is_unique or not result.columns.is_unique:
            raise VantrelUserException("compute_panel returned a table with repeated dates or stock codes")
        on_grid = result.index.equals(panel.dates) and result.columns.equals(panel.codes)
        if on_grid and (result.dtypes == np.float64).all():
            return result.to_numpy()  # the table's own values: read, never written
        frame = result if on_grid else result.reindex(index=panel.dates, columns=panel.codes)
    try:
        return frame.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError) as exc:
        raise VantrelUserException("compute_panel returned values that are not numbers: {}".format(exc)) from None


def evaluate_panel_chunk(factor_spec, bundle_path, factor_store, codes, first, last, basis, out=None):
    """Evaluate a panel factor for all stocks over one chunk of dates, in this process.

    Parameters
    ----------
    factor_spec : str, os.PathLike or callable
        As for :func:`vantrel.engine.load_factor`.
    bundle_path : str
    factor_store : str or None
    codes : list of str
    first, last : pandas.Timestamp
        The chunk's first and last trading date.
    basis : pandas.Timestamp
        The last date of the whole evaluation: the forward-adjustment basis.
    out : numpy.ndarray, optional
        float64, the chunk's trading dates x ``len(codes)``: filled and
        returned in place of a new array.

    Returns
    -------
    numpy.ndarray
        float64, the chunk's trading dates x ``len(codes)``; NaN where the
        factor has no value, the stock has no bar or is not yet listed.
    """
    from ..data.panel import Panel
    from .cells import _use_factor_store, get_feed
    from .declare import _load_factor_cached, factor_requirements

    compute_panel = _load_factor_cached(factor_spec)
    _, window = factor_requirements(compute_panel)
    feed = get_feed(bundle_path)
    _use_factor_store(factor_store)
    keys = feed._int_trading_dates
    position = int(np.searchsorted(keys, first.year * 10000 + first.month * 100 + first.day))
    warm_start = max(0, position - window)
    panel = Panel(feed, codes, feed._trading_dates[warm_start], last, basis=basis, warmup=position - warm_start)
    rows = slice(panel.warmup, len(panel.dates))
    try:
        result = compute_panel(panel)
    except VantrelUserException:
        raise
    except (Exception, SystemExit) as exc:
        from ..exception import VantrelDataUnavailable

        if isinstance(exc, VantrelDataUnavailable):
            raise
        raise _panel_failure(exc, compute_panel, first, last) from exc
    values = _result_values(result, panel, rows)
    kept = panel.has_bar.to_numpy()[rows] & panel.listed.to_numpy()[rows]
    if out is None:
        return np.where(kept, values[rows], np.nan)
    np.copyto(out, values[rows])
    np.copyto(out, np.nan, where=~kept)
    return out


def evaluate_panel_rows(shared, begin, end, *job):
    """:func:`evaluate_panel_chunk` in a worker, into rows ``begin`` to ``end`` of a shared table.

    Returns None when the rows were written into the table (``shared``, the
    spec of a :class:`vantrel.engine.shared.SharedTable`), else the rows: on
    another machine, or without a shared table.
    """
    from .shared import rows_of

    target = None if shared is None else rows_of(shared, begin, end)
    rows = evaluate_panel_chunk(*job, out=target)
    return None if target is not None else rows


def _date_chunks(count, stocks, pieces, chunk_size):
    if chunk_size is None:
        pieces = max(pieces, math.ceil(count * max(stocks, 1) / PANEL_CELLS_PER_CHUNK))
        chunk_size = max(1, math.ceil(count / pieces))
    return [(begin, min(count, begin + chunk_size)) for begin in range(0, count, chunk_size)]


def evaluate_panels(factor, bundle_path, dates, codes, *, executor=None, workers=None, chunk_size=None,
                    progress=True, factor_store=None):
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
    executor, workers, progress, factor_store
        As for :func:`vantrel.engine.evaluate`.
    chunk_size : int, optional
        Trading dates per chunk (default: at least one chunk per worker, at
        most :data:`PANEL_CELLS_PER_CHUNK` stock-days each).

    Returns
    -------
    pandas.DataFrame
        float64, ``dates`` x ``codes``.
    """
    from .progress import progress_bar
    from .run import _executor_width

    in_process = executor is None and workers == 1
    width = 1 if in_process else (workers or _executor_width(executor))
    chunks = _date_chunks(len(dates), len(codes), width, chunk_size)
    basis = dates[-1]
    jobs = [(factor, bundle_path, factor_store, codes, dates[begin], dates[end - 1], basis)
            for begin, end in chunks]
    show = bool(progress) and sys.stderr is not None and sys.stderr.isatty()
    # Column-major like the panels (each stock's dates contiguous): the chunks
    # are copied in without transposing, and the DataFrame takes the array as it is.
    shape = (len(dates), len(codes))
    with progress_bar(total=len(jobs), desc="evaluating", unit="chunk", disable=not show) as bar:
        if in_process:
            values = np.empty(shape, order="F")
            for job, (begin, end) in zip(jobs, chunks):
                evaluate_panel_chunk(*job, out=values[begin:end])
                bar.update(1)
        else:
            values = _evaluate_on_workers(jobs, chunks, shape, bundle_path, executor, workers, bar)
    return pd.DataFrame(values, index=dates, columns=codes, dtype=np.float64, copy=False)


def _evaluate_on_workers(jobs, chunks, shape, bundle_path, executor, workers, bar):
    """The chunks on worker processes, which write their rows into one shared table where they can."""
    from .run import run_jobs
    from .shared import SharedTable

    shared = SharedTable.create(shape)
    spec = None if shared is None else shared.spec
    located = [(spec, begin, end) + job for job, (begin, end) in zip(jobs, chunks)]
    try:
        results = run_jobs(evaluate_panel_rows, located, bundle_path=bundle_path, executor=executor,
                           workers=workers, bar=bar)
        values = shared.result() if shared is not None else np.empty(shape)
    finally:
        if shared is not None:
            shared.release()
    for rows, (begin, end) in zip(results, chunks):
        if rows is not None:
            values[begin:end] = rows
    return values

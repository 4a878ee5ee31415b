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

import numpy as np
import pandas as pd

from ..data.dates import date_key
from ..exception import VantrelDataUnavailable, VantrelUserException
from .cells import _use_factor_store, get_feed
from .declare import _load_factor_cached, _location_of, factor_requirements, failure_words

__all__ = ["PanelFit", "chunk_values", "evaluate_panel_chunk", "evaluate_panel_rows"]

# ---- evaluation


def _panel_failure(exc, compute_panel, first, last):
    code = getattr(compute_panel, "__code__", None)
    location = _location_of(exc, code.co_filename if code is not None else None)
    return VantrelUserException("compute_panel failed for the dates {} to {}: {}{}".format(
        first.date(), last.date(), failure_words(exc), location))


class PanelFit:
    """How ``compute_panel``'s tables fitted the panels' grids: the stocks and dates they lacked or added.

    A table is reindexed onto its panel's dates and stocks, so a missing
    stock or date has no values and an extra one is dropped; the engine
    gathers the chunks' fits and says what happened in one warning.
    """

    def __init__(self, missing_codes=(), extra_codes=(), missing_dates=0, extra_dates=0, stocks=0, dates=0):
        self.missing_codes = set(missing_codes)
        self.extra_codes = set(extra_codes)
        self.missing_dates = int(missing_dates)
        self.extra_dates = int(extra_dates)
        self.stocks = int(stocks)
        self.dates = int(dates)

    @classmethod
    def of(cls, result, panel, rows):
        """The fit of a DataFrame ``result`` to the panel's stocks and its rows ``rows`` of dates."""
        wanted = panel.dates[rows]
        codes = pd.Index(panel.codes)
        return cls(missing_codes=codes.difference(result.columns), extra_codes=result.columns.difference(codes),
                   missing_dates=len(wanted.difference(result.index)),
                   extra_dates=len(result.index.difference(panel.dates)), stocks=len(codes), dates=len(wanted))

    def merged(self, other):
        """The fit of this chunk and ``other`` together (chunks share the stocks, split the dates)."""
        return PanelFit(self.missing_codes | other.missing_codes, self.extra_codes | other.extra_codes,
                        self.missing_dates + other.missing_dates, self.extra_dates + other.extra_dates,
                        max(self.stocks, other.stocks), self.dates + other.dates)

    def warning(self):
        """One line saying what the tables lacked and added, or None when every table fitted."""
        parts = []
        if self.missing_codes:
            parts.append("lacked {:,} of the {:,} stock columns ({}), which have no values".format(
                len(self.missing_codes), self.stocks, _examples(self.missing_codes)))
        if self.missing_dates:
            parts.append("lacked {:,} of the {:,} dates, which have no values".format(self.missing_dates, self.dates))
        if self.extra_codes:
            parts.append("had {:,} columns that are not stocks of the panel ({}), left out".format(
                len(self.extra_codes), _examples(self.extra_codes)))
        if self.extra_dates:
            parts.append("had {:,} rows that are not trading dates of the panel, left out".format(self.extra_dates))
        if not parts:
            return None
        return "compute_panel's result {}; return a table of panel.dates x panel.codes".format("; ".join(parts))


def _examples(labels, shown=3):
    ordered = sorted(map(str, labels))
    return ", ".join(ordered[:shown]) + (", ..." if len(ordered) > shown else "")


def _result_values(result, panel, rows):
    """The values of ``compute_panel``'s result on the panel's grid, float64, and how the result fitted it."""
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
        fit = PanelFit(stocks=len(panel.codes), dates=len(panel.dates[rows]))
    else:
        wanted = panel.dates[rows]
        if not isinstance(result.index, pd.DatetimeIndex) or not result.index.isin(wanted).any():
            raise VantrelUserException(
                "compute_panel returned a table whose rows are not the panel's dates; index it by "
                "panel.dates (as every panel field is)")
        if not result.index.is_unique or not result.columns.is_unique:
            raise VantrelUserException("compute_panel returned a table with repeated dates or stock codes")
        on_grid = result.index.equals(panel.dates) and result.columns.equals(panel.codes)
        fit = PanelFit(stocks=len(panel.codes), dates=len(wanted)) if on_grid else PanelFit.of(result, panel, rows)
        if on_grid and (result.dtypes == np.float64).all():
            return result.to_numpy(), fit  # the table's own values: read, never written
        frame = result if on_grid else result.reindex(index=panel.dates, columns=panel.codes)
    try:
        return frame.to_numpy(dtype=np.float64, na_value=np.nan), fit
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
    return chunk_values(factor_spec, bundle_path, factor_store, codes, first, last, basis, out)[0]


def chunk_values(factor_spec, bundle_path, factor_store, codes, first, last, basis, out=None):
    """:func:`evaluate_panel_chunk`'s values and the :class:`PanelFit` of the factor's table."""
    from ..data.panel import Panel

    compute_panel = _load_factor_cached(factor_spec)
    _, window = factor_requirements(compute_panel)
    feed = get_feed(bundle_path)
    _use_factor_store(factor_store)
    keys = feed._int_trading_dates
    position = int(np.searchsorted(keys, date_key(first)))
    warm_start = max(0, position - window)
    panel = Panel(feed, codes, feed._trading_dates[warm_start], last, basis=basis, warmup=position - warm_start)
    rows = slice(panel.warmup, len(panel.dates))
    try:
        result = compute_panel(panel)
    except VantrelUserException:
        raise
    except (Exception, SystemExit) as exc:
        if isinstance(exc, VantrelDataUnavailable):
            raise
        raise _panel_failure(exc, compute_panel, first, last) from exc
    values, fit = _result_values(result, panel, rows)
    kept = panel.has_bar.to_numpy()[rows] & panel.listed.to_numpy()[rows]
    if out is None:
        return np.where(kept, values[rows], np.nan), fit
    np.copyto(out, values[rows])
    np.copyto(out, np.nan, where=~kept)
    return out, fit


def evaluate_panel_rows(shared, begin, end, *job):
    """:func:`evaluate_panel_chunk` in a worker, into rows ``begin`` to ``end`` of a shared table.

    Returns ``(rows, fit)``: rows None when they were written into the table
    (``shared``, the path and shape of a :class:`vantrel.engine.shared.SharedTable`),
    else the rows (on another machine, or without a shared table); ``fit``
    the :class:`PanelFit` of the factor's table.
    """
    from .shared import rows_of

    target = None if shared is None else rows_of(shared, begin, end)
    rows, fit = chunk_values(*job, out=target)
    return (None if target is not None else rows), fit

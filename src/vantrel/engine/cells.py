"""Evaluating one chunk of stocks in this process (the unit of work a worker runs)."""

import math
import numbers
import os

import numpy as np

from ..exception import VantrelDataUnavailable, VantrelUserException
from .declare import _load_factor_cached, _location_of, factor_requirements


def get_feed(bundle_path):
    """The market-data feed of a bundle, built once per process.

    Parameters
    ----------
    bundle_path : str or os.PathLike

    Returns
    -------
    vantrel.execute.market_feed.FactorMarketFeed
        The same object for every call with the same bundle directory, shared
        with the analysis data source (:func:`vantrel.bundle_reader.open_feed`).
    """
    from ..bundle_reader import open_feed

    return open_feed(bundle_path)


def _use_factor_store(factor_store):
    """Point :mod:`morlith` at the factor store of this evaluation."""
    if factor_store is None:
        return
    import morlith

    wanted = os.path.abspath(os.fspath(factor_store))
    current = getattr(morlith, "current_store", lambda: None)()
    if current is None or os.fspath(current) != wanted:
        morlith.init(wanted)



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

"""Evaluating one chunk of stocks in this process (the unit of work a worker runs).

A chunk is a list of stocks over the trading dates of the run.  Its cost
beyond the user's ``compute`` is kept per stock, not per cell: one bar mask
per chunk says where a stock has a bar on a date (read from the feed's own
tables), and a value that is a plain float is stored without conversion.
"""

import difflib
import math
import numbers
import os
import sys
import threading

import numpy as np
import pandas as pd

from ..data import fields as _fields
from ..data.dates import date_keys
from ..exception import VantrelDataUnavailable, VantrelUserException
from .declare import _load_factor_cached, _location_of, factor_requirements, failure_words

BAR_FIELDS = tuple(f.name for f in _fields.BAR_FIELDS if f.stored)
"""The day-bar fields ``feed.get_factor`` answers from the bundle itself."""


def get_feed(bundle_path):
    """The market-data feed of a bundle, built once per process.

    Parameters
    ----------
    bundle_path : str or os.PathLike

    Returns
    -------
    vantrel.execute.market_feed.FactorMarketFeed
        The same object for every call with the same bundle directory, shared
        with the analysis data source (:func:`vantrel.data.bundle_reader.open_feed`).
    """
    if "bcolz" not in sys.modules:
        _import_bcolz_without_dask()
    from ..data.bundle_reader import open_feed

    return open_feed(bundle_path)


def _import_bcolz_without_dask():
    """Import bcolz, the bundle's storage, without the dask it imports when dask is installed.

    bcolz offers dask as one way to evaluate its expressions, which nothing
    here uses; importing dask's arrays (and the scipy modules they import)
    costs half a second of every command.  A dask the process has already
    imported is left alone, and one imported later imports as usual.
    """
    blocked = "dask" not in sys.modules
    if blocked:
        sys.modules["dask"] = None  # makes bcolz's "import dask" fail, as if dask were not installed
    try:
        import bcolz  # noqa: F401
    finally:
        if blocked and sys.modules.get("dask", False) is None:
            del sys.modules["dask"]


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
# What the feed says while a chunk runs


class UndeclaredFactor(VantrelUserException):
    """``compute`` read a name that is neither a day-bar field nor a declared factor."""


class ChunkNotes:
    """What the feed reported while a chunk ran, kept for the end of the run.

    Attributes
    ----------
    prefetched : set of str
        The factors the feed announced as prefetched ("prepare for").
    misses : dict
        Factor name -> ``[reads, longest]``: how many reads of a declared
        factor the prefetch could not answer (each went to the store on its
        own), and the longest of them in trading days.
    undeclared : str or None
        Why a read of a name ``compute`` does not declare was refused.
    """

    def __init__(self):
        self.prefetched = set()
        self.misses = {}
        self.undeclared = None

    def merge(self, other):
        self.prefetched |= other.prefetched
        for name, (reads, longest) in other.misses.items():
            mine = self.misses.setdefault(name, [0, 0])
            mine[0] += reads
            mine[1] = max(mine[1], longest)


class _ChunkContext:
    """The chunk running in this thread: its feed, declared factors and notes."""

    def __init__(self, feed, depends, notes):
        self.feed = feed
        self.depends = frozenset(depends)
        self.notes = notes


_active = threading.local()


class _StoreGuard:
    """Stands in for :mod:`morlith` inside the feed while chunks run.

    The feed asks the store for one stock only when its prefetch cannot
    answer (a miss).  During a chunk, a miss of a factor that ``compute``
    did not declare stops the chunk with a message that says what to
    declare; a miss of a declared factor (a look-back longer than its
    ``window``) is counted for one warning at the end.  Every other use goes
    to the store unchanged.
    """

    def __init__(self, client):
        self._client = client

    def __getattr__(self, name):
        return getattr(self._client, name)

    def get_factor(self, order_book_ids, factor, start_date=None, end_date=None):
        context = getattr(_active, "context", None)
        if context is not None and isinstance(order_book_ids, str):
            if factor not in context.depends:
                # Kept too, in case compute swallows the exception.
                context.notes.undeclared = _undeclared_message(self._client, factor)
                raise UndeclaredFactor(context.notes.undeclared)
            try:
                days = len(context.feed.get_trading_dates(start_date, end_date))
            except (KeyError, ValueError):
                days = 0
            counts = context.notes.misses.setdefault(factor, [0, 0])
            counts[0] += 1
            counts[1] = max(counts[1], days)
        return self._client.get_factor(order_book_ids, factor, start_date=start_date, end_date=end_date)


def _undeclared_message(client, name):
    try:
        stored = list(client.list_factors())
    except Exception:
        stored = []
    if name in stored:
        return ("compute reads the pre-computed factor {!r} without declaring it: declare it in depends, "
                "@factor(depends=({!r},))".format(name, name))
    nearest = difflib.get_close_matches(name, list(BAR_FIELDS) + stored, n=1)
    hint = "; did you mean {!r}?".format(nearest[0]) if nearest else ""
    return "compute reads {!r}, which is neither a day-bar field ({}) nor a factor of the store ({}){}".format(
        name, ", ".join(BAR_FIELDS), ", ".join(stored) if stored else "none", hint)


class _GuardedStore:
    """Puts a :class:`_StoreGuard` in the feed's place of :mod:`morlith` while any chunk runs.

    Chunks may run in several threads at once; the first to start puts the
    guard in, the last to end puts the client back, so outside a run the
    feed sees the client itself.
    """

    _lock = threading.Lock()
    _users = 0
    _client = None

    @classmethod
    def enter(cls):
        from ..execute import market_feed

        with cls._lock:
            if cls._users == 0:
                cls._client = market_feed.morlith
                market_feed.morlith = _StoreGuard(cls._client)
            cls._users += 1

    @classmethod
    def leave(cls):
        from ..execute import market_feed

        with cls._lock:
            cls._users -= 1
            if cls._users == 0:
                if isinstance(market_feed.morlith, _StoreGuard):
                    market_feed.morlith = cls._client
                cls._client = None


class _FeedLines:
    """Standard output while a chunk runs: the feed's own lines are kept, the rest passes.

    The feed prints one line per prefetched factor and one per miss; during
    a run they would bury the progress bar and the user's own output.
    """

    _PREFETCH = "prepare for "
    _MISS = "prepared cache not hitted: "

    def __init__(self, stream, notes):
        self._stream = stream
        self._notes = notes
        self._pending = ""

    def write(self, text):
        self._pending += text
        while "\n" in self._pending:
            line, _, self._pending = self._pending.partition("\n")
            if line.startswith(self._PREFETCH):
                self._notes.prefetched.add(line[len(self._PREFETCH):])
            elif not line.startswith(self._MISS) and self._stream is not None:
                self._stream.write(line + "\n")
        return len(text)

    def flush(self):
        if self._pending and self._stream is not None:
            self._stream.write(self._pending)
            self._pending = ""
        if self._stream is not None:
            self._stream.flush()

    def __getattr__(self, name):
        return getattr(self._stream, name)


class _Watching:
    """Within the block: feed lines collected, undeclared factors refused."""

    def __init__(self, feed, depends, notes):
        self._context = _ChunkContext(feed, depends, notes)
        self._notes = notes

    def __enter__(self):
        _GuardedStore.enter()
        self._outer = getattr(_active, "context", None)
        _active.context = self._context
        self._stdout = sys.stdout
        self._lines = _FeedLines(self._stdout, self._notes)
        sys.stdout = self._lines
        return self

    def __exit__(self, *exc_info):
        if sys.stdout is self._lines:
            sys.stdout = self._stdout
        self._lines.flush()
        _active.context = self._outer
        _GuardedStore.leave()


# ---------------------------------------------------------------------------
# The cells


def bar_mask(feed, codes, dates):
    """Where each stock can have a value: listed and with a bar on the date.

    Parameters
    ----------
    feed : FactorMarketFeed
    codes : list of str
    dates : pandas.DatetimeIndex or sequence of pandas.Timestamp
        Trading dates, ascending.

    Returns
    -------
    numpy.ndarray
        bool, ``len(dates)`` x ``len(codes)``.  False before the stock's
        listing date and on dates without a bar of the stock (suspended, not
        yet traded, delisted).  For an instrument the stock store does not
        hold (an index), each date is asked of the feed.
    """
    dates = pd.DatetimeIndex(dates)
    keys = date_keys(dates)
    # Position of each stock's listing date among the dates (0 when it has none).
    listed = pd.DatetimeIndex([feed.listed_date(code) for code in codes]).as_unit("ns").asi8
    first = np.where(listed == pd.NaT.value, 0, np.searchsorted(dates.as_unit("ns").asi8, listed))
    mask = np.zeros((len(codes), len(dates)), dtype=bool)
    store = feed._stocks
    ranges = [store._index.get(code) for code in codes]
    held = [column for column, rows in enumerate(ranges) if rows is not None]
    if held:
        # Every bar of the stocks at once: its stock, and its date's position.
        starts = np.array([ranges[column][0] for column in held], dtype=np.int64)
        counts = np.array([ranges[column][1] for column in held], dtype=np.int64) - starts
        rows = np.repeat(starts - np.cumsum(counts) + counts, counts) + np.arange(counts.sum())
        bar_keys = store._table["date"][rows].astype(np.int64)
        # Date key -> position among the dates, by a table over the keys' span.
        low = keys[0] if len(keys) else 0
        position_of = np.full(int(keys[-1] - low + 1) if len(keys) else 0, -1, dtype=np.int64)
        position_of[keys - low] = np.arange(len(keys))
        inside = np.flatnonzero((bar_keys >= low) & (bar_keys - low < len(position_of)))
        position = position_of[bar_keys[inside] - low]
        hit = position >= 0
        mask[np.repeat(np.array(held), counts)[inside[hit]], position[hit]] = True
    for column, rows in enumerate(ranges):
        if rows is None:  # not a stock of the store: ask the feed date by date
            mask[column] = [_has_bar(feed, codes[column], date, key) for date, key in zip(dates, keys)]
    mask &= np.arange(len(dates)) >= first[:, None]
    return mask.T


def _has_bar(feed, code, date, key):
    # A bar on the date itself, not the last one before it (a suspended day
    # answers with the bar before).
    try:
        window = feed.get_market_data(code, "date", date, 1)
    except VantrelDataUnavailable:
        return False
    return len(window) > 0 and window[-1] == key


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
    code = getattr(compute, "__code__", None)
    location = _location_of(exc, code.co_filename if code is not None else None)
    return VantrelUserException(
        "compute failed for {} on {}: {}{}".format(order_book_id, date.date(), failure_words(exc), location))


def _stock_values(compute, feed, code, dates, rows):
    """The values of one stock on the given rows of ``dates``; NaN elsewhere."""
    values = [math.nan] * len(dates)
    is_a = isinstance
    for row in rows:
        date = dates[row]
        try:
            value = compute(feed, code, date)
        except VantrelDataUnavailable:
            continue
        except UndeclaredFactor as exc:
            raise UndeclaredFactor("{} (for {} on {})".format(exc, code, date.date())) from None
        except (Exception, SystemExit) as exc:
            raise _compute_failure(exc, compute, code, date) from exc
        # Plain floats (numpy's float64 among them) are stored as they are.
        values[row] = value if is_a(value, float) else _as_factor_value(value, code, date)
    return values


def run_chunk(factor_spec, bundle_path, factor_store, codes, dates, done=None):
    """Evaluate a factor for some stocks, with what the feed reported.

    Parameters
    ----------
    factor_spec, bundle_path, factor_store, codes, dates
        As for :func:`evaluate_chunk`.
    done : callable, optional
        Called with a number of cells after each stock (progress).

    Returns
    -------
    tuple
        ``(values, notes)``: the table of :func:`evaluate_chunk` and a
        :class:`ChunkNotes`.
    """
    compute = _load_factor_cached(factor_spec)
    depends, window = factor_requirements(compute)
    feed = get_feed(bundle_path)
    _use_factor_store(factor_store)
    codes = list(codes)
    mask = bar_mask(feed, codes, dates)
    if not isinstance(dates, list):
        dates = list(pd.DatetimeIndex(dates))
    by_stock = np.full((len(codes), len(dates)), np.nan)
    notes = ChunkNotes()
    feed.clear_cache()
    try:
        with _Watching(feed, depends, notes):
            # One prefetch per pre-computed factor covers the whole range: the
            # feed answers each date with the values that end on that date.
            for name in depends:
                feed.prepare_for(name, codes, dates[-1], len(dates) + window)
            for column, code in enumerate(codes):
                rows = np.flatnonzero(mask[:, column]).tolist()
                if rows:
                    by_stock[column] = _stock_values(compute, feed, code, dates, rows)
                if done is not None:
                    done(len(dates))
            if notes.undeclared is not None:  # refused, and the refusal caught by compute
                raise UndeclaredFactor(notes.undeclared)
    finally:
        feed.clear_cache()
    return by_stock.T, notes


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
    return run_chunk(factor_spec, bundle_path, factor_store, codes, dates)[0]

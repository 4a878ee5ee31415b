"""The one reader of a data bundle: the market-data feed, built once per process.

A bundle (its format is described once, in :mod:`vantrel.dataset`) is read
by
:class:`vantrel.execute.market_feed.FactorMarketFeed` and by nothing else:
the feed unpickles ``instruments.pk`` under its plain-data policy, converts
the stored integers into prices, attaches the ex-rights factor of every bar
and builds the calendar and the suspension matrix.  Everything the rest of
the package needs to know about a bundle is taken from the feed's in-memory
tables:

:func:`open_feed`
    The feed of a bundle directory, built on the first call and kept for
    the process; a bundle replaced on disk is read again.
:func:`bundle_tables`
    :class:`BundleTables` over that feed: the calendar as a
    ``DatetimeIndex`` and as date keys, the instrument records, the stocks of
    the stock store in stored order, and the traded bars of any window of
    the calendar with their adjusted closes (close times the cumulative
    ex-rights factor) and the bar before each.
:func:`read_trading_dates`, :func:`read_instruments`
    The calendar and the instrument records of a bundle path, for callers
    that need nothing more.
:func:`forget`
    Stop keeping a feed (a process that hands the work to workers needs
    none).
"""

import os
import threading

import numpy as np
import pandas as pd

from .dates import to_timestamp
from .exception import VantrelUserException
from .execute import market_feed

__all__ = [
    "BUNDLE_ENTRIES",
    "BundleTables",
    "bundle_tables",
    "forget",
    "open_feed",
    "read_instruments",
    "read_trading_dates",
]

BUNDLE_ENTRIES = ("instruments.pk", "stocks.bcolz", "indexes.bcolz", "ex_cum_factor.bcolz",
                  "trading_dates.bcolz")
"""The entries of a bundle directory, all required."""

# Bundle directory -> (signature on disk, BundleTables).  One entry per
# directory: a bundle replaced on disk replaces its entry.
_OPENED = {}
_OPENING = threading.Lock()


def _signature(directory):
    """What identifies the bundle now at ``directory``: inode and change time of it and its entries.

    Writing a bundle (in place or by renaming a new directory into place)
    changes at least one of them; reading changes none.
    """
    parts = []
    for path in (directory,) + tuple(os.path.join(directory, name) for name in BUNDLE_ENTRIES):
        try:
            status = os.stat(path)
        except (FileNotFoundError, NotADirectoryError):
            if path == directory or not os.path.isdir(directory):
                raise FileNotFoundError("no data bundle at {}".format(directory)) from None
            raise FileNotFoundError(
                "the data bundle {} has no {}".format(directory, os.path.basename(path))
            ) from None
        parts.append((status.st_ino, status.st_mtime_ns, status.st_ctime_ns))
    return tuple(parts)


def bundle_tables(bundle_path):
    """The tables of a bundle, read by its feed once per process.

    Parameters
    ----------
    bundle_path : str or os.PathLike
        The bundle directory.

    Returns
    -------
    BundleTables
        The same object for every call while the bundle on disk stays the
        same.

    Raises
    ------
    FileNotFoundError
        When the directory or one of its entries is missing.
    VantrelUserException
        When the calendar is empty or not strictly ascending.
    Exception
        Whatever the feed raises for a damaged bundle (a pickle that holds
        more than plain data, a record without its keys, a table that breaks
        the format), unchanged.
    """
    directory = os.path.abspath(os.fspath(bundle_path))
    with _OPENING:
        signature = _signature(directory)
        opened = _OPENED.get(directory)
        if opened is not None and opened[0] == signature:
            return opened[1]
        tables = BundleTables(directory, market_feed.FactorMarketFeed(directory))
        _OPENED[directory] = (signature, tables)
        return tables


def open_feed(bundle_path):
    """The market-data feed of a bundle, built once per process.

    Parameters
    ----------
    bundle_path : str or os.PathLike

    Returns
    -------
    vantrel.execute.market_feed.FactorMarketFeed
        The same object for every call while the bundle on disk stays the
        same; treat its tables as read-only.

    Raises
    ------
    FileNotFoundError, VantrelUserException
        As :func:`bundle_tables`.
    """
    return bundle_tables(bundle_path).feed


def forget(bundle_path=None):
    """Stop keeping the feed of a bundle (of every bundle for None).

    Its memory is freed once no caller holds the feed or its tables any
    more; the next question about the bundle reads it again.
    """
    with _OPENING:
        if bundle_path is None:
            _OPENED.clear()
        else:
            _OPENED.pop(os.path.abspath(os.fspath(bundle_path)), None)


def read_trading_dates(bundle_path):
    """The trading calendar of a bundle.

    Returns
    -------
    pandas.DatetimeIndex
        The trading dates, ascending (the feed's own calendar: do not modify).
    """
    return bundle_tables(bundle_path).calendar


def read_instruments(bundle_path):
    """The instrument records of a bundle, one per identifier.

    Returns
    -------
    list of dict
        Copies of the records the feed holds, in the order of their first
        appearance in ``instruments.pk`` (a later record with the same
        ``order_book_id`` replaces an earlier one), without the keys the feed
        adds in memory.
    """
    records = []
    for record in bundle_tables(bundle_path).instruments.values():
        copy = dict(record)
        copy.pop("mod_listed_date", None)
        records.append(copy)
    return records


class BundleTables:
    """What a bundle holds, as the feed read it: calendar, instruments, stocks and bars.

    Parameters
    ----------
    path : str
        The bundle directory (absolute).
    feed : vantrel.execute.market_feed.FactorMarketFeed
        The feed built over it.

    Attributes
    ----------
    path : str
    feed : FactorMarketFeed
    calendar : pandas.DatetimeIndex
        The trading dates, ascending.
    calendar_keys : numpy.ndarray of int64
        The date key (yyyymmdd) of every trading date.
    instruments : dict
        ``order_book_id`` -> instrument record (the feed's own records: read
        them, never change them).
    stock_codes : list of str
        The stocks of the stock store, in stored order: the columns of
        :meth:`traded_bars`.

    Raises
    ------
    VantrelUserException
        When the calendar is empty or not strictly ascending: every position
        computed from it would be wrong.
    """

    def __init__(self, path, feed):
        self.path = path
        self.feed = feed
        self.calendar = pd.DatetimeIndex(feed._trading_dates)
        self.calendar_keys = np.asarray(feed._int_trading_dates, dtype=np.int64)
        where = os.path.join(path, "trading_dates.bcolz")
        if len(self.calendar_keys) == 0:
            raise VantrelUserException("{} holds no trading date".format(where))
        if np.any(np.diff(self.calendar_keys) <= 0):
            raise VantrelUserException("{} is not in strictly ascending order".format(where))
        self.instruments = feed._instruments
        self.stock_codes = list(feed._stocks._index)
        self._runs = None

    def position(self, day):
        """Number of trading dates strictly before ``day`` (any date form :func:`to_timestamp` reads)."""
        return int(self.calendar.searchsorted(to_timestamp(day), side="left"))

    def _bar_runs(self):
        """Start and end of each stock's rows in the feed's bar table, and the table's date keys."""
        if self._runs is None:
            ranges = np.array(list(self.feed._stocks._index.values()), dtype=np.intp).reshape(-1, 2)
            starts = ranges[:, 0].copy()
            self._runs = starts, np.maximum(ranges[:, 1], starts)
        return self._runs + (self.feed._stocks._table["date"],)

    def first_bar_rows(self):
        """Calendar row of each stock's first traded bar.

        Returns
        -------
        numpy.ndarray of intp
            Aligned with :attr:`stock_codes`; ``len(calendar)`` for a stock
            without a traded bar on the calendar.
        """
        starts, ends, dates = self._bar_runs()
        rows = np.full(len(starts), len(self.calendar_keys), dtype=np.intp)
        traded = np.flatnonzero(ends > starts)
        rows[traded] = self.calendar_rows(dates[starts[traded]])
        for stock in traded[rows[traded] < 0].tolist():  # first bar dated off the calendar
            on_calendar = self.calendar_rows(dates[starts[stock]:ends[stock]])
            on_calendar = on_calendar[on_calendar >= 0]
            rows[stock] = on_calendar[0] if len(on_calendar) else len(self.calendar_keys)
        return rows

    def traded_bars(self, first_row=0, last_row=None):
        """The traded bars dated on calendar rows ``first_row`` to ``last_row`` (excluded).

        Suspended days have no bar (the feed keeps them apart), and a bar
        dated off the calendar counts for nothing: the bar before a bar is
        the stock's previous bar on the calendar.

        Returns
        -------
        column : numpy.ndarray of intp
            Position of the bar's stock in :attr:`stock_codes`; ascending, so
            each stock's bars are one run, in date order.
        row : numpy.ndarray of intp
            Calendar position of the bar's date.
        adjusted_close : numpy.ndarray of float64
            The close times the cumulative ex-rights factor in force on that
            date: the ratio of two of a stock's adjusted closes is its total
            price change between them, dividends and splits included.
        previous_close : numpy.ndarray of float64
            The adjusted close of the stock's bar before (which may lie
            before ``first_row``); NaN at its first bar.
        """
        n_dates = len(self.calendar_keys)
        first_row = max(int(first_row), 0)
        last_row = n_dates if last_row is None else min(int(last_row), n_dates)
        if first_row >= last_row:
            nothing = np.empty(0)
            return nothing.astype(np.intp), nothing.astype(np.intp), nothing, nothing
        starts, ends, dates = self._bar_runs()
        # Each stock's rows from its first bar on first_row to its last bar on last_row - 1.
        low, high = self.calendar_keys[first_row], self.calendar_keys[last_row - 1]
        bounds = [(start + int(dates[start:end].searchsorted(low)),
                   start + int(dates[start:end].searchsorted(high, side="right")))
                  for start, end in zip(starts.tolist(), ends.tolist())]
        lo, hi = np.array(bounds, dtype=np.intp).reshape(-1, 2).T
        index = _concatenated_ranges(lo, hi)
        row = self.calendar_rows(dates[index])
        # The bar before a stock's first bar in the window lies before it (or there is none).
        has_before = lo > starts
        if (row < 0).any() or (self.calendar_rows(dates[lo[has_before] - 1]) < 0).any():
            return self._bars_on_calendar(first_row, last_row)
        table = self.feed._stocks._table
        adjusted = table["close"][index] * table["ex_factor"][index]
        column = np.repeat(np.arange(len(lo), dtype=np.intp), hi - lo)
        previous = np.empty(len(index))
        previous[1:] = adjusted[:-1]
        opening = (np.cumsum(hi - lo) - (hi - lo))[hi > lo]  # first position of each stock in the window
        before = lo[hi > lo] - 1
        known = before >= starts[hi > lo]
        previous[opening] = np.nan
        previous[opening[known]] = table["close"][before[known]] * table["ex_factor"][before[known]]
        return column, row, adjusted, previous

    def _bars_on_calendar(self, first_row, last_row):
        """:meth:`traded_bars` of a table holding bars dated off the calendar: every bar is placed first."""
        starts, ends, dates = self._bar_runs()
        index = _concatenated_ranges(starts, ends)
        column = np.repeat(np.arange(len(starts), dtype=np.intp), ends - starts)
        row = self.calendar_rows(dates[index])
        kept = row >= 0
        index, column, row = index[kept], column[kept], row[kept]
        table = self.feed._stocks._table
        adjusted = table["close"][index] * table["ex_factor"][index]
        previous = np.full(len(index), np.nan)
        follows = column[1:] == column[:-1]
        previous[1:][follows] = adjusted[:-1][follows]
        window = (row >= first_row) & (row < last_row)
        return column[window], row[window], adjusted[window], previous[window]

    def calendar_rows(self, keys):
        """Calendar position of each date key; -1 for a key that is not a trading date."""
        keys = np.ascontiguousarray(keys)
        calendar = self.calendar_keys.astype(keys.dtype) if keys.dtype.kind in "iu" else self.calendar_keys
        # A binary search per key; numpy carries the bounds over from the
        # previous key when keys ascend, as each stock's bars do.
        rows = np.searchsorted(calendar, keys)
        np.minimum(rows, len(calendar) - 1, out=rows)
        rows[calendar[rows] != keys] = -1
        return rows

    def __repr__(self):
        return "BundleTables({!r}: {} trading dates, {} stocks)".format(
            self.path, len(self.calendar), len(self.stock_codes)
        )


def _concatenated_ranges(starts, ends):
    """The integers of every range [starts[i], ends[i]), range after range."""
    lengths = ends - starts
    # Element k of the result is start[i] + (k - offset of range i).
    offsets = np.cumsum(lengths) - lengths
    return np.arange(int(lengths.sum()), dtype=np.intp) - np.repeat(offsets - starts, lengths)

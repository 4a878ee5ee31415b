"""The one reader of a data bundle: the market-data feed, built once per process.

A bundle (its format is described once, in :mod:`vantrel.data.dataset`) is read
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
    ex-rights factor) and the bar before each, and the ex-rights events of
    each stock (the one table the feed folds into its bars rather than
    keeping).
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
from ..exception import VantrelUserException
from ..execute import market_feed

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
        self._events = None

    def ex_rights_events(self):
        """The number of ex-rights events of each stock of the ex-factor table.

        A stock's rows of the table are the cumulative factor from each day it
        changes; all but the first (the factor in force from its first bar)
        are events.  The feed folds the table into its bars' ``ex_factor``,
        so it is read here, by the feed module's own reader of it, once.

        Returns
        -------
        dict
            ``order_book_id`` -> events (0 or more), in the table's order.
        """
        if self._events is None:
            store = market_feed.ExFactorStore(os.path.join(self.path, "ex_cum_factor.bcolz"))
            self._events = {code: max(0, int(end) - int(begin) - 1) for code, (begin, end) in store._index.items()}
        return self._events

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

    def price_changes(self, columns, first_row, last_row):
        """Daily price changes of stocks on calendar rows ``first_row`` to ``last_row`` (excluded).

        The change on a date is the stock's adjusted close (the close times
        the cumulative ex-rights factor in force, so dividends and splits
        count) over that of its previous bar on the calendar, minus 1; NaN
        on its first bar.  A date without a bar (a suspension) shows no
        change, 0; dates before the first bar are NaN.  A bar dated off the
        calendar counts for nothing.  Computed natively from the feed's
        records (:func:`vantrel.execute.panels.price_changes`).

        Parameters
        ----------
        columns : numpy.ndarray of intp
            Positions in :attr:`stock_codes`; ``len(stock_codes)`` (or more)
            for a code without bars, whose changes are all NaN.
        first_row, last_row : int

        Returns
        -------
        numpy.ndarray of float64
            ``(len(columns), rows)``: each stock's dates contiguous.
        """
        from ..execute.panels import price_changes

        n_dates = len(self.calendar_keys)
        first_row = min(max(int(first_row), 0), n_dates)
        last_row = min(max(int(last_row), first_row), n_dates)
        table, layout, close, ranges = self._closes_of(columns)
        return price_changes(table, layout, close, ranges, self.calendar_keys, first_row, last_row)

    def adjusted_closes(self, columns, rows):
        """Adjusted closes of stocks as of calendar rows ``rows`` (ascending).

        The close times the cumulative ex-rights factor of the stock's last
        bar on the calendar on or before each row: the prices whose ratios
        the daily price changes are.  Before the stock's first bar, the close
        of its first bar; NaN for a stock without a bar.  Computed natively
        (:func:`vantrel.execute.panels.adjusted_closes`).

        Parameters
        ----------
        columns : numpy.ndarray of intp
            Positions in :attr:`stock_codes`, as for :meth:`price_changes`.
        rows : numpy.ndarray of int64
            Calendar rows, ascending.

        Returns
        -------
        numpy.ndarray of float64
            ``(len(columns), len(rows))``.
        """
        from ..execute.panels import adjusted_closes

        table, layout, close, ranges = self._closes_of(columns)
        return adjusted_closes(table, layout, close, ranges, self.calendar_keys, np.asarray(rows, dtype=np.int64))

    def _closes_of(self, columns):
        """What the native readers of closes take: the bar table, the offsets of date, ex_factor and close
        in a record, and the row range of each column (positions in :attr:`stock_codes`; one past the
        last stands for a code without bars)."""
        starts, ends, _ = self._bar_runs()
        runs = np.zeros((len(starts) + 1, 2), dtype=np.int64)  # the last one: no bars
        runs[:-1, 0], runs[:-1, 1] = starts, ends
        ranges = runs[np.minimum(np.asarray(columns, dtype=np.intp), len(starts))]
        table = self.feed._stocks._table
        fields = table.dtype.fields
        return table, (fields["date"][1], fields["ex_factor"][1]), fields["close"][1], ranges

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

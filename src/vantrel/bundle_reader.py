"""The one reader of a data bundle: the market-data feed, built once per process.

A bundle (its format is described once, with the writer in
:mod:`vantrel.bundle`) is read by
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
    the stock store in stored order, and every traded bar placed on the
    calendar grid with its forward-adjusted close.
:func:`read_trading_dates`, :func:`read_instruments`
    The calendar and the instrument records of a bundle path, for callers
    that need nothing more.
"""

import os
import pickle
import threading

import numpy as np
import pandas as pd

from .dates import to_timestamp
from .exception import VantrelUserException

__all__ = [
    "BUNDLE_ENTRIES",
    "BundleTables",
    "bundle_tables",
    "open_feed",
    "read_instruments",
    "read_trading_dates",
]

BUNDLE_ENTRIES = ("instruments.pk", "stocks.bcolz", "indexes.bcolz", "ex_cum_factor.bcolz",
                  "trading_dates.bcolz")
"""The entries of a bundle directory, all required."""

# What the feed raises for a bundle whose entries exist but do not hold what
# they should (a refused or truncated pickle, a record without its keys, a
# table that breaks the format's rules).
_DAMAGE = (pickle.UnpicklingError, EOFError, ValueError, KeyError, TypeError, IndexError)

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
        When the feed refuses the bundle as damaged (a pickle that holds
        more than plain data, a record without its keys, a table that breaks
        the format), naming the bundle and the feed's reason; the feed's
        exception is its ``__cause__``.  Also when the calendar is empty or
        not strictly ascending.
    """
    directory = os.path.abspath(os.fspath(bundle_path))
    with _OPENING:
        signature = _signature(directory)
        opened = _OPENED.get(directory)
        if opened is not None and opened[0] == signature:
            return opened[1]
        from .execute.market_feed import FactorMarketFeed

        try:
            feed = FactorMarketFeed(directory)
        except _DAMAGE as exc:
            raise VantrelUserException("cannot read the data bundle {}: {}: {}".format(
                directory, type(exc).__name__, exc)) from exc
        tables = BundleTables(directory, feed)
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

    def position(self, day):
        """Number of trading dates strictly before ``day`` (any date form :func:`to_timestamp` reads)."""
        return int(self.calendar.searchsorted(to_timestamp(day), side="left"))

    def traded_bars(self):
        """Every bar of a traded day that lies on the calendar, placed on the (date, stock) grid.

        Suspended days have no bar (the feed keeps them apart), and a bar
        dated off the calendar is left out.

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
        """
        table = self.feed._stocks._table
        ranges = np.array(list(self.feed._stocks._index.values()), dtype=np.intp).reshape(-1, 2)
        starts, ends = ranges[:, 0], ranges[:, 1]
        lengths = np.maximum(ends - starts, 0)
        column = np.repeat(np.arange(len(starts), dtype=np.intp), lengths)
        if len(starts) == 0 or (starts[0] == 0 and np.array_equal(starts[1:], ends[:-1])
                                and ends[-1] == len(table)):
            rows = slice(None)  # the stores lay the stocks out back to back
        else:
            # Row k of the concatenated ranges is start[owner] + (k - offset of owner's run).
            offsets = np.cumsum(lengths) - lengths
            rows = np.arange(int(lengths.sum()), dtype=np.intp) - np.repeat(offsets - starts, lengths)
        dates = np.asarray(table["date"][rows], dtype=np.int64)
        adjusted = table["close"][rows] * table["ex_factor"][rows]
        row = np.searchsorted(self.calendar_keys, dates)
        on_calendar = row < len(self.calendar_keys)
        on_calendar[on_calendar] = self.calendar_keys[row[on_calendar]] == dates[on_calendar]
        if not on_calendar.all():
            column, row, adjusted = column[on_calendar], row[on_calendar], adjusted[on_calendar]
        return column, row.astype(np.intp, copy=False), adjusted

    def __repr__(self):
        return "BundleTables({!r}: {} trading dates, {} stocks)".format(
            self.path, len(self.calendar), len(self.stock_codes)
        )

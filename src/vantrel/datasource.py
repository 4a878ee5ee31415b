"""The data source the factor analysis reads: a data bundle, a factor store and meta files.

:class:`BundleDataSource` answers the eight questions the factor analysis
asks about the market while it measures a factor: the trading calendar,
daily price changes, ST and new-stock status, industry labels, market
capitalisation and style exposures.  It reads the three parts of a dataset
(format in :mod:`vantrel.dataset`): the data bundle, the :mod:`morlith`
factor store (at least ``market_cap``, and ``pe_ratio`` for the "value"
style exposure) and, optionally, the metadata directory, read by
:mod:`vantrel.metadata`.

Every table is read once, whole, the first time it is needed, and kept;
each question afterwards is answered from memory.  Dates may be given as
``pandas.Timestamp``, ``datetime.date``/``datetime.datetime``,
``numpy.datetime64``, a string pandas parses, or an integer date key;
dates are answered as ``pandas.Timestamp``.
"""

import datetime
import io
import os
import pickle

import bcolz
import numpy as np
import pandas as pd

from .exception import VantrelDataUnavailable, VantrelUserException
from .metadata import MetaData

__all__ = [
    "BundleDataSource",
    "DEFAULT_STYLE_FACTORS",
    "read_instruments",
    "read_trading_dates",
    "to_timestamp",
]

DEFAULT_STYLE_FACTORS = ("size", "value")
"""Style exposures returned by :meth:`BundleDataSource.get_style_factor` when
the neutralization request names none."""

PRICE_SCALE = 0.0001
"""Stored prices are integers in units of 1/10000 of a currency unit."""

EX_DATE_DIVISOR = 1000000
"""``ex_cum_factor.bcolz`` stores ``start_date`` as date key x 1000000."""

NO_LISTING_DATES = ("0000-00-00", "2999-12-31")
"""Placeholders of ``listed_date`` that mean "no usable listing date"."""


# ---------------------------------------------------------------------------
# Dates


def to_timestamp(value):
    """Turn a date-like value into a midnight ``pandas.Timestamp``.

    Parameters
    ----------
    value : Timestamp, datetime.date, datetime.datetime, numpy.datetime64, str or int
        An integer is read as a date key yyyymmdd (20180105), never as a
        count of nanoseconds.  Time of day and time zone are dropped.

    Returns
    -------
    pandas.Timestamp

    Raises
    ------
    VantrelUserException
        When the value is not a date.
    """
    if isinstance(value, pd.Timestamp):
        timestamp = value
    elif isinstance(value, (bool, np.bool_)):
        raise VantrelUserException("{!r} is not a date".format(value))
    elif isinstance(value, (int, np.integer)):
        text = str(int(value))
        if len(text) != 8:
            raise VantrelUserException(
                "{!r} is not a date key of the form yyyymmdd".format(value)
            )
        timestamp = _parse_timestamp(text, value)
    elif isinstance(value, (str, datetime.date, np.datetime64)):
        timestamp = _parse_timestamp(value, value)
    else:
        raise VantrelUserException(
            "{!r} ({}) is not a date".format(value, type(value).__name__)
        )
    if timestamp is pd.NaT:
        raise VantrelUserException("{!r} is not a date".format(value))
    if timestamp.tzinfo is not None:
        timestamp = timestamp.tz_localize(None)
    return timestamp.normalize()


def _parse_timestamp(text, original):
    try:
        return pd.Timestamp(text)
    except (ValueError, TypeError, OverflowError) as exc:
        raise VantrelUserException(
            "{!r} is not a date: {}".format(original, exc)
        ) from None


def _date_key(timestamp):
    return timestamp.year * 10000 + timestamp.month * 100 + timestamp.day


# ---------------------------------------------------------------------------
# Bundle readers


class _PlainDataUnpickler(pickle.Unpickler):
    """Unpickler that builds only plain data: no class of any module is loaded.

    Lists, dicts, tuples, strings, numbers, booleans and ``None`` need no
    class lookup; sets and dates are admitted by name.  Anything else (which
    is how a pickle runs code when it is loaded) is refused.
    """

    ADMITTED = frozenset(
        {
            ("builtins", "set"),
            ("builtins", "frozenset"),
            ("collections", "OrderedDict"),
            ("datetime", "date"),
            ("datetime", "datetime"),
        }
    )

    def find_class(self, module, name):
        if (module, name) in self.ADMITTED:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(
            "refusing to load {}.{}: only plain data is admitted".format(module, name)
        )


def _bundle_file(bundle_path, name):
    path = os.path.join(os.fspath(bundle_path), name)
    if not os.path.exists(path):
        if not os.path.isdir(os.fspath(bundle_path)):
            raise FileNotFoundError("no data bundle at {}".format(bundle_path))
        raise FileNotFoundError(
            "the data bundle {} has no {}".format(bundle_path, name)
        )
    return path


def read_instruments(bundle_path):
    """Read the instrument records of a data bundle.

    Parameters
    ----------
    bundle_path : str or os.PathLike
        The bundle directory.

    Returns
    -------
    list of dict
        The records of ``instruments.pk`` in stored order.

    Raises
    ------
    FileNotFoundError
        When the bundle or its instrument file is missing.
    VantrelUserException
        When the file holds anything but plain data, or is not a list of
        records with an ``order_book_id``.
    """
    path = _bundle_file(bundle_path, "instruments.pk")
    with open(path, "rb") as stream:
        data = stream.read()
    try:
        records = _PlainDataUnpickler(io.BytesIO(data)).load()
    except (pickle.UnpicklingError, EOFError, ValueError, TypeError) as exc:
        raise VantrelUserException("cannot read {}: {}".format(path, exc)) from None
    if not isinstance(records, (list, tuple)) or not all(
        isinstance(record, dict) and "order_book_id" in record for record in records
    ):
        raise VantrelUserException(
            "{} does not hold a list of instrument records".format(path)
        )
    return list(records)


def read_trading_dates(bundle_path):
    """Read the trading calendar of a data bundle.

    Parameters
    ----------
    bundle_path : str or os.PathLike
        The bundle directory.

    Returns
    -------
    pandas.DatetimeIndex
        The trading dates, ascending.

    Raises
    ------
    FileNotFoundError
        When the bundle or its calendar is missing.
    VantrelUserException
        When the calendar is empty, not ascending or not made of date keys.
    """
    path = _bundle_file(bundle_path, "trading_dates.bcolz")
    keys = np.asarray(bcolz.open(path, "r")[:])
    try:
        dates = pd.DatetimeIndex(
            pd.to_datetime(keys.astype(str), format="%Y%m%d")
        )
    except (ValueError, TypeError) as exc:
        raise VantrelUserException("cannot read {}: {}".format(path, exc)) from None
    if len(dates) == 0:
        raise VantrelUserException("{} holds no trading date".format(path))
    if not dates.is_monotonic_increasing or not dates.is_unique:
        raise VantrelUserException("{} is not in ascending order".format(path))
    return dates


def _line_map_rows(line_map, codes):
    """Row numbers of the ranges of ``codes`` and the code position of each row.

    ``line_map[code]`` is a [start, end) pair.  Rows are returned code after
    code, so each code's rows stay in stored (date) order.
    """
    starts = np.array([int(line_map[code][0]) for code in codes], dtype=np.int64)
    ends = np.array([int(line_map[code][1]) for code in codes], dtype=np.int64)
    lengths = np.maximum(ends - starts, 0)
    total = int(lengths.sum())
    owner = np.repeat(np.arange(len(codes)), lengths)
    # Row k of the concatenation is start[owner] + (k - offset of owner's block).
    offsets = np.concatenate(([0], np.cumsum(lengths)[:-1]))
    rows = np.arange(total, dtype=np.int64) - np.repeat(offsets - starts, lengths)
    return rows, owner


def _adjusted_closes(bundle_path, calendar):
    """Forward-adjusted close prices as a (trading dates x stocks) array.

    Returns the stock codes and a float array with NaN where the stock has no
    bar (not yet listed, suspended, delisted).  Each close is multiplied by
    the cumulative ex-rights factor in force on its date, so that the ratio
    of two adjusted closes is the stock's total price change between them.
    """
    stocks = bcolz.open(_bundle_file(bundle_path, "stocks.bcolz"), "r")
    line_map = stocks.attrs["line_map"]
    codes = list(line_map.keys())
    rows, owner = _line_map_rows(line_map, codes)
    bar_dates = np.asarray(stocks["date"][:], dtype=np.int64)[rows]
    volume = np.asarray(stocks["volume"][:])[rows]
    close = np.round(np.asarray(stocks["close"][:])[rows] * PRICE_SCALE, 2)

    factor = np.ones(len(rows))
    ex_path = os.path.join(os.fspath(bundle_path), "ex_cum_factor.bcolz")
    if os.path.exists(ex_path):
        ex_table = bcolz.open(ex_path, "r")
        ex_map = ex_table.attrs["line_map"]
        position = {code: i for i, code in enumerate(codes)}
        ex_codes = [code for code in ex_map.keys() if code in position]
        ex_rows, ex_owner = _line_map_rows(ex_map, ex_codes)
        ex_stock = np.array([position[code] for code in ex_codes], dtype=np.int64)[ex_owner]
        ex_start = np.asarray(ex_table["start_date"][:], dtype=np.int64)[ex_rows] // EX_DATE_DIVISOR
        ex_value = np.asarray(ex_table["ex_cum_factor"][:], dtype=np.float64)[ex_rows]
        # One sorted key (stock, date) for both tables: the factor of a bar is
        # that of the last ex row of the same stock starting on or before it.
        ex_key = ex_stock * 100000000 + ex_start
        order = np.argsort(ex_key, kind="stable")
        ex_key, ex_stock, ex_value = ex_key[order], ex_stock[order], ex_value[order]
        bar_key = owner.astype(np.int64) * 100000000 + bar_dates
        found = np.searchsorted(ex_key, bar_key, side="right") - 1
        same_stock = found >= 0
        same_stock[same_stock] = ex_stock[found[same_stock]] == owner[same_stock]
        factor[same_stock] = ex_value[found[same_stock]]

    calendar_keys = np.asarray(
        calendar.year * 10000 + calendar.month * 100 + calendar.day, dtype=np.int64
    )
    date_position = np.searchsorted(calendar_keys, bar_dates)
    on_calendar = date_position < len(calendar_keys)
    on_calendar[on_calendar] = calendar_keys[date_position[on_calendar]] == bar_dates[on_calendar]
    traded = on_calendar & (volume != 0)

    adjusted = np.full((len(calendar_keys), len(codes)), np.nan)
    adjusted[date_position[traded], owner[traded]] = close[traded] * factor[traded]
    return codes, adjusted


def _daily_change_rates(adjusted):
    """Day-over-day change of each column, carrying the last price over gaps.

    A day without a bar repeats the last known price (no change); the first
    bar of a stock has no previous price and its change is NaN.
    """
    n_dates, n_stocks = adjusted.shape
    known = ~np.isnan(adjusted)
    last_known_row = np.where(known, np.arange(n_dates)[:, None], 0)
    np.maximum.accumulate(last_known_row, axis=0, out=last_known_row)
    carried = adjusted[last_known_row, np.arange(n_stocks)[None, :]]
    rates = np.full_like(carried, np.nan)
    with np.errstate(divide="ignore", invalid="ignore"):
        rates[1:] = carried[1:] / carried[:-1] - 1.0
    return rates


# ---------------------------------------------------------------------------
# The data source


class BundleDataSource:
    """Market data for the factor analysis, read from a bundle, a factor store and meta files.

    Parameters
    ----------
    bundle_path : str or os.PathLike
        The data bundle directory (layout in the module documentation).
    factor_store : str or os.PathLike or None
        The :mod:`morlith` store of pre-computed factors.  ``None`` leaves
        :mod:`morlith` as it was initialised by the caller.
    meta_dir : str or os.PathLike or None
        The metadata directory (dated industry labels, ST periods, index
        membership).  Without it (or without one of its tables) no stock has
        an industry label, and no stock is ST.
    new_stock_days : int
        A stock counts as new on a date when it was listed fewer than this
        many trading days before it.

    Raises
    ------
    FileNotFoundError
        When the bundle, its calendar or the factor store is missing.
    VantrelUserException
        When ``new_stock_days`` is negative or a meta file is unreadable.

    Notes
    -----
    The calendar and the listing dates are read at construction; the price
    table, the factor tables and the meta files the first time a question
    needs them, each whole, then kept.  Nothing is written anywhere.
    """

    def __init__(self, bundle_path, factor_store, meta_dir=None, new_stock_days=60):
        if isinstance(new_stock_days, bool) or not isinstance(new_stock_days, (int, np.integer)) or new_stock_days < 0:
            raise VantrelUserException(
                "new_stock_days must be a non-negative integer, not {!r}".format(new_stock_days)
            )
        self._bundle_path = os.fspath(bundle_path)
        self._factor_store = None if factor_store is None else os.fspath(factor_store)
        self._meta_dir = None if meta_dir is None else os.fspath(meta_dir)
        self._new_stock_days = int(new_stock_days)
        self._calendar = read_trading_dates(self._bundle_path)
        if self._factor_store is not None:
            import morlith

            morlith.init(self._factor_store)  # fails now if the store does not exist
        # Trading-date position of every value seen as a date argument.
        self._position_memo = {}
        self._listing_position = {}
        for record in read_instruments(self._bundle_path):
            self._listing_position[record["order_book_id"]] = self._listing_position_of(
                record.get("listed_date")
            )
        self._change_rates = None
        self._first_bar = None
        self._factor_tables = {}
        self._meta = MetaData(self._meta_dir)

    def _listing_position_of(self, listed_date):
        """Calendar position of a listing date, or None when there is no usable one.

        A stock listed before the calendar starts gets a negative position:
        the weekdays between its listing and the first trading date stand in
        for the trading days the calendar does not hold.
        """
        if isinstance(listed_date, (datetime.date, pd.Timestamp)):
            listed = to_timestamp(listed_date)
        elif isinstance(listed_date, str) and listed_date not in NO_LISTING_DATES:
            listed = to_timestamp(listed_date)
        else:
            return None
        first = self._calendar[0]
        if listed < first:
            return -int(np.busday_count(listed.date(), first.date()))
        return int(self._calendar.searchsorted(listed, side="left"))

    # -- calendar -------------------------------------------------------------

    @property
    def trading_calendar(self):
        """pandas.DatetimeIndex: every trading date of the bundle, ascending."""
        return self._calendar

    def _position(self, day):
        """Number of trading dates strictly before ``day`` (memoised per value)."""
        try:
            return self._position_memo[day]
        except (KeyError, TypeError):
            pass
        position = int(self._calendar.searchsorted(to_timestamp(day), side="left"))
        try:
            self._position_memo[day] = position
        except TypeError:
            pass
        return position

    def get_trading_dates(self, start, end):
        """Trading dates from ``start`` to ``end``, both included.

        Returns
        -------
        pandas.DatetimeIndex
            Ascending; empty when no trading date lies in the range.
        """
        first = self._position(start)
        last = int(self._calendar.searchsorted(to_timestamp(end), side="right"))
        return self._calendar[first:max(first, last)]

    def get_previous_trading_date(self, day):
        """The last trading date before ``day``.

        A day past the end of the calendar gets the calendar's last date.

        Raises
        ------
        VantrelDataUnavailable
            When no trading date lies before ``day``.
        """
        position = self._position(day)
        if position == 0:
            raise VantrelDataUnavailable(
                "no trading date before {} in the bundle {}".format(
                    to_timestamp(day).date(), self._bundle_path
                )
            )
        return self._calendar[position - 1]

    # -- prices -----------------------------------------------------------------

    def _price_change_table(self):
        if self._change_rates is None:
            codes, adjusted = _adjusted_closes(self._bundle_path, self._calendar)
            traded = ~np.isnan(adjusted)
            first_rows = np.argmax(traded, axis=0)
            self._first_bar = {
                code: int(row) for code, row, any_bar in zip(codes, first_rows, traded.any(axis=0)) if any_bar
            }
            self._change_rates = pd.DataFrame(
                _daily_change_rates(adjusted), index=self._calendar, columns=codes
            )
        return self._change_rates

    def get_price_change_rate(self, universe, start_date, end_date):
        """Daily price changes of the stocks, as fractions.

        The change of a day is its forward-adjusted close over that of the
        previous trading date, minus 1: 0.01 is a rise of one per cent.
        Suspended days show no change; the resumption day carries the whole
        change since the last bar.

        Parameters
        ----------
        universe : list of str
            Stock codes; a code the bundle does not know gets a column of NaN.
        start_date, end_date
            First and last date, both included.

        Returns
        -------
        pandas.DataFrame
            One row per trading date of the range, ascending, one column per
            code of ``universe`` in its order; NaN before a stock's first bar.
        """
        table = self._price_change_table()
        first = self._position(start_date)
        last = int(self._calendar.searchsorted(to_timestamp(end_date), side="right"))
        window = table.iloc[first:max(first, last)]
        return window.reindex(columns=list(universe)).copy()

    # -- stock status -------------------------------------------------------------

    def is_st_stock(self, stocks, date):
        """Whether each stock carried the ST flag on ``date``.

        Returns
        -------
        pandas.Series
            Stock code -> bool, in the order of ``stocks``.
        """
        return self._meta.st_on(stocks, _date_key(to_timestamp(date)))

    def is_new_stock(self, code, date):
        """Whether ``code`` was listed fewer than ``new_stock_days`` trading days before ``date``.

        A stock without a usable listing date ("0000-00-00", "2999-12-31")
        counts from its first bar in the bundle instead; one without any bar,
        or unknown to the bundle, counts as new: nothing shows that it has
        traded long enough.
        """
        listed = self._listing_position.get(code)
        if listed is None:
            listed = self._first_bar_positions().get(code)
            if listed is None:
                return True
        return self._position(date) - listed < self._new_stock_days

    def _first_bar_positions(self):
        if self._first_bar is None:
            self._price_change_table()
        return self._first_bar

    def get_industry_tag(self, stocks, date):
        """Industry label of each stock that has one on ``date``.

        A stock that changed industry answers the label valid on that date.

        Returns
        -------
        pandas.Series
            Stock code -> industry label; stocks without a label are left out.
        """
        return self._meta.industry_on(stocks, _date_key(to_timestamp(date)))

    # -- pre-computed factors ---------------------------------------------------------

    def _factor_table(self, name):
        table = self._factor_tables.get(name)
        if table is None:
            import morlith

            if self._factor_store is not None:
                morlith.init(self._factor_store)
            codes = list(self._price_change_table().columns)
            table = morlith.get_factor(
                codes, name, start_date=self._calendar[0], end_date=self._calendar[-1]
            )
            if table is None:
                raise VantrelDataUnavailable(
                    "factor {} is not in the factor store {}".format(name, self._factor_store)
                )
            if isinstance(table, pd.Series):
                table = table.to_frame()
            table = table.sort_index()
            self._factor_tables[name] = table
        return table

    def _factor_row(self, name, stocks, date):
        """Values of factor ``name`` on the last row dated on or before ``date``."""
        table = self._factor_table(name)
        row = int(table.index.searchsorted(to_timestamp(date), side="right")) - 1
        if row < 0:
            return pd.Series(np.nan, index=pd.Index(list(stocks), dtype=object))
        return table.iloc[row].reindex(list(stocks)).astype(float)

    def get_market_cap(self, stocks, date):
        """Market capitalisation of each stock on ``date`` (factor ``market_cap``).

        Returns
        -------
        pandas.Series
            Stock code -> market capitalisation; stocks without a value are
            left out.
        """
        values = self._factor_row("market_cap", stocks, date)
        return values[values.notna()]

    def get_style_factor(self, stocks, date, style_factors):
        """Style exposures of the stocks on ``date``.

        Parameters
        ----------
        stocks : list of str
        date
        style_factors : str, sequence of str or None
            Names of the exposures.  ``"size"`` is the log of the market
            capitalisation, ``"value"`` the earnings yield 1 / ``pe_ratio``
            (NaN where the ratio is 0); any other name is read as a factor of
            that name from the factor store.  ``None`` means
            :data:`DEFAULT_STYLE_FACTORS`.

        Returns
        -------
        pandas.DataFrame
            Stock code (rows, in the order of ``stocks``) x style name
            (columns); NaN where a stock has no value.
        """
        if style_factors is None:
            names = list(DEFAULT_STYLE_FACTORS)
        elif isinstance(style_factors, str):
            names = [style_factors]
        else:
            names = list(style_factors)
        columns = {}
        for name in names:
            if not isinstance(name, str):
                raise VantrelUserException("style factor names are strings, not {!r}".format(name))
            if name == "size":
                cap = self._factor_row("market_cap", stocks, date)
                columns[name] = np.log(cap.where(cap > 0))
            elif name == "value":
                pe = self._factor_row("pe_ratio", stocks, date)
                columns[name] = 1.0 / pe.where(pe != 0)
            else:
                columns[name] = self._factor_row(name, stocks, date)
        frame = pd.DataFrame(columns, index=pd.Index(list(stocks), dtype=object), columns=names)
        return frame.astype(float)

    def __repr__(self):
        return "BundleDataSource({!r}, {!r}, meta_dir={!r}, new_stock_days={})".format(
            self._bundle_path, self._factor_store, self._meta_dir, self._new_stock_days
        )

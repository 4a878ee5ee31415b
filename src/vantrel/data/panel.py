"""Panels: day-bar fields of many stocks over a date range as date x stock tables.

A panel is the whole-universe view of the market-data feed
(:class:`vantrel.execute.market_feed.FactorMarketFeed`): one DataFrame per
field, one row per trading date, one column per stock, built natively from
the feed's in-memory bar records (:mod:`vantrel.execute.panels`) in one pass
over each stock's rows.  No bundle file is read again: a panel is a view of
the feed that the engine already holds.

The values follow the feed's own conventions:

- A cell is NaN where the stock has no bar on the date (not yet listed,
  delisted, suspended).  With ``suspended="carry"`` a suspended day instead
  repeats the last bar before it (volume and turnover are 0 on such a day:
  nothing traded).  Days before the first bar or after the last are NaN in
  both modes.
- Prices are adjusted for ex-rights events with the bars' cumulative factors
  (``ex_factor``).  ``adjust="forward"`` (the default) keeps the price level
  of each stock's last bar on or before the basis date (the panel's last
  date unless given): every price is multiplied by ``ex * (1 / ex_basis)``
  and volumes are divided by it, the same arithmetic as the feed's windows,
  so a window ending on the basis date equals ``feed.get_factor`` bit for
  bit.  ``adjust="backward"`` multiplies by ``ex`` itself (the level of the
  first ex-factor row), ``adjust="none"`` gives the prices as stored; the
  factor matrix is the field ``"ex_factor"``.  Turnover is never adjusted.
- ``lag=k`` gives, on each date with a bar, the value of the stock's bar
  ``k`` bars earlier, counted over its bars as the feed's windows count them
  (suspended days have no bar, so they are skipped), read from the feed even
  when that bar lies before the panel's first date.  With the basis on
  ``date``, ``feed.get_factor(code, field, date, n)[0]`` is the panel's value
  at ``date`` with ``lag=n - 1``; :meth:`Panel.window` gives all ``n`` values
  of every date's window at once.

Ratios of prices are the same on every adjustment basis; price levels are
not: a forward-adjusted level depends on the basis date.
"""

import weakref

import numpy as np
import pandas as pd

from ..exception import VantrelDataUnavailable, VantrelUserException
from .dates import date_key
from .fields import BAR_FIELDS

__all__ = ["FIELDS", "ADJUSTMENTS", "SUSPENDED_DAYS", "Panel", "bar_panel"]

# How the native fill applies the adjustment multiplier, by the field's "adjust".
_ADJUST_CODES = {"none": 0, "price": 1, "volume": 2}
FIELDS = {f.name: _ADJUST_CODES[f.adjust] for f in BAR_FIELDS if f.name != "date"}
"""The panel fields and how each follows the ex-rights adjustment
(:data:`vantrel.data.fields.BAR_FIELDS`): prices are multiplied by the
multiplier, volume divided by it, turnover and the factor itself are as
stored."""

_ZERO_WHEN_SUSPENDED = frozenset(f.name for f in BAR_FIELDS if f.suspended == "zero")

ADJUSTMENTS = {"none": 0, "forward": 1, "backward": 2}
"""Adjustment bases, by name."""

SUSPENDED_DAYS = ("nan", "carry")
"""What a suspended day holds: NaN, or the last bar carried over."""


class _Columns:
    """What a panel needs to know of its stocks, per feed and list of codes, built once.

    Attributes
    ----------
    ranges : numpy.ndarray of int64
        (n, 2): each stock's rows in the feed's bar table ((0, 0) for a code
        the feed does not hold).
    suspension_columns : numpy.ndarray of int64
        Each stock's column of the feed's suspension matrix, -1 for none.
    listed_ns : numpy.ndarray of int64
        Each stock's listing date in nanoseconds, the smallest int64 when it
        is unknown (listed from the start).
    start_rows : numpy.ndarray of int64
        Where the last panel's dates ended in each stock's rows: the next
        chunk of dates starts there (a hint to the fill, never trusted).
    references : dict
        Forward-adjustment basis key -> the reciprocal reference factor of
        every stock (complete arrays only; never written once stored).
    """

    __slots__ = ("ranges", "suspension_columns", "listed_ns", "start_rows", "references")

    def __init__(self, feed, codes):
        index = feed._stocks._index
        self.ranges = np.array([index.get(code, (0, 0)) for code in codes], dtype=np.int64).reshape(len(codes), 2)
        self.suspension_columns = np.array([feed._inst_orders.get(code, -1) for code in codes], dtype=np.int64)
        instruments = feed._instruments
        listed = [(instruments.get(code) or {}).get("mod_listed_date") for code in codes]
        self.listed_ns = np.array([np.iinfo(np.int64).min if day is None else day.value for day in listed],
                                  dtype=np.int64)
        self.start_rows = np.full(len(codes), -1, dtype=np.int64)
        self.references = {}


_COLUMNS = weakref.WeakKeyDictionary()
"""feed -> {tuple of codes: _Columns}: the engine builds a panel per chunk of
dates over the same stocks, so each chunk after the first reuses them."""

_COLUMN_LISTS_PER_FEED = 4


def _columns_of(feed, codes):
    lists = _COLUMNS.get(feed)
    if lists is None:
        lists = _COLUMNS[feed] = {}
    key = tuple(codes)
    found = lists.get(key)
    if found is None:
        if len(lists) >= _COLUMN_LISTS_PER_FEED:
            lists.pop(next(iter(lists)))
        found = lists[key] = _Columns(feed, key)
    return found


def _check_choice(value, choices, name):
    if value not in choices:
        raise VantrelUserException("{} must be one of {}, not {!r}".format(name, ", ".join(map(repr, choices)), value))


class Panel:
    """Date x stock tables of one feed over a contiguous range of its trading dates.

    Parameters
    ----------
    feed : vantrel.execute.market_feed.FactorMarketFeed
        The feed whose bars, calendar, suspensions and listing dates the panel reads.
    codes : list of str
        The stocks, one column each, in this order.  Codes the feed does not
        hold give columns of NaN.
    start, end : date-like
        First and last date; the panel covers the trading dates between them
        (both included).
    basis : date-like, optional
        The date whose price level forward adjustment keeps; default: the
        panel's last date.
    warmup : int
        How many leading rows precede the dates the caller asked for (the
        engine adds them so that look-backs are complete); information only.

    Attributes
    ----------
    dates : pandas.DatetimeIndex
        The panel's trading dates (rows).
    codes : pandas.Index
        The stock codes (columns).
    calendar : pandas.DatetimeIndex
        Every trading date of the bundle.
    warmup : int
    """

    def __init__(self, feed, codes, start, end, *, basis=None, warmup=0):
        self._feed = feed
        keys = np.asarray(feed._int_trading_dates, dtype=np.int64)
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        self._first = int(np.searchsorted(keys, date_key(start), side="left"))
        self._stop = int(np.searchsorted(keys, date_key(end), side="right"))
        if self._stop < self._first:
            self._stop = self._first
        self._keys = keys[self._first:self._stop]
        self.calendar = pd.DatetimeIndex(feed._trading_dates)
        self.dates = self.calendar[self._first:self._stop]
        self.codes = pd.Index(list(codes), dtype=object)
        if basis is None:
            self._basis_key = int(self._keys[-1]) if len(self._keys) else date_key(end)
        else:
            self._basis_key = date_key(pd.Timestamp(basis))
        self.warmup = int(warmup)
        self._columns = _columns_of(feed, self.codes)
        self._start_rows = self._columns.start_rows  # where the previous panel's dates ended
        self._cache = {}
        self._has_bar = None

    # ---- fields

    def field(self, name, *, lag=0, adjust="forward", suspended="nan"):
        """One day-bar field as a dates x stocks DataFrame of float64.

        Parameters
        ----------
        name : str
            One of :data:`FIELDS`.
        lag : int
            The value this many bars before each date's bar (0: the bar itself).
        adjust : {"forward", "backward", "none"}
        suspended : {"nan", "carry"}

        Returns
        -------
        pandas.DataFrame
            Built once per combination of arguments and kept; treat it as read-only.
        """
        _check_choice(name, FIELDS, "field")
        _check_choice(adjust, ADJUSTMENTS, "adjust")
        _check_choice(suspended, SUSPENDED_DAYS, "suspended")
        if isinstance(lag, (bool, np.bool_)) or not isinstance(lag, (int, np.integer)) or lag < 0:
            raise VantrelUserException("lag must be a number of bars of 0 or more, not {!r}".format(lag))
        key = (name, int(lag), adjust, suspended)
        frame = self._cache.get(key)
        if frame is None:
            values = self._build([(name, int(lag))], adjust, suspended)[0]
            frame = pd.DataFrame(values, index=self.dates, columns=self.codes, copy=False)
            self._cache[key] = frame
        return frame

    def window(self, name, length, *, adjust="forward", suspended="nan"):
        """The last ``length`` bars of a field on every date, as one array.

        Parameters
        ----------
        name : str
            One of :data:`FIELDS`.
        length : int
            Bars per window, at least 1.
        adjust, suspended
            As for :meth:`field`.

        Returns
        -------
        numpy.ndarray
            float64 of shape (length, dates, stocks), oldest bar first:
            ``window[k]`` is ``field(name, lag=length - 1 - k)``, so
            ``window[:, d, s]`` is the window the feed gives for stock ``s``
            on date ``d`` (NaN where it has fewer bars).  Built in one pass.
        """
        _check_choice(name, FIELDS, "field")
        _check_choice(adjust, ADJUSTMENTS, "adjust")
        _check_choice(suspended, SUSPENDED_DAYS, "suspended")
        if isinstance(length, (bool, np.bool_)) or not isinstance(length, (int, np.integer)) or length < 1:
            raise VantrelUserException("length must be a positive number of bars, not {!r}".format(length))
        return self._build([(name, lag) for lag in range(int(length) - 1, -1, -1)], adjust, suspended)

    @property
    def open(self):
        """Forward-adjusted opening prices (NaN on days without a bar)."""
        return self.field("open")

    @property
    def close(self):
        """Forward-adjusted closing prices (NaN on days without a bar)."""
        return self.field("close")

    @property
    def high(self):
        """Forward-adjusted highest prices (NaN on days without a bar)."""
        return self.field("high")

    @property
    def low(self):
        """Forward-adjusted lowest prices (NaN on days without a bar)."""
        return self.field("low")

    @property
    def volume(self):
        """Forward-adjusted traded volume (NaN on days without a bar)."""
        return self.field("volume")

    @property
    def total_turnover(self):
        """Traded amount, as stored (NaN on days without a bar)."""
        return self.field("total_turnover")

    @property
    def ex_factor(self):
        """The cumulative ex-rights factor of every bar (NaN on days without a bar)."""
        return self.field("ex_factor", adjust="none")

    # ---- masks

    @property
    def has_bar(self):
        """bool DataFrame: the stock has a bar on the date."""
        if self._has_bar is None:
            self._build([], "none", "nan")
        return self._has_bar

    @property
    def suspended(self):
        """bool DataFrame: the stock was suspended on the date (a zero-volume row)."""
        if "suspended" not in self._cache:
            columns = self._columns.suspension_columns
            rows = np.asarray(self._feed._suspended_days)[self._first:self._stop]
            flags = np.zeros((len(self.dates), len(self.codes)), dtype=bool)
            known = columns >= 0
            flags[:, known] = rows[:, columns[known]]
            self._cache["suspended"] = pd.DataFrame(flags, index=self.dates, columns=self.codes)
        return self._cache["suspended"]

    @property
    def listed(self):
        """bool DataFrame: the date is on or after the stock's listing date
        (every date when the listing date is unknown)."""
        if "listed" not in self._cache:
            stamps = self.dates.values.astype("datetime64[ns]").view(np.int64)
            first = np.searchsorted(stamps, self._columns.listed_ns)
            # Each stock's dates contiguous, like the other tables.
            flags = (np.arange(len(self.dates))[None, :] >= first[:, None]).T
            self._cache["listed"] = pd.DataFrame(flags, index=self.dates, columns=self.codes)
        return self._cache["listed"]

    # ---- other tables

    def factor(self, name):
        """A pre-computed factor of the factor store on the panel's grid.

        Parameters
        ----------
        name : str

        Returns
        -------
        pandas.DataFrame
            float64, dates x stocks; NaN where the store holds no value.

        Raises
        ------
        VantrelDataUnavailable
            When the store does not hold the factor.
        """
        key = ("factor", name)
        if key not in self._cache and len(self.dates) == 0:
            self._cache[key] = pd.DataFrame(np.empty((0, len(self.codes))), index=self.dates, columns=self.codes)
        if key not in self._cache:
            import morlith

            table = morlith.get_factor(list(self.codes), name, start_date=self.dates[0], end_date=self.dates[-1])
            if table is None:
                raise VantrelDataUnavailable("factor {}@{} is not available".format(name, self.dates[-1]))
            if isinstance(table, pd.Series):
                table = table.to_frame(self.codes[0]) if len(self.codes) == 1 else pd.DataFrame(
                    {code: table for code in self.codes})
            table = table.reindex(index=self.dates, columns=self.codes).astype(np.float64)
            self._cache[key] = table
        return self._cache[key]

    def index(self, code, field="close"):
        """Day bars of an index on the panel's dates (as stored; NaN where it has no bar).

        Parameters
        ----------
        code : str
        field : str
            One of :data:`FIELDS` but "ex_factor".

        Returns
        -------
        pandas.Series
        """
        _check_choice(field, [name for name in FIELDS if name != "ex_factor"], "field")
        store = self._feed._indexes
        span = store._index.get(code)
        ranges = np.array([tuple(span) if span is not None else (0, 0)], dtype=np.int64)
        values = _fill(store._table, [(field, 0)], ranges, self._keys, self._basis_key, "none", None)[0]
        return pd.Series(values[0, 0], index=self.dates, name=code)

    # ---- building

    def _build(self, specs, adjust, suspended):
        """Matrices of (field, lag) pairs: float64 (len(specs), stocks, dates), each [k].T a dates x stocks view."""
        feed = self._feed
        carry = None
        if suspended == "carry":
            carry = (np.asarray(feed._suspended_days), self._columns.suspension_columns, self._first)
        columns = self._columns
        start_rows = self._start_rows.copy()
        references = None
        if adjust == "forward":
            references = columns.references.get(self._basis_key)
            if references is None:
                references = np.full(len(self.codes), np.nan)
        values, has_bar = _fill(feed._stocks._table, specs, columns.ranges, self._keys, self._basis_key,
                                adjust, carry, start_rows, references)
        columns.start_rows = start_rows  # the next chunk of dates begins where this one ends
        if references is not None and len(columns.references) < 4:
            columns.references.setdefault(self._basis_key, references)
        if self._has_bar is None:
            self._has_bar = pd.DataFrame(has_bar.T, index=self.dates, columns=self.codes, copy=False)
        return values.transpose(0, 2, 1)


def _fill(table, specs, ranges, keys, basis_key, adjust, carry, start_rows=None, references=None):
    from ..execute.panels import fill_panels

    fields = table.dtype.fields
    layout = (fields["date"][1], fields["ex_factor"][1])
    requested = [(fields[name][1], FIELDS[name], name in _ZERO_WHEN_SUSPENDED, lag) for name, lag in specs]
    return fill_panels(table, layout, requested, ranges, keys, basis_key, ADJUSTMENTS[adjust], carry,
                       start_rows, references)


def bar_panel(feed, field, codes=None, start=None, end=None, *, adjust="forward", suspended="nan", lag=0,
              basis=None):
    """One day-bar field of many stocks over a date range.

    Parameters
    ----------
    feed : vantrel.execute.market_feed.FactorMarketFeed
    field : str
        One of :data:`FIELDS`.
    codes : list of str, optional
        The stocks; default: every stock of the feed, in its order.
    start, end : date-like, optional
        Default: the feed's first and last trading date.
    adjust, suspended, lag, basis
        As for :meth:`Panel.field` and :class:`Panel`.

    Returns
    -------
    pandas.DataFrame
        float64, trading dates x stocks.
    """
    if codes is None:
        codes = list(feed._stocks._index)
    calendar = feed._trading_dates
    start = calendar[0] if start is None else start
    end = calendar[-1] if end is None else end
    return Panel(feed, codes, start, end, basis=basis).field(field, lag=lag, adjust=adjust, suspended=suspended)

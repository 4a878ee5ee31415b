"""The data source the factor analysis reads: a data bundle, a factor store and meta files.

:class:`BundleDataSource` answers the eight questions the factor analysis
asks about the market while it measures a factor: the trading calendar,
daily price changes, ST and new-stock status, industry labels, market
capitalisation and style exposures, plus three optional ones the analysis
uses when a data source offers them: :meth:`~BundleDataSource.new_stock_flags`,
the new-stock question for many stocks at once,
:meth:`~BundleDataSource.analysis_arrays`, every per-date answer of a whole
analysis as arrays, and :meth:`~BundleDataSource.adjusted_closes`, the
closes whose ratios are the holding-period returns (exact: a price that
comes back gives exactly 0, where compounded daily changes carry rounding
noise).  It reads three places:

the data bundle
    through its feed (:mod:`vantrel.data.bundle_reader`, the one reader of a
    bundle, which the factor engine shares in the same process): the
    calendar, the instrument records with their listing dates, and the
    price changes, computed natively from the feed's bars.
the factor store and the metadata directory
    the other two parts of a dataset (format in :mod:`vantrel.data.dataset`): the
    :mod:`morlith` store (at least ``market_cap``, and ``pe_ratio`` for the
    "value" style exposure) and, optionally, the metadata directory, read by
    :mod:`vantrel.data.metadata`.

The data source works over a fixed list of stock columns (every
instrument of the bundle, the stocks of its stock store first).  Listing
positions are turned once, the first time a question needs them, into an
array over those columns; each pre-computed factor is read from the store's
own table (dates x its stocks, never copied) through a map of those columns.
A question maps its stock codes to columns once (kept for the next question
about the same list) and answers with a row gather; daily price changes are
computed for the window asked, from the feed's bars.
Dates may be given in any form :func:`vantrel.data.dates.to_timestamp` reads;
dates are answered as ``pandas.Timestamp``.
"""

import collections
import itertools
import operator
import os

import numpy as np
import pandas as pd

from . import bundle_reader
from .bundle_reader import read_instruments, read_trading_dates
from .dates import date_key as _date_key
from .dates import date_keys, to_timestamp, to_timestamps
from ..exception import VantrelDataUnavailable, VantrelUserException
from .metadata import MetaData, industry_series

__all__ = [
    "BundleDataSource",
    "DEFAULT_STYLE_FACTORS",
    "STYLE_SOURCES",
    "read_instruments",
    "read_trading_dates",
    "to_timestamp",
]

DEFAULT_STYLE_FACTORS = ("size", "value")
"""Style exposures returned by :meth:`BundleDataSource.get_style_factor` when
the neutralization request names none."""

STYLE_SOURCES = {"size": "market_cap", "value": "pe_ratio"}
"""The stored factor each named style exposure derives from; any other
exposure name is a stored factor of that name."""

_ALWAYS_NEW = np.iinfo(np.int64).max // 4
"""Listing position of a stock nothing shows to have traded: new on every date."""

_KEPT_COLUMN_LISTS = 8
"""Stock lists whose column positions are kept: the analysis asks several
questions about one list per date, and consecutive dates mostly share it."""


# ---------------------------------------------------------------------------
# The data source


class BundleDataSource:
    """Market data for the factor analysis, read from a bundle, a factor store and meta files.

    Parameters
    ----------
    bundle_path : str or os.PathLike
        The data bundle directory, read through its feed
        (:func:`vantrel.data.bundle_reader.open_feed`): a feed the process already
        built for the same bundle is reused.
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
        When the bundle, one of its entries or the factor store is missing.
    VantrelUserException
        When ``new_stock_days`` is negative or a meta file is unreadable.

    Notes
    -----
    Listing positions, factor tables and meta files are prepared the first
    time a question needs them, each whole, then kept; price changes are
    computed for each window asked.  Nothing is written anywhere.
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
        self._bundle = bundle_reader.bundle_tables(self._bundle_path)
        self._calendar = self._bundle.calendar
        if self._factor_store is not None:
            import morlith

            morlith.init(self._factor_store)  # fails now if the store does not exist
        # Columns: the stocks of the stock store (the columns of the price
        # grid), then every other instrument; one more, past the end, stands
        # for a code the bundle does not know.
        codes = list(self._bundle.stock_codes)
        known = set(codes)
        codes.extend(code for code in self._bundle.instruments if code not in known)
        self._codes = codes
        self._column = {code: k for k, code in enumerate(codes)}
        self._every_column = pd.Index(codes)
        self._kept_columns = collections.OrderedDict()
        self._last_flagged = None  # (stock list, flags) of the last answer made of flags
        self._last_asked = None  # the _StockList of the last question
        # Trading-date position of every value seen as a date argument.
        self._position_memo = {}
        self._first_bar = None
        self._listing_positions = None
        self._listing_codes = None
        self._factor_tables = {}
        self._meta = MetaData(self._meta_dir)
        self._meta_columns = {}  # metadata table -> the column of each of its codes
        self._meta_placed = {}  # metadata table -> (its standing rows, the same by column)

    def _columns_of(self, stocks):
        """The :class:`_StockList` of ``stocks``: kept for the last few lists asked about, compared by value.

        A list not seen before is most often the last flagged list without
        its flagged stocks (the analysis drops the ST stocks, then the new
        ones, asking about the rest each time): that is checked first, and
        costs one comparison.
        """
        key = stocks if isinstance(stocks, tuple) else tuple(stocks)
        last = self._last_asked
        # The analysis asks several questions about one list in a row: comparing
        # with the last one (mostly the very same code objects) spares the hashing.
        if last is not None and len(last.codes) == len(key) and last.codes == key:
            return last
        kept = self._kept_columns.get(key)
        if kept is None:
            kept = None if self._last_flagged is None else self._last_flagged.without_flagged(key)
            if kept is None:
                kept = _StockList.of(key, self._column, self._every_column)
            self._kept_columns[key] = kept
            if len(self._kept_columns) > _KEPT_COLUMN_LISTS:
                self._kept_columns.popitem(last=False)  # the list used least recently
        else:
            self._kept_columns.move_to_end(key)
        self._last_asked = kept
        return kept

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
        position = self._bundle.position(day)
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

    def _first_bars(self):
        """Calendar row of each stock's first bar (the stocks of the stock store)."""
        if self._first_bar is None:
            self._first_bar = self._bundle.first_bar_rows()
        return self._first_bar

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
            The caller owns it.
        """
        first = self._position(start_date)
        last = max(first, int(self._calendar.searchsorted(to_timestamp(end_date), side="right")))
        stocks = self._columns_of(universe)
        changes = self._bundle.price_changes(stocks.columns, first, last)
        return pd.DataFrame(changes.T, index=self._calendar[first:last], columns=stocks.index, copy=False)

    def adjusted_closes(self, stocks, dates):
        """The adjusted close of each stock as of each date: the prices behind exact returns.

        The factor analysis calls this optional method, when a data source
        offers it, in place of compounding :meth:`get_price_change_rate`:
        the return of a holding period is then the ratio of the closes at
        its two ends, minus 1, so a stock whose price comes back to where it
        started (or that is suspended throughout) has a return of exactly 0,
        and stocks with the same price path have the same return.

        A cell is the close times the cumulative ex-rights factor of the
        stock's last bar on or before the date (the prices whose ratios the
        daily price changes are).  Before the stock's first bar it is the
        close of that first bar, so a period that starts before the listing
        measures from the first price, and one that ends before it has no
        return (0), as the compounded daily changes have.  A stock without
        any bar, or a code the bundle does not know, is NaN throughout.  A
        date that is not a trading date stands for the last trading date
        before it.

        Parameters
        ----------
        stocks : sequence of str
        dates : sequence of dates

        Returns
        -------
        numpy.ndarray of float64
            Shape ``(len(dates), len(stocks))``.
        """
        asked = self._columns_of(stocks)
        stamps = to_timestamps(dates)
        rows = self._calendar.searchsorted(stamps, side="right").astype(np.int64) - 1
        np.maximum(rows, 0, out=rows)  # before the calendar: as of its first date
        if np.all(rows[1:] >= rows[:-1]):  # dates in order (the analysis asks so): the feed's table as it is
            return self._bundle.adjusted_closes(asked.columns, rows).T
        order = np.argsort(rows, kind="stable")
        closes = self._bundle.adjusted_closes(asked.columns, rows[order])
        answer = np.empty((len(rows), len(asked.codes)))
        answer[order] = closes.T
        return answer

    def _listing(self):
        """Listing position of every column, from the listing date or else the first bar.

        A stock listed before the calendar starts gets a negative position:
        the weekdays between its listing and the first trading date stand in
        for the trading days the calendar does not hold.
        """
        if self._listing_positions is None:
            n_codes = len(self._codes)
            listed = pd.Series(pd.NaT, index=range(n_codes), dtype="datetime64[ns]")
            # The feed decides which listing dates are usable ("mod_listed_date"
            # is None for the placeholders); the position counts from the
            # stored date itself, also before the feed's earliest date.
            records = [self._bundle.instruments.get(code) for code in self._codes]
            usable = [k for k, record in enumerate(records)
                      if record is not None and record.get("mod_listed_date") is not None]
            if usable:
                listed.iloc[usable] = [to_timestamp(records[k]["listed_date"]) for k in usable]
            positions = np.full(n_codes + 1, _ALWAYS_NEW, dtype=np.int64)
            has_date = listed.notna().to_numpy()
            days = listed[has_date].to_numpy().astype("datetime64[D]")
            first_day = self._calendar[0].to_datetime64().astype("datetime64[D]")
            on_calendar = self._calendar.searchsorted(listed[has_date].to_numpy(), side="left")
            before = days < first_day
            on_calendar[before] = -np.busday_count(days[before], first_day)
            positions[:n_codes][has_date] = on_calendar
            without = np.flatnonzero(~has_date[:len(self._bundle.stock_codes)])
            if len(without):
                bars = self._first_bars()[without]
                traded = bars < len(self._calendar)
                positions[without[traded]] = bars[traded]
            self._listing_positions = positions
        return self._listing_positions

    def _listing_by_code(self):
        """Code -> listing position as a Python int, for questions about one stock."""
        if self._listing_codes is None:
            self._listing_codes = dict(zip(self._codes, self._listing().tolist()))
        return self._listing_codes

    # -- stock status -------------------------------------------------------------

    def is_st_stock(self, stocks, date):
        """Whether each stock carried the ST flag on ``date``.

        Returns
        -------
        pandas.Series
            Stock code -> bool, in the order of ``stocks``.
        """
        asked = self._columns_of(stocks)
        rows = self._standing_rows("st", asked, _date_key(to_timestamp(date)))
        if rows is None:
            return self._meta.st_on(asked.codes, _date_key(to_timestamp(date)))
        flags = rows >= 0
        self._last_flagged = _Flagged(asked, flags)  # the next list asked about is most often the rest
        return pd.Series(flags, index=asked.index, copy=False)

    def is_new_stock(self, code, date):
        """Whether ``code`` was listed fewer than ``new_stock_days`` trading days before ``date``.

        A stock without a usable listing date ("0000-00-00", "2999-12-31")
        counts from its first bar in the bundle instead; one without any bar,
        or unknown to the bundle, counts as new: nothing shows that it has
        traded long enough.  :meth:`new_stock_flags` asks the same of many
        stocks at once.
        """
        listed = self._listing_by_code().get(code, _ALWAYS_NEW)
        return self._position(date) - listed < self._new_stock_days

    def new_stock_flags(self, stocks, date):
        """:meth:`is_new_stock` of every stock of ``stocks`` on ``date``, in one call.

        The factor analysis calls this optional method, when a data source
        offers it, in place of one ``is_new_stock`` per stock.

        Parameters
        ----------
        stocks : sequence of str
        date

        Returns
        -------
        numpy.ndarray of bool
            Aligned with ``stocks``: ``flags[i] == is_new_stock(stocks[i], date)``.
        """
        asked = self._columns_of(stocks)
        flags = self._new_flags(self._position(date), asked.columns)
        self._last_flagged = _Flagged(asked, flags)
        return flags

    def _new_flags(self, positions, columns):
        """is_new_stock of the stocks in ``columns`` at each calendar position (a number: one row).

        ``position - listed < days`` as ``listed > position - days``: the flags
        without a table of differences (the positions are small, the listing of
        a stock that never traded is far beyond them).
        """
        return np.less.outer(np.asarray(positions, dtype=np.int64) - self._new_stock_days, self._listing()[columns])

    def get_industry_tag(self, stocks, date):
        """Industry label of each stock that has one on ``date``.

        A stock that changed industry answers the label valid on that date.

        Returns
        -------
        pandas.Series
            Stock code -> industry label (categorical); stocks without a label are left out.
        """
        asked = self._columns_of(stocks)
        rows = self._standing_rows("industry", asked, _date_key(to_timestamp(date)))
        if rows is None:
            return self._meta.industry_on(asked.codes, _date_key(to_timestamp(date)))
        labels = self._meta.label_codes("industry")
        labelled = rows >= 0
        if labelled.all():
            return industry_series(rows, asked.index, *labels)
        return industry_series(rows[labelled], asked.index_of(labelled), *labels)

    def analysis_arrays(self, stocks, dates):
        """Every answer the factor analysis needs for ``stocks`` on ``dates``, as arrays.

        The factor analysis calls this optional method, when a data source
        offers it, once per call in place of the per-date questions
        (:meth:`is_st_stock`, :meth:`new_stock_flags`, :meth:`get_industry_tag`,
        :meth:`get_market_cap`); with the package's own winsorization,
        normalization and neutralization it then prepares every date natively.
        Each cell answers what the per-date question answers for that stock
        and date, whatever else is asked with it.

        Parameters
        ----------
        stocks : sequence of str
        dates : sequence of dates
            The sampled dates, in any form :meth:`get_trading_dates` accepts.

        Returns
        -------
        dict
            Arrays of shape ``(len(dates), len(stocks))``:

            ``"st"`` (bool)
                ``is_st_stock`` of each stock on each date;
            ``"new"`` (bool)
                ``is_new_stock``;
            ``"industry"`` (a signed integer type wide enough for the labels)
                the position of ``get_industry_tag``'s label in
                ``"industry_labels"``, -1 where the stock has none;
            ``"market_cap"`` (float64)
                ``get_market_cap``, NaN where the stock has none;

            and ``"industry_labels"``, the list of labels the codes refer to.
        """
        asked = self._columns_of(stocks)
        stamps = to_timestamps(dates)
        keys = date_keys(stamps)
        positions = self._calendar.searchsorted(stamps, side="left").astype(np.int64)
        new = self._new_flags(positions, asked.columns)
        # Rows are the same between period boundaries: each stretch's line is mapped to flags or label
        # codes first, and only those narrow lines are gathered for every date.
        st_lines, st_line_of_date = self._meta.standing_row_lines("st", keys, asked.codes)
        industry_lines, industry_line_of_date = self._meta.standing_row_lines("industry", keys, asked.codes)
        dtype, row_codes = self._meta.label_codes("industry")
        # The label of each row (row -1: none) in the narrowest type that holds them.
        code_type = np.min_scalar_type(-max(len(dtype.categories), 1))
        industry = np.append(row_codes, -1).astype(code_type)[industry_lines][industry_line_of_date]
        factor_rows = self._factor_table("market_cap")[1].searchsorted(stamps.as_unit("ns").asi8, side="right") - 1
        return {
            "st": (st_lines >= 0)[st_line_of_date],
            "new": new,
            "industry": industry,
            "industry_labels": list(dtype.categories),
            "market_cap": self._factor_cells("market_cap", factor_rows, asked.columns),
        }

    def _standing_rows(self, kind, asked, key):
        """Row of the metadata period of ``kind`` in force on ``key`` for each stock of ``asked``, -1 for none.

        None when a stock is unknown to the bundle: such a list is answered by
        the metadata itself, code by code.
        """
        columns = asked.columns
        if len(columns) and columns.max() >= len(self._codes):
            return None
        codes, rows = self._meta.standing_rows(kind, key)
        placed = self._meta_placed.get(kind)
        if placed is None or placed[0] is not rows:
            at_column = self._meta_columns.get(kind)
            if at_column is None:
                at_column = np.fromiter(map(self._column.get, codes.tolist(), itertools.repeat(len(self._codes))),
                                        dtype=np.intp, count=len(codes))
                self._meta_columns[kind] = at_column
            by_column = np.full(len(self._codes) + 1, -1, dtype=np.intp)
            by_column[at_column] = rows
            by_column[-1] = -1  # codes the bundle does not know all land here
            placed = self._meta_placed[kind] = (rows, by_column)
        return placed[1][columns]

    # -- pre-computed factors ---------------------------------------------------------

    def _factor_table(self, name):
        """Factor ``name`` as (its dates, the same in nanoseconds, the store's values, the store column of each column).

        The values are the store's own read-only table restricted to the
        calendar's dates (no copy); a column of the data source without a
        column in the store has -1.
        """
        table = self._factor_tables.get(name)
        if table is None:
            import morlith

            if self._factor_store is not None:
                morlith.init(self._factor_store)
            found = morlith.factor_arrays(name)
            if found is None:
                raise VantrelDataUnavailable(
                    "factor {} is not in the factor store {}".format(name, self._factor_store)
                )
            index, ids, values = found
            # The rows dated inside the calendar.
            begin = int(index.searchsorted(self._calendar[0], side="left"))
            end = max(begin, int(index.searchsorted(self._calendar[-1].normalize(), side="right")))
            dates = index[begin:end]
            # Only the stocks of the stock store have values; the other columns
            # and the one past the end (an unknown code) have none.
            store_column = np.full(len(self._codes) + 1, -1, dtype=np.intp)
            stocks = pd.Index(self._bundle.stock_codes, dtype=object)
            store_column[:len(stocks)] = pd.Index(ids, dtype=object).get_indexer(stocks)
            table = dates, dates.as_unit("ns").asi8, values[begin:end], store_column
            self._factor_tables[name] = table
        return table

    def _factor_cells(self, name, rows, columns):
        """Values of factor ``name`` on its table ``rows`` (-1: none) in the data source's ``columns``, NaN for none."""
        _, _, values, store_column = self._factor_table(name)
        at = store_column[columns]
        rows = np.asarray(rows)
        each = np.atleast_1d(rows)
        if values.shape[0] == 0 or values.shape[1] == 0:
            cells = np.full((len(each), len(at)), np.nan)
        else:
            # Whole rows first (a copy of each), then the columns, unless they are the store's own in order.
            cells = values.take(np.maximum(each, 0), axis=0)
            if len(at) != values.shape[1] or not np.array_equal(at, np.arange(len(at))):
                cells = cells.take(np.maximum(at, 0), axis=1)
            cells[each < 0] = np.nan
            cells[:, at < 0] = np.nan
        return cells[0] if rows.ndim == 0 else cells

    def _factor_row(self, name, columns, date):
        """Values of factor ``name`` in ``columns`` on the last row dated on or before ``date``, and that row's date.

        The date is None when no row lies on or before ``date``.
        """
        dates, nanoseconds, _, _ = self._factor_table(name)
        row = int(nanoseconds.searchsorted(to_timestamp(date).as_unit("ns").value, side="right")) - 1
        return self._factor_cells(name, row, columns), (dates[row] if row >= 0 else None)

    def get_market_cap(self, stocks, date):
        """Market capitalisation of each stock on ``date`` (factor ``market_cap``).

        Returns
        -------
        pandas.Series
            Stock code -> market capitalisation, in the order of ``stocks``;
            stocks without a value are left out.  Its name is the date of
            the store's row it comes from.
        """
        stocks = self._columns_of(stocks)
        values, row_date = self._factor_row("market_cap", stocks.columns, date)
        known = ~np.isnan(values)
        if known.all():
            return pd.Series(values, index=stocks.index, name=row_date, copy=False)
        return pd.Series(values[known], index=stocks.index_of(known), name=row_date, copy=False)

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
        stocks = self._columns_of(stocks)
        columns = stocks.columns
        exposures = np.empty((len(columns), len(names)))
        for k, name in enumerate(names):
            if not isinstance(name, str):
                raise VantrelUserException("style factor names are strings, not {!r}".format(name))
            with np.errstate(divide="ignore", invalid="ignore"):
                if name == "size":
                    cap, _ = self._factor_row(STYLE_SOURCES["size"], columns, date)
                    exposures[:, k] = np.log(np.where(cap > 0, cap, np.nan))
                elif name == "value":
                    pe, _ = self._factor_row(STYLE_SOURCES["value"], columns, date)
                    exposures[:, k] = 1.0 / np.where(pe != 0, pe, np.nan)
                else:
                    exposures[:, k] = self._factor_row(name, columns, date)[0]
        return pd.DataFrame(exposures, index=stocks.index, columns=names)

    def __repr__(self):
        return "BundleDataSource({!r}, {!r}, meta_dir={!r}, new_stock_days={})".format(
            self._bundle_path, self._factor_store, self._meta_dir, self._new_stock_days
        )


class _StockList:
    """A list of stock codes as the data source's columns, and as an Index for the answers.

    Attributes
    ----------
    codes : tuple of str
    columns : numpy.ndarray of intp
        The column of each code; a code the bundle does not know gets the
        past-the-end column, whose values are all missing.
    index : pandas.Index
        The codes, taken from the Index of every column (so it has the dtype
        pandas gives a list of strings, and comparing it with another such
        Index is one vectorised comparison); built on first use.
    """

    __slots__ = ("codes", "columns", "_every", "_index", "_kept")

    def __init__(self, codes, columns, every):
        self.codes = codes
        self.columns = columns
        self._every = every
        self._index = None
        self._kept = None  # (mask, Index) of the last index_of

    @classmethod
    def of(cls, codes, column_of, every):
        """The list of ``codes`` (a tuple), looking each one up in ``column_of``; ``every``: the Index of all columns."""
        try:
            # One C-level lookup per code; any unknown code falls back to the slower path.
            found = operator.itemgetter(*codes)(column_of) if len(codes) > 1 else None
        except KeyError:
            found = None
        if found is not None:
            return cls(codes, np.fromiter(found, dtype=np.intp, count=len(codes)), every)
        return cls(codes, np.fromiter(map(column_of.get, codes, itertools.repeat(len(every))),
                                      dtype=np.intp, count=len(codes)), every)

    @property
    def index(self):
        if self._index is None:
            self._index = self._index_of(None)
        return self._index

    def index_of(self, kept):
        """The Index of the codes where ``kept`` is true (all of them for None); the last one is kept."""
        if kept is None:
            return self.index
        if self._kept is not None and np.array_equal(self._kept[0], kept):
            return self._kept[1]
        index = self._index_of(kept)
        self._kept = kept, index
        return index

    def _index_of(self, kept):
        columns = self.columns if kept is None else self.columns[kept]
        if len(columns) and columns.max() >= len(self._every):  # a code the bundle does not know
            codes = list(self.codes) if kept is None else list(itertools.compress(self.codes, kept))
            return pd.Index(codes)
        return self._every.take(columns)


class _Flagged:
    """A stock list and the flags answered for it, from which the unflagged list derives."""

    __slots__ = ("stocks", "flags", "kept", "count")

    def __init__(self, stocks, flags):
        self.stocks, self.flags, self.kept = stocks, flags, None

    def without_flagged(self, codes):
        """The :class:`_StockList` of ``codes`` when they are the unflagged stocks in order, else None."""
        if self.kept is None:
            self.kept = ~self.flags
            self.count = int(self.kept.sum())
        if len(codes) != self.count or tuple(itertools.compress(self.stocks.codes, self.kept)) != codes:
            return None
        return _StockList(codes, self.stocks.columns[self.kept], self.stocks._every)

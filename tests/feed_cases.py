"""Shared fixtures of the market-feed tests: a small labelled bundle, a
straightforward numpy/pandas model of the feed, and a fake data client.

The labelled bundle is one small table whose rows are cases: each stock's
comment says what its bars, suspensions and ex-rights rows are there to show.
The model (``ReferenceFeed``) recomputes every answer of the feed the obvious
way, reading the same bcolz files, so tests can compare the native feed with
it on random bundles, value for value.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from vantrel.data.bundle import write_bundle

# January 2018 without the New Year holiday: 2018-01-06/07 are a weekend.
CALENDAR = [20180102, 20180103, 20180104, 20180105, 20180108, 20180109, 20180110, 20180111, 20180112]


def _bars(rows):
    """DataFrame of bars from (date, close, volume[, turnover]) rows; open/high/low around close."""
    records = []
    for row in rows:
        date, close, volume = row[:3]
        turnover = row[3] if len(row) > 3 else close * volume
        records.append({"date": date, "open": close - 0.01, "close": close, "high": close + 0.05,
                        "low": close - 0.05, "volume": volume, "total_turnover": turnover})
    return pd.DataFrame(records, columns=["date", "open", "close", "high", "low", "volume", "total_turnover"])


STOCK_BARS = {
    # every calendar day traded, one ex-factor row from the first bar: prices come back as stored
    "000001.XSHE": _bars([(d, 10.0 + i, 100 * (i + 1)) for i, d in enumerate(CALENDAR)]),
    # suspended on 0104; ex-rights on 0105 (factor 1.0 -> 2.0): close 20.00 then 10.00
    "000002.XSHE": _bars([(20180102, 21.0, 100), (20180103, 20.0, 200), (20180104, 20.0, 0),
                          (20180105, 10.0, 300), (20180108, 10.5, 400)]),
    # every row has volume 0: no bars, two suspended days
    "000003.XSHE": _bars([(20180102, 5.0, 0), (20180103, 5.0, 0)]),
    # no entry in the ex-factor table at all
    "000004.XSHE": _bars([(20180102, 7.0, 10), (20180103, 7.1, 10), (20180104, 7.2, 10), (20180105, 7.3, 10)]),
    # an entry with an empty ex-factor range
    "000005.XSHE": _bars([(20180102, 8.0, 10), (20180103, 8.1, 10), (20180104, 8.2, 10)]),
    # ex-factor rows start after the first two bars (which get 1.0), later 1.5 and 3.0
    "000006.XSHE": _bars([(d, 30.0, 1000) for d in CALENDAR[:6]]),
    # raw prices that show numpy's rounding: 12.3456 -> 12.35, 12.345 -> 12.34 (half to even)
    "000010.XSHE": _bars([(20180102, 12.3456, 5), (20180103, 12.345, 5)]),
    # a suspended day that is not a trading day (a Saturday) leaves no trace in the matrix
    "000011.XSHE": _bars([(20180105, 9.0, 10), (20180106, 9.0, 0), (20180108, 9.2, 10)]),
}

EX_FACTORS = {
    "000001.XSHE": [(20180102, 1.0)],
    "000002.XSHE": [(20170101, 1.0), (20180105, 2.0)],
    "000003.XSHE": [(20170101, 1.0)],
    "000005.XSHE": [],
    # a time part below 1000000 is dropped by the reader
    "000006.XSHE": [(20180104, 1.5, 93000), (20180108, 3.0)],
    "000010.XSHE": [(20100101, 1.0)],
    "000011.XSHE": [(20100101, 7.7)],
}

INDEX_BARS = {
    # bars on 0102 and 0104 only
    "000300.XSHG": _bars([(20180102, 4000.1234, 10 ** 9), (20180104, 4010.0, 2 * 10 ** 9)]),
}

INSTRUMENTS = [
    {"order_book_id": "000001.XSHE", "listed_date": "1999-01-01", "type": "CS"},
    {"order_book_id": "000002.XSHE", "listed_date": "2012-06-01", "type": "CS"},
    {"order_book_id": "000003.XSHE", "listed_date": "2010-01-04", "type": "CS"},
    {"order_book_id": "000004.XSHE", "listed_date": "1991-04-03", "type": "CS"},
    {"order_book_id": "000005.XSHE", "listed_date": "0000-00-00", "type": "CS"},
    {"order_book_id": "000006.XSHE", "listed_date": "2999-12-31", "type": "CS"},
    {"order_book_id": "000010.XSHE", "listed_date": "2005-01-01", "type": "CS"},
    {"order_book_id": "000011.XSHE", "listed_date": "2017-03-01", "type": "CS"},
    # a stock with a record but no bars at all
    {"order_book_id": "000099.XSHE", "listed_date": "2015-01-05", "type": "CS"},
    {"order_book_id": "000300.XSHG", "listed_date": "2005-04-08", "type": "INDX"},
    # neither stock nor index
    {"order_book_id": "510050.XSHG", "listed_date": "2005-02-23", "type": "ETF"},
    # a later record with the same identifier replaces the first one
    {"order_book_id": "000001.XSHE", "listed_date": "1991-04-03", "type": "CS", "note": "second"},
]


def write_labelled_bundle(path, **overrides):
    """Write the labelled bundle (pieces replaceable by keyword) and return its path."""
    pieces = {"instruments": INSTRUMENTS, "stock_bars": STOCK_BARS, "index_bars": INDEX_BARS,
              "ex_factors": EX_FACTORS, "trading_dates": CALENDAR}
    pieces.update(overrides)
    strict = pieces.pop("strict", False)
    return write_bundle(path, strict=strict, **pieces)


def ts(key):
    """The Timestamp of a date key."""
    return pd.Timestamp(str(key))


# --------------------------------------------------------------------------
# the reference model
# --------------------------------------------------------------------------

def _round_prices(raw):
    return np.round(raw * 0.0001, 2)


class ReferenceFeed:
    """The feed computed the obvious way with numpy and pandas, for comparisons.

    It reads the same bundle files and keeps, per stock, its bars as plain
    arrays; every query recomputes its answer with searchsorted and slicing.
    """

    PRICE_FIELDS = ("open", "close", "high", "low")

    def __init__(self, path):
        import bcolz
        import pickle

        with open(f"{path}/instruments.pk", "rb") as handle:
            records = pickle.load(handle)
        self.instruments = {}
        for record in records:
            self.instruments[record["order_book_id"]] = dict(record)
        self.listed = {}
        for order_book_id, record in self.instruments.items():
            listed = record["listed_date"]
            if listed in ("0000-00-00", "2999-12-31"):
                self.listed[order_book_id] = None
            else:
                self.listed[order_book_id] = max(pd.Timestamp("20050101"), pd.Timestamp(listed))

        ex_table = bcolz.open(f"{path}/ex_cum_factor.bcolz", "r")
        ex_rows = ex_table[:]
        ex_map = ex_table.attrs["line_map"]
        self.stock_bars, self.suspended = {}, {}
        table = bcolz.open(f"{path}/stocks.bcolz", "r")
        columns = {name: table[name][:] for name in ("date", "open", "close", "high", "low", "volume",
                                                      "total_turnover")}
        for order_book_id, (start, end) in table.attrs["line_map"].items():
            volume = columns["volume"][start:end]
            trading = volume != 0
            bars = {"date": columns["date"][start:end][trading].astype(np.int32)}
            for name in self.PRICE_FIELDS:
                bars[name] = _round_prices(columns[name][start:end][trading])
            bars["volume"] = volume[trading].astype(np.float64)
            bars["total_turnover"] = columns["total_turnover"][start:end][trading].astype(np.float64)
            if order_book_id in ex_map:
                s, e = ex_map[order_book_id]
                starts = ex_rows["start_date"][s:e] // 1000000
                factors = ex_rows["ex_cum_factor"][s:e]
                position = starts.searchsorted(bars["date"], side="right") - 1
                ex = np.where(position >= 0, factors.take(np.maximum(position, 0)) if len(factors) else 1.0, 1.0)
                bars["ex_factor"] = np.asarray(ex, dtype=np.float64)
            else:
                bars["ex_factor"] = np.ones(len(bars["date"]))
            self.stock_bars[order_book_id] = bars
            self.suspended[order_book_id] = {int(d) for d in columns["date"][start:end][~trading]}

        index_table = bcolz.open(f"{path}/indexes.bcolz", "r")
        self.index_bars = {}
        for order_book_id, (start, end) in index_table.attrs["line_map"].items():
            bars = {"date": index_table["date"][start:end].astype(np.int32)}
            for name in self.PRICE_FIELDS:
                bars[name] = _round_prices(index_table[name][start:end])
            bars["volume"] = index_table["volume"][start:end].astype(np.float64)
            bars["total_turnover"] = index_table["total_turnover"][start:end].astype(np.float64)
            self.index_bars[order_book_id] = bars

        calendar = bcolz.open(f"{path}/trading_dates.bcolz", "r")
        self.trading_dates = pd.Index([pd.Timestamp(str(d)) for d in calendar])
        self.keys = np.array([t.year * 10000 + t.month * 100 + t.day for t in self.trading_dates])
        self.first_covered = min(pd.Timestamp("20050101"), self.trading_dates[0])
        self.last_covered = self.trading_dates[-1] + pd.Timedelta(days=180)

        frame = pd.DataFrame({order_book_id: {d: True for d in days}
                              for order_book_id, days in self.suspended.items()})
        frame = frame.reindex(self.keys)
        self.matrix = (~frame.isnull()).values
        self.columns = {name: i for i, name in enumerate(frame.columns)}

    # calendar -------------------------------------------------------------
    def _key(self, date):
        return date.year * 10000 + date.month * 100 + date.day

    def positions(self, date):
        """(left, right) of a date, or KeyError with its key outside the covered range."""
        day = pd.Timestamp(date.year, date.month, date.day)
        if not self.first_covered <= day <= self.last_covered:
            raise KeyError(self._key(date))
        key = self._key(date)
        return int(self.keys.searchsorted(key)), int(self.keys.searchsorted(key, side="right"))

    def get_trading_dates(self, start, end):
        return self.trading_dates[self.positions(start)[0]:self.positions(end)[1]]

    def is_suspended(self, order_book_id, start, end):
        left, right = self.positions(start)[0], self.positions(end)[1]
        if order_book_id not in self.columns:
            return np.repeat(False, max(0, right - left))
        return self.matrix[left:right, self.columns[order_book_id]]

    def get_n_trading_dates_until(self, end, n):
        right = self.positions(end)[1]
        return self.trading_dates[right - n:right] if right >= n else self.trading_dates[:right]

    def get_prev_trading_date(self, date, n):
        position = self.positions(date)[1]
        return self.trading_dates[position - n] if position >= n else self.trading_dates[0]

    def listed_date(self, order_book_id):
        return self.listed[order_book_id]

    # bars -----------------------------------------------------------------
    def window(self, bars, date, length):
        """(left, pos, has_bar) of the window ending with the bar on or before date."""
        key = self._key(date)
        pos = int(bars["date"].searchsorted(key, side="right"))
        has_bar = pos > 0 and bars["date"][pos - 1] == key
        return (pos - length if pos >= length else 0), pos, has_bar

    def stock_get(self, order_book_id, field, date, length):
        from vantrel.exception import VantrelDataUnavailable

        bars = self.stock_bars[order_book_id]
        left, pos, has_bar = self.window(bars, date, length)
        if not has_bar and self._key(date) not in self.suspended[order_book_id]:
            raise VantrelDataUnavailable("{} {} @ {} is not available".format(field, order_book_id, date))
        value = bars[field][left:pos]
        if field in ("date", "total_turnover") or len(value) == 0:
            return value
        ex = bars["ex_factor"][left:pos]
        multiplier = ex * (1 / ex[-1])
        return value / multiplier if field == "volume" else value * multiplier

    def index_get(self, order_book_id, field, date, length):
        from vantrel.exception import VantrelDataUnavailable

        bars = self.index_bars[order_book_id]
        left, pos, has_bar = self.window(bars, date, length)
        if not has_bar:
            raise VantrelDataUnavailable("{} {} @ {} is not available".format(field, order_book_id, self._key(date)))
        if field == "ex_factor":
            return np.ones(pos - left)
        return bars[field][left:pos]

    def get_market_data(self, order_book_id, field, date, length):
        record = self.instruments.get(order_book_id)
        if record is None:
            return np.array([], dtype=float)
        if record["type"] == "CS":
            if order_book_id not in self.stock_bars:
                return np.array([], dtype=float)
            return self.stock_get(order_book_id, field, date, length)
        if record["type"] == "INDX":
            if order_book_id not in self.index_bars:
                return np.array([], dtype=float)
            return self.index_get(order_book_id, field, date, length)
        return np.array([], dtype=float)

    # factors --------------------------------------------------------------
    def get_factor(self, order_book_id, factor, date, length, table):
        """get_factor against a prefetched `table` (a DataFrame indexed by Timestamps).

        The values of the trading days from the window's first bar through
        `date`, found by date (NaN for a day the table has no row for),
        suspended days left out.
        """
        from vantrel.exception import VantrelDataUnavailable

        bars = self.stock_bars.get(order_book_id)
        if bars is None:
            return np.array([], dtype=float)
        left, pos, has_bar = self.window(bars, date, length)
        if not has_bar and self._key(date) not in self.suspended[order_book_id]:
            raise VantrelDataUnavailable("{} {} @ {} is not available".format(factor, order_book_id, date))
        if left == pos:
            return np.array([], dtype=float)
        start_date = pd.Timestamp(str(bars["date"][left]))
        span = self.get_trading_dates(start_date, date)
        suspended = self.is_suspended(order_book_id, start_date, date)
        return table[order_book_id].reindex(span).values[~suspended]


# --------------------------------------------------------------------------
# a fake data client
# --------------------------------------------------------------------------

class FakeClient:
    """Stands in for ``morlith``: answers get_factor from a function and records every call.

    ``value(order_book_id, date_key)`` gives one factor value; tables are
    built over the trading dates from start_date through end_date.
    """

    def __init__(self, trading_dates, value=None):
        self.trading_dates = pd.DatetimeIndex(trading_dates)
        self.value = value or (lambda order_book_id, key: float(key % 10000) + int(order_book_id[:6]) / 1000)
        self.calls = []

    def _dates(self, start_date, end_date):
        start, end = pd.Timestamp(start_date), pd.Timestamp(end_date)
        return self.trading_dates[(self.trading_dates >= start) & (self.trading_dates <= end)]

    def _series(self, order_book_id, dates):
        keys = dates.year * 10000 + dates.month * 100 + dates.day
        return pd.Series([self.value(order_book_id, int(k)) for k in keys], index=dates, dtype=float)

    def get_factor(self, order_book_ids, factor, start_date=None, end_date=None):
        self.calls.append((order_book_ids, factor, start_date, end_date))
        dates = self._dates(start_date, end_date)
        if isinstance(order_book_ids, str):
            return self._series(order_book_ids, dates)
        return pd.DataFrame({i: self._series(i, dates) for i in order_book_ids}, index=dates)

"""Benchmark of vantrel.execute.market_feed against a plain numpy/pandas feed.

Builds (or reuses) a random bundle of 3,000 stocks over five years (about
1,230 trading days), constructs the native ``FactorMarketFeed`` and the
baseline ``PlainFeed`` written below (the same algorithms the obvious way:
per-call searchsorted and slicing, dict lookups, pandas Index slicing), and
times the hot calls of the factor engine on the same random arguments.
Every result of both is compared before a ratio is printed.

Run: ``PYTHONPATH=src python bench/bench_feed.py [--bundle DIR] [--calls N]``.
"""

from __future__ import annotations

import argparse
import os
import pickle
import tempfile
import time

import bcolz
import numpy as np
import pandas as pd

from vantrel.bundle import random_bundle
from vantrel.exception import VantrelDataUnavailable
from vantrel.execute import market_feed as mf

PRICE_FIELDS = ("open", "close", "high", "low")
LAYOUT = np.dtype([("date", "int32"), ("open", "float"), ("close", "float"), ("high", "float"), ("low", "float"),
                   ("volume", "float"), ("total_turnover", "float"), ("ex_factor", "float")])


# --------------------------------------------------------------------------
# the baseline: the same feed written straightforwardly in Python
# --------------------------------------------------------------------------

_plain_memo: dict = {}


def plain_int_from_ts(ts):
    if ts not in _plain_memo:
        _plain_memo[ts] = ts.year * 10000 + ts.month * 100 + ts.day
    return _plain_memo[ts]


class PlainFeed:
    """numpy/pandas version of FactorMarketFeed's construction and hot queries."""

    def __init__(self, path):
        with open(f"{path}/instruments.pk", "rb") as handle:
            self._instruments = {r["order_book_id"]: r for r in pickle.load(handle)}
        ex_table = bcolz.open(f"{path}/ex_cum_factor.bcolz", "r")
        ex_rows = ex_table[:]
        ex_rows["start_date"] //= 1000000
        ex_index = ex_table.attrs["line_map"]

        table = bcolz.open(f"{path}/stocks.bcolz", "r")
        index = table.attrs["line_map"]
        columns = {name: table[name][:] for name in ("date", "open", "close", "high", "low", "volume",
                                                     "total_turnover")}
        volume = columns["volume"]
        self._table = np.empty((int(np.sum(volume != 0)),), dtype=LAYOUT)
        self._index, self._suspended = {}, {}
        line = 0
        for order_book_id, (s, e) in index.items():
            v = volume[s:e]
            trading = v != 0
            self._suspended[order_book_id] = set(columns["date"][s:e][v == 0].tolist())
            count = int(np.sum(trading))
            rows = slice(line, line + count)
            self._table["date"][rows] = columns["date"][s:e][trading]
            for name in PRICE_FIELDS:
                self._table[name][rows] = np.round(columns[name][s:e][trading] * 0.0001, 2)
            self._table["volume"][rows] = v[trading]
            self._table["total_turnover"][rows] = columns["total_turnover"][s:e][trading]
            if order_book_id in ex_index:
                es, ee = ex_index[order_book_id]
                starts, factors = ex_rows["start_date"][es:ee], ex_rows["ex_cum_factor"][es:ee]
                position = starts.searchsorted(self._table["date"][rows], side="right") - 1
                self._table["ex_factor"][rows] = (np.where(position >= 0, factors.take(np.maximum(position, 0)), 1.0)
                                                  if len(factors) else 1.0)
            else:
                self._table["ex_factor"][rows] = 1.0
            self._index[order_book_id] = (line, line + count)
            line += count

        calendar = bcolz.open(f"{path}/trading_dates.bcolz", "r")
        self._trading_dates = pd.Index([pd.Timestamp(str(d)) for d in calendar])
        self._int_trading_dates = self._trading_dates.map(lambda t: t.year * 10000 + t.month * 100 + t.day).values
        days = pd.date_range("20050101", self._trading_dates[-1] + pd.Timedelta(days=180))
        keys = [t.year * 10000 + t.month * 100 + t.day for t in days]
        self._left = {k: self._int_trading_dates.searchsorted(k) for k in keys}
        self._right = {k: self._int_trading_dates.searchsorted(k, side="right") for k in keys}
        frame = pd.DataFrame({i: {d: True for d in s} for i, s in self._suspended.items()})
        frame = ~frame.reindex(self._int_trading_dates).isnull()
        self._suspended_days = frame.values
        self._inst_orders = {c: i for i, c in enumerate(frame.columns)}
        _plain_memo.update(dict(zip(self._trading_dates, self._int_trading_dates)))
        self.cache = {}
        self._keys_of = {}

    def get_trading_dates(self, start, end):
        return self._trading_dates[self._left[plain_int_from_ts(start)]:self._right[plain_int_from_ts(end)]]

    def is_suspended(self, order_book_id, start, end):
        left, right = self._left[plain_int_from_ts(start)], self._right[plain_int_from_ts(end)]
        try:
            return self._suspended_days[left:right, self._inst_orders[order_book_id]]
        except KeyError:
            return np.repeat(False, right - left)

    def get_n_trading_dates_until(self, end, n):
        right = self._right[plain_int_from_ts(end)]
        return self._trading_dates[right - n:right] if right >= n else self._trading_dates[:right]

    def get_prev_trading_date(self, date, n):
        pos = self._right[plain_int_from_ts(date)]
        return self._trading_dates[pos - n] if pos >= n else self._trading_dates[0]

    def _stock_get(self, order_book_id, field, date, length):
        s, e = self._index[order_book_id]
        dates = self._table["date"][s:e]
        key = date.year * 10000 + date.month * 100 + date.day
        pos = dates.searchsorted(key, side="right")
        if not (pos > 0 and dates[pos - 1] == key) and key not in self._suspended[order_book_id]:
            raise VantrelDataUnavailable("{} {} @ {} is not available".format(field, order_book_id, date))
        left = pos - length if pos >= length else 0
        value = self._table[field][s:e][left:pos]
        if field in ("date", "total_turnover") or len(value) == 0:
            return value
        ex = self._table["ex_factor"][s:e][left:pos]
        multiplier = ex * (1 / ex[-1])
        return value / multiplier if field == "volume" else value * multiplier

    def get_market_data(self, order_book_id, field, date, length):
        if order_book_id not in self._instruments or order_book_id not in self._index:
            return mf.EMPTY_ARRAY
        return self._stock_get(order_book_id, field, date, length)

    def prepare(self, factor, table):
        self.cache[factor] = table
        index = table.index
        self._keys_of[factor] = np.asarray(index.year * 10000 + index.month * 100 + index.day, dtype=np.int64)

    def get_factor(self, order_book_id, factor, date, length):
        dates = self._stock_get(order_book_id, "date", date, length)
        start_date = pd.Timestamp(str(dates[0]))
        suspended = self.is_suspended(order_book_id, start_date, date)
        keys = self._keys_of[factor]
        pos = keys.searchsorted(plain_int_from_ts(date), side="right")
        values = self.cache[factor][order_book_id].values[pos - len(suspended):pos]
        return values[~suspended]


# --------------------------------------------------------------------------
# timing
# --------------------------------------------------------------------------

def best_of(function, calls, repeats):
    """Best time per call (seconds) of running `function` over every argument tuple."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for args in calls:
            function(*args)
        best = min(best, (time.perf_counter() - start) / len(calls))
    return best


def same(a, b):
    if isinstance(a, pd.Index):
        return a.equals(b)
    if isinstance(a, pd.Timestamp):
        return a == b
    return np.asarray(a).dtype == np.asarray(b).dtype and np.array_equal(a, b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", default=os.path.join(tempfile.gettempdir(), "vantrel_bench_feed_3000"))
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=5)
    options = parser.parse_args()

    if not os.path.exists(os.path.join(options.bundle, "trading_dates.bcolz")):
        print(f"writing a random bundle of {options.stocks} stocks to {options.bundle} ...")
        random_bundle(options.bundle, n_stocks=options.stocks, n_indexes=3, start="2015-01-05", end="2019-12-31",
                      seed=1)

    start = time.perf_counter()
    native = mf.FactorMarketFeed(options.bundle)
    native_build = time.perf_counter() - start
    start = time.perf_counter()
    plain = PlainFeed(options.bundle)
    plain_build = time.perf_counter() - start
    stocks = list(native._stocks._index)
    dates = native._trading_dates
    print(f"bundle: {len(stocks)} stocks, {len(dates)} trading days, {len(native._stocks._table)} bars")
    print(f"construction: native {native_build:.3f} s, baseline {plain_build:.3f} s, "
          f"speed-up {plain_build / native_build:.1f}x")

    rng = np.random.default_rng(0)
    # the engine asks for dates from the calendar it iterates; every stock has a bar or a suspension then
    stock_days = []
    while len(stock_days) < options.calls:
        order_book_id = stocks[rng.integers(len(stocks))]
        s, e = native._stocks._index[order_book_id]
        if e - s < 300:
            continue
        key = int(native._stocks._table["date"][rng.integers(s + 250, e)])
        stock_days.append((order_book_id, pd.Timestamp(str(key))))
    lengths = rng.choice([1, 5, 20, 60, 120], size=options.calls)

    # factor table as the engine prefetches it: every stock over the last 400 trading days
    factor_dates = dates[-400:]
    values = rng.standard_normal((len(factor_dates), len(stocks)))
    factor_table = pd.DataFrame(values, index=factor_dates, columns=stocks)
    native.clear_cache()
    native._local.cache["alpha"] = factor_table
    plain.prepare("alpha", factor_table)
    factor_calls = []
    for order_book_id, _ in stock_days:
        s, e = native._stocks._index[order_book_id]
        window_dates = native._stocks._table["date"][s:e]
        recent = window_dates[window_dates >= int(factor_dates[200].strftime("%Y%m%d"))]
        if len(recent):
            key = int(recent[rng.integers(len(recent))])
            factor_calls.append((order_book_id, "alpha", pd.Timestamp(str(key)), int(rng.choice([1, 5, 20, 60]))))

    def fresh(timestamp):
        # a new, equal Timestamp object, as the engine makes when it iterates an Index
        return pd.Timestamp(timestamp.value, unit="ns")

    cases = {
        "get_market_data close": ("get_market_data",
                                  [(i, "close", fresh(d), int(n)) for (i, d), n in zip(stock_days, lengths)]),
        "get_market_data volume": ("get_market_data",
                                   [(i, "volume", fresh(d), int(n)) for (i, d), n in zip(stock_days, lengths)]),
        "get_market_data date": ("get_market_data",
                                 [(i, "date", fresh(d), int(n)) for (i, d), n in zip(stock_days, lengths)]),
        "get_factor (cached)": ("get_factor", factor_calls),
        "is_suspended": ("is_suspended",
                         [(i, fresh(dates[max(0, dates.get_loc(d) - int(n))]), fresh(d))
                          for (i, d), n in zip(stock_days, lengths)]),
        "get_trading_dates": ("get_trading_dates",
                              [(fresh(dates[max(0, dates.get_loc(d) - int(n))]), fresh(d))
                               for (_, d), n in zip(stock_days, lengths)]),
        "get_n_trading_dates_until": ("get_n_trading_dates_until",
                                      [(fresh(d), int(n)) for (_, d), n in zip(stock_days, lengths)]),
        "get_prev_trading_date": ("get_prev_trading_date",
                                  [(fresh(d), int(n)) for (_, d), n in zip(stock_days, lengths)]),
    }

    print(f"\n{'call':<28}{'calls':>8}{'baseline ns':>14}{'native ns':>12}{'speed-up':>10}")
    for label, (method, calls) in cases.items():
        native_method, plain_method = getattr(native, method), getattr(plain, method)
        for args in calls:  # warm up and check every answer
            expected, actual = plain_method(*args), native_method(*args)
            if not same(actual, expected):
                raise SystemExit(f"{label}: results differ for {args}: {actual!r} != {expected!r}")
        plain_time = best_of(plain_method, calls, options.repeats)
        native_time = best_of(native_method, calls, options.repeats)
        print(f"{label:<28}{len(calls):>8}{plain_time * 1e9:>14.0f}{native_time * 1e9:>12.0f}"
              f"{plain_time / native_time:>9.1f}x")

    memo_calls = [(fresh(d),) for _, d in stock_days]
    for (ts,) in memo_calls:
        mf._int_from_ts(ts), plain_int_from_ts(ts)
    plain_time = best_of(plain_int_from_ts, memo_calls, options.repeats)
    native_time = best_of(mf._int_from_ts, memo_calls, options.repeats)
    print(f"{'_int_from_ts (memo hit)':<28}{len(memo_calls):>8}{plain_time * 1e9:>14.0f}{native_time * 1e9:>12.0f}"
          f"{plain_time / native_time:>9.1f}x")


if __name__ == "__main__":
    main()

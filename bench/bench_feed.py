"""Benchmark of vantrel.execute.market_feed against a plain numpy/pandas feed.

Builds (or reuses) a random bundle of 5,000 stocks over fifteen years (about
3,700 trading days; ``--stocks`` and ``--years`` choose others), or reads the
one given with ``--bundle``, and measures

- construction of ``FactorMarketFeed`` against two references: the *floor*,
  merely reading every column of the bundle's tables and the calendar with
  bcolz into numpy, and the *baseline* ``PlainFeed`` written below;
- peak memory of construction, in a fresh subprocess (peak RSS growth and the
  tracemalloc peak), against the size of the tables the feed holds;
- the per-call cost of the engine's hot queries, each called repeatedly with
  the same feed and the same argument objects (the engine passes one
  Timestamp object for every stock of a date), against the baseline and
  against the cost of merely building the returned object;
- the cost of a query that raises ``VantrelDataUnavailable`` (a date on
  which the stock or index has no bar), against a Python function that
  raises the same exception with the same message built from the same
  arguments, both caught by the same ``try``;
- with ``--compare-with SRC``, every figure above once more for another build
  of the package (``SRC`` on ``PYTHONPATH``, in a subprocess, on the same
  bundle), side by side: construction and its ratio to the read floor, each
  measured next to its own floor in the same subprocess, and the queries, as
  ratios.

The baseline is a straightforward transcription of the documented
construction and queries in Python/numpy/pandas, as a careful engineer would
write it: the stock store's per-stock loop over ``line_map`` reading each
column slice from the bcolz table, the ex-factor search per stock, the
suspension matrix from a DataFrame of dicts reindexed to the calendar,
``_left``/``_right`` as dict comprehensions with one ``searchsorted`` per
key, the calendar keys through ``Index.map`` and the memo update.  Every
answer of both is compared before a ratio is printed.

Run: ``PYTHONPATH=src python bench/bench_feed.py [--bundle DIR | --stocks N --years Y] [--calls N]
[--compare-with SRC]``.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pickle
import subprocess
import sys
import tempfile
import threading
import time

import bcolz
import numpy as np
import pandas as pd

from vantrel.data.bundle import random_bundle
from vantrel.exception import VantrelDataUnavailable
from vantrel.execute import market_feed as mf

LAYOUT = np.dtype([("date", "int32"), ("open", "float"), ("close", "float"), ("high", "float"), ("low", "float"),
                   ("volume", "float"), ("total_turnover", "float"), ("ex_factor", "float")])
LOADED_FIELDS = ("open", "close", "high", "low", "volume", "total_turnover")
PRICE_RULE = (0.0001, 2)
STOCK_RULES = {"open": PRICE_RULE, "close": PRICE_RULE, "high": PRICE_RULE, "low": PRICE_RULE,
               "limit_up": PRICE_RULE, "limit_down": PRICE_RULE, "volume": (1, 0)}
INDEX_RULES = {"open": PRICE_RULE, "close": PRICE_RULE, "high": PRICE_RULE, "low": PRICE_RULE, "volume": (1, 0)}
TARGET_SPEEDUP = 10.0
TARGET_OVER_OBJECT_FLOOR = 1.3
TARGET_OVER_READ_FLOOR = 1.5
TARGET_MEMORY_OVER_TABLES = 1.3


# --------------------------------------------------------------------------
# the baseline: the same feed written straightforwardly in Python
# --------------------------------------------------------------------------

_plain_memo: dict = {}


def plain_timestamps_to_int(ts):
    return ts.year * 10000 + ts.month * 100 + ts.day


def plain_int_from_ts(ts):
    if ts not in _plain_memo:
        _plain_memo[ts] = plain_timestamps_to_int(ts)
    return _plain_memo[ts]


class PlainConverter:
    def __init__(self, rules):
        self._rules = rules

    def convert(self, name, data):
        try:
            multiplier, decimals = self._rules[name]
        except KeyError:
            return data
        result = data * multiplier
        if decimals:
            result = np.round(result, decimals)
        return result


class PlainExFactorStore:
    def __init__(self, f):
        table = bcolz.open(f, "r")
        self._index = table.attrs["line_map"]
        self._table = table[:]
        self._table["start_date"] //= 1000000

    def get(self, order_book_id):
        try:
            s, e = self._index[order_book_id]
        except KeyError:
            return None
        return self._table[s:e]


class PlainStockStore:
    def __init__(self, path, converter, ex_factor):
        table = bcolz.open(path, "r")
        index = table.attrs["line_map"]
        volume = table["volume"][:]
        self._table = np.empty((np.sum(volume != 0),), dtype=LAYOUT)
        self._suspended_days, self._index = {}, {}
        line_no = 0
        for order_book_id, (s, e) in index.items():
            v = volume[s:e]
            i = v != 0
            self._suspended_days[order_book_id] = set(table["date"][s:e][v == 0])
            count = np.sum(i)
            rows = slice(line_no, line_no + count)
            self._table["date"][rows] = table["date"][s:e][i]
            for field in LOADED_FIELDS:
                self._table[field][rows] = converter.convert(field, table[field][s:e][i])
            ex = ex_factor.get(order_book_id)
            if ex is None:
                self._table["ex_factor"][rows] = 1.0
            else:
                # a bar before the stock's first ex-factor row keeps the factor 1.0
                position = ex["start_date"].searchsorted(self._table["date"][rows], side="right") - 1
                factors = ex["ex_cum_factor"].take(np.maximum(position, 0)) if len(ex) else 1.0
                self._table["ex_factor"][rows] = np.where(position >= 0, factors, 1.0)
            self._index[order_book_id] = (line_no, line_no + count)
            line_no += count

    def get(self, order_book_id, field, date, length):
        try:
            s, e = self._index[order_book_id]
        except KeyError:
            return mf.EMPTY_ARRAY
        dates = self._table["date"][s:e]
        date_i = date.year * 10000 + date.month * 100 + date.day
        pos = dates.searchsorted(date_i, side="right")
        if not (pos > 0 and dates[pos - 1] == date_i) and date_i not in self._suspended_days[order_book_id]:
            raise VantrelDataUnavailable("{} {} @ {} is not available".format(field, order_book_id, date))
        left = pos - length if pos >= length else 0
        value = self._table[field][s:e][left:pos]
        if field in ("date", "total_turnover") or len(value) == 0:
            return value
        ex_factor = self._table["ex_factor"][s:e][left:pos]
        multiplier = ex_factor * (1 / ex_factor[-1])
        return value / multiplier if field == "volume" else value * multiplier


class PlainIndexStore:
    def __init__(self, path, converter):
        table = bcolz.open(path, "r")
        self._index = table.attrs["line_map"]
        self._table = np.empty((len(table),), dtype=LAYOUT)
        self._table["date"] = table["date"]
        for field in LOADED_FIELDS:
            self._table[field] = converter.convert(field, table[field][:])
        self._table["ex_factor"] = 1.0

    def get(self, order_book_id, field, date, length):
        try:
            s, e = self._index[order_book_id]
        except KeyError:
            return mf.EMPTY_ARRAY
        dates = self._table["date"][s:e]
        date = date.year * 10000 + date.month * 100 + date.day
        pos = dates.searchsorted(date, side="right")
        if not (pos > 0 and dates[pos - 1] == date):
            raise VantrelDataUnavailable("{} {} @ {} is not available".format(field, order_book_id, date))
        left = pos - length if pos >= length else 0
        return self._table[field][s + left:s + pos]


class PlainFeed:
    """numpy/pandas version of FactorMarketFeed's construction and hot queries."""

    def __init__(self, bundle_path):
        self._birth_time = datetime.datetime.now()
        self._local = threading.local()
        with open("{}/instruments.pk".format(bundle_path), "rb") as handle:
            self._instruments = {record["order_book_id"]: record for record in pickle.load(handle)}
        ts_min = pd.Timestamp("20050101")
        for record in self._instruments.values():
            listed_date = record["listed_date"]
            if listed_date not in ("0000-00-00", "2999-12-31"):
                record["mod_listed_date"] = max(ts_min, pd.Timestamp(listed_date))
            else:
                record["mod_listed_date"] = None
        ex_factor = PlainExFactorStore("{}/ex_cum_factor.bcolz".format(bundle_path))
        self._stocks = PlainStockStore("{}/stocks.bcolz".format(bundle_path), PlainConverter(STOCK_RULES), ex_factor)
        self._indexes = PlainIndexStore("{}/indexes.bcolz".format(bundle_path), PlainConverter(INDEX_RULES))
        calendar = bcolz.open("{}/trading_dates.bcolz".format(bundle_path), "r")
        self._trading_dates = pd.Index([pd.Timestamp(str(d)) for d in calendar])
        self._int_trading_dates = self._trading_dates.map(plain_timestamps_to_int).values
        keys = pd.date_range("20050101", pd.Timestamp(self._trading_dates[-1]) + pd.Timedelta(days=180))
        keys = keys.map(plain_timestamps_to_int).tolist()
        self._left = {k: self._int_trading_dates.searchsorted(k) for k in keys}
        self._right = {k: self._int_trading_dates.searchsorted(k, side="right") for k in keys}
        frame = pd.DataFrame({i: {d: True for d in days} for i, days in self._stocks._suspended_days.items()})
        frame = ~frame.reindex(self._int_trading_dates).isnull()
        self._suspended_days = frame.values
        self._inst_orders = {c: i for i, c in enumerate(frame.columns)}
        _plain_memo.update(dict(zip(self._trading_dates, self._int_trading_dates)))
        self._keys_of = {}

    def get_trading_dates(self, start, end):
        start, end = plain_int_from_ts(start), plain_int_from_ts(end)
        return self._trading_dates[self._left[start]:self._right[end]]

    def is_suspended(self, order_book_id, start, end):
        start, end = plain_int_from_ts(start), plain_int_from_ts(end)
        left, right = self._left[start], self._right[end]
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

    def get_market_data(self, order_book_id, field, date, length):
        try:
            instrument = self._instruments[order_book_id]
        except KeyError:
            return mf.EMPTY_ARRAY
        if instrument["type"] == "CS":
            return self._stocks.get(order_book_id, field, date, length)
        if instrument["type"] == "INDX":
            return self._indexes.get(order_book_id, field, date, length)
        return mf.EMPTY_ARRAY

    def prepare(self, factor, table):
        """Cache a factor table as prepare_for does, with the date keys of its index."""
        if getattr(self._local, "cache", None) is None:
            self._local.cache = {}
        self._local.cache[factor] = table
        index = table.index
        self._keys_of[factor] = np.asarray(index.year * 10000 + index.month * 100 + index.day, dtype=np.int64)

    def _get_factor(self, order_book_id, factor, start_date, end_date, length):
        cached = self._local.cache[factor]
        series = cached if isinstance(cached, pd.Series) else cached[order_book_id]
        # the `length` values ending on the label of end_date
        pos = self._keys_of[factor].searchsorted(plain_int_from_ts(end_date), side="right")
        return series.values[pos - length:pos]

    def get_factor(self, order_book_id, factor, date, length):
        if factor in ("date", "open", "close", "high", "low", "volume", "total_turnover"):
            return self.get_market_data(order_book_id, factor, date, length)
        dates = self._stocks.get(order_book_id, "date", date, length)
        start_date = pd.Timestamp(str(dates[0]))
        suspended = self.is_suspended(order_book_id, start_date, date)
        result = self._get_factor(order_book_id, factor, start_date, date, len(suspended))
        if len(result) < len(suspended):
            suspended = suspended[len(suspended) - len(result):]
        return result[~suspended]


# --------------------------------------------------------------------------
# floors
# --------------------------------------------------------------------------

def read_bundle_columns(bundle_path):
    """The read floor: every column of the three tables and the calendar, decompressed into numpy."""
    columns = []
    for name in ("stocks", "indexes", "ex_cum_factor"):
        table = bcolz.open("{}/{}.bcolz".format(bundle_path, name), "r")
        columns.extend(table[column][:] for column in table.names)
    columns.append(bcolz.open("{}/trading_dates.bcolz".format(bundle_path), "r")[:])
    return columns


def held_table_bytes(feed):
    """Bytes of the arrays a FactorMarketFeed keeps: bar tables, calendar keys, suspension matrix."""
    return (feed._stocks._table.nbytes + feed._indexes._table.nbytes + feed._int_trading_dates.nbytes
            + feed._suspended_days.nbytes)


def measure_memory(kind, bundle_path):
    """Run in a subprocess: peak RSS growth and tracemalloc peak of one construction (or of the read floor)."""
    import tracemalloc

    def status_bytes(field):
        # VmRSS: resident now; VmHWM: the resident high-water mark of this process image
        with open("/proc/self/status") as handle:
            for line in handle:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise SystemExit(f"/proc/self/status has no {field}")

    build = {"native": lambda: mf.FactorMarketFeed(bundle_path),
             "floor": lambda: read_bundle_columns(bundle_path)}[kind]
    before = status_bytes("VmRSS")
    result = build()
    peak_rss = status_bytes("VmHWM") - before
    tables = held_table_bytes(result) if kind == "native" else sum(c.nbytes for c in result)
    del result
    tracemalloc.start()
    result = build()
    peak_traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(json.dumps({"peak_rss": peak_rss, "peak_traced": peak_traced, "tables": tables}))


def memory_of(kind, bundle_path):
    output = subprocess.run([sys.executable, __file__, "--memory", kind, "--bundle", bundle_path],
                            check=True, capture_output=True, text=True, env=os.environ).stdout
    return json.loads(output.strip().splitlines()[-1])


# --------------------------------------------------------------------------
# timing
# --------------------------------------------------------------------------

def best_total(function, repeats):
    """Best wall time (seconds) of `function()` over `repeats` runs."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def per_call(function, args, calls, repeats):
    """Best time per call (seconds) of `function(*args)` called `calls` times in a row."""
    loop = range(calls)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in loop:
            function(*args)
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def same(a, b):
    if isinstance(a, pd.Index):
        return type(a) is type(b) and a.equals(b)
    if isinstance(a, pd.Timestamp):
        return a == b
    return np.asarray(a).dtype == np.asarray(b).dtype and np.array_equal(a, b)


def stock_with_ex_rights(feed, window):
    """A stock and a bar date whose window of `window` bars crosses an ex-rights day (and one that does not)."""
    table = feed._stocks._table
    crossing = plain = None
    for order_book_id, (s, e) in feed._stocks._index.items():
        if e - s < 4 * window:
            continue
        ex = table["ex_factor"][s:e]
        changes = np.flatnonzero(ex[1:] != ex[:-1]) + 1
        if crossing is None and len(changes) and window <= changes[-1] < e - s - window:
            crossing = (order_book_id, int(table["date"][s + changes[-1] + window // 2]))
        if plain is None and len(changes) == 0:
            plain = (order_book_id, int(table["date"][e - 1 - window]))
        if crossing and plain:
            return crossing, plain
    raise SystemExit("no stock with an ex-rights day inside a window in the bundle")


def query_cases(native):
    """The hot queries: (label, method name, arguments, floor function), with a prefetched factor in `native`."""
    dates = native._trading_dates
    (ex_stock, ex_key), (plain_stock, plain_key) = stock_with_ex_rights(native, 20)
    index_id = next(iter(native._indexes._index))
    ex_date, stock_date = pd.Timestamp(str(ex_key)), pd.Timestamp(str(plain_key))
    index_date = dates[-30]
    start_20 = dates[dates.get_loc(stock_date) - 19]

    factor_dates = dates[-400:]
    stocks = list(native._stocks._index)
    rng = np.random.default_rng(0)
    factor_table = pd.DataFrame(rng.standard_normal((len(factor_dates), len(stocks))), index=factor_dates,
                                columns=stocks)
    native.clear_cache()
    native._local.cache["alpha"] = factor_table
    factor_stock, factor_date = stocks[0], factor_dates[-50]
    for order_book_id in stocks:  # a stock trading on the factor date, with 20 bars before it
        s, e = native._stocks._index[order_book_id]
        if e - s > 300 and int(factor_date.strftime("%Y%m%d")) in native._stocks._table["date"][s:e]:
            factor_stock = order_book_id
            break

    # the floor of building each answer: the same kind of object made from data at hand
    data = dates._data
    nd, dtype = data._ndarray, data.dtype
    index_new, array_new = type(dates)._simple_new, type(data)._simple_new
    close_column = native._stocks._table["close"]
    left, right = 1000, 1020

    def index_floor():
        return index_new(array_new(nd[left:right], dtype=dtype))

    def view_floor():
        return close_column[left:right]

    def product_floor():
        return close_column[left:right] * close_column[left:right]

    def timestamp_floor():
        return dates._data[left]

    cases = [
        ("get_market_data close stock n=1", "get_market_data", (plain_stock, "close", stock_date, 1), product_floor),
        ("get_market_data close stock n=20", "get_market_data", (plain_stock, "close", stock_date, 20),
         product_floor),
        ("get_market_data close ex-rights n=20", "get_market_data", (ex_stock, "close", ex_date, 20),
         product_floor),
        ("get_market_data date stock n=20", "get_market_data", (plain_stock, "date", stock_date, 20), view_floor),
        ("get_market_data close index n=1", "get_market_data", (index_id, "close", index_date, 1), view_floor),
        ("get_market_data close index n=20", "get_market_data", (index_id, "close", index_date, 20), view_floor),
        ("get_factor close stock n=1", "get_factor", (plain_stock, "close", stock_date, 1), product_floor),
        ("get_factor close stock n=20", "get_factor", (plain_stock, "close", stock_date, 20), product_floor),
        ("get_factor close ex-rights n=20", "get_factor", (ex_stock, "close", ex_date, 20), product_floor),
        ("get_factor close index n=20", "get_factor", (index_id, "close", index_date, 20), view_floor),
        ("get_factor prefetched n=1", "get_factor", (factor_stock, "alpha", factor_date, 1), view_floor),
        ("get_factor prefetched n=20", "get_factor", (factor_stock, "alpha", factor_date, 20), view_floor),
        ("is_suspended n=20", "is_suspended", (plain_stock, start_20, stock_date), view_floor),
        ("get_trading_dates n=20", "get_trading_dates", (start_20, stock_date), index_floor),
        ("get_n_trading_dates_until n=20", "get_n_trading_dates_until", (stock_date, 20), index_floor),
        ("get_prev_trading_date n=20", "get_prev_trading_date", (stock_date, 20), timestamp_floor),
    ]
    return factor_table, cases


def raise_unavailable_from_python(field, order_book_id, shown_date):
    """The Python reference of a raising query: the same exception, the message built from the same arguments."""
    raise VantrelDataUnavailable("{} {} @ {} is not available".format(field, order_book_id, shown_date))


def index_key(date):
    return date.year * 10000 + date.month * 100 + date.day


def raising_cases(native):
    """Queries on a date without a bar: (label, call, arguments, the same raise from Python)."""
    dates = native._trading_dates
    stock = next(i for i, (s, e) in native._stocks._index.items() if e - s > 100 and
                 native._stocks._table["date"][s] > int(dates[0].strftime("%Y%m%d")))
    first_bar = pd.Timestamp(str(native._stocks._table["date"][native._stocks._index[stock][0]]))
    before_listing = dates[dates.get_loc(first_bar) - 1]
    index_id = next(iter(native._indexes._index))
    weekend = dates[-30] + pd.Timedelta(days=(5 - dates[-30].weekday()) % 7 or 7)  # a Saturday
    native.clear_cache()
    native._local.cache["alpha"] = pd.DataFrame({stock: np.ones(len(dates))}, index=dates)
    python = raise_unavailable_from_python
    return [
        ("get_market_data stock before its first bar", native.get_market_data, (stock, "close", before_listing, 20),
         lambda: python("close", stock, before_listing)),
        ("StockDayBarStore.get before its first bar", native._stocks.get, (stock, "close", before_listing, 20),
         lambda: python("close", stock, before_listing)),
        ("get_factor close before its first bar", native.get_factor, (stock, "close", before_listing, 20),
         lambda: python("close", stock, before_listing)),
        ("get_factor prefetched before its first bar", native.get_factor, (stock, "alpha", before_listing, 20),
         lambda: python("alpha", stock, before_listing)),
        ("get_market_data index on a Saturday", native.get_market_data, (index_id, "close", weekend, 20),
         lambda: python("close", index_id, index_key(weekend))),
    ]


def per_raising_call(function, args, calls, repeats):
    """Best time per call (seconds) of `function(*args)` raising VantrelDataUnavailable, caught each time."""
    loop = range(calls)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in loop:
            try:
                function(*args)
            except VantrelDataUnavailable:
                pass
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def alternating_builds(bundle, rounds):
    """Best wall times (seconds) of the read floor and of construction, measured in turns so that a burst of
    load on a shared machine lands on both."""
    floor_build = native_build = float("inf")
    for _ in range(rounds):
        floor_build = min(floor_build, best_total(lambda: read_bundle_columns(bundle), 1))
        native_build = min(native_build, best_total(lambda: mf.FactorMarketFeed(bundle), 1))
    return floor_build, native_build


def native_figures(bundle, calls, repeats):
    """Every figure of this build alone (for --compare-with): construction, queries and raises, in ns or s."""
    floor_build, native_build = alternating_builds(bundle, 3)
    native = mf.FactorMarketFeed(bundle)
    _, cases = query_cases(native)
    queries = {label: per_call(getattr(native, method), args, calls, repeats) * 1e9
               for label, method, args, _ in cases}
    raises = {label: per_raising_call(call, args, calls, repeats) * 1e9
              for label, call, args, _ in raising_cases(native)}
    return {"floor": floor_build, "construction": native_build, "queries": queries, "raises": raises}


def figures_of(source, bundle, calls, repeats):
    """native_figures of the package in `source`, measured in a subprocess."""
    env = dict(os.environ, PYTHONPATH=source)
    output = subprocess.run([sys.executable, __file__, "--figures", "--bundle", bundle, "--calls", str(calls),
                             "--repeats", str(repeats)], check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(output.strip().splitlines()[-1])


def best_figures(runs):
    """The smallest value of every figure over several runs of native_figures."""
    best = {key: min(run[key] for run in runs) for key in ("floor", "construction")}
    for group in ("queries", "raises"):
        best[group] = {label: min(run[group][label] for run in runs) for label in runs[0][group]}
    return best


def print_comparison(source, other, this):
    print(f"\nside by side with the build in {source} (same bundle, same machine, one run, best of three "
          "alternating rounds)")
    print(f"{'figure':<46}{'other':>12}{'this':>12}{'this/other':>12}")
    print(f"{'read floor (s)':<46}{other['floor']:>12.3f}{this['floor']:>12.3f}{this['floor'] / other['floor']:>11.2f}x")
    print(f"{'construction (s)':<46}{other['construction']:>12.3f}{this['construction']:>12.3f}"
          f"{this['construction'] / other['construction']:>11.2f}x")
    other_ratio, this_ratio = other["construction"] / other["floor"], this["construction"] / this["floor"]
    print(f"{'construction / read floor':<46}{other_ratio:>11.2f}x{this_ratio:>11.2f}x{this_ratio / other_ratio:>11.2f}x"
          f"  (target <= {TARGET_OVER_READ_FLOOR}x)")
    for group in ("queries", "raises"):
        for label, ns in this[group].items():
            if label in other[group]:
                print(f"{label + ' (ns)':<46}{other[group][label]:>12.0f}{ns:>12.0f}{ns / other[group][label]:>11.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", help="the bundle to read (default: a random one of --stocks over --years, "
                                         "written once to the temporary directory)")
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--years", type=int, default=15)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--compare-with", metavar="SRC",
                        help="another build of the package (a directory to put on PYTHONPATH) to compare with")
    parser.add_argument("--memory", choices=("native", "floor"), help=argparse.SUPPRESS)
    parser.add_argument("--figures", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.bundle is None:
        options.bundle = os.path.join(tempfile.gettempdir(),
                                      f"vantrel_bench_feed_{options.stocks}x{options.years}y")
    if options.memory:
        measure_memory(options.memory, options.bundle)
        return
    if options.figures:
        print(json.dumps(native_figures(options.bundle, options.calls, options.repeats)))
        return

    if not os.path.exists(os.path.join(options.bundle, "trading_dates.bcolz")):
        print(f"writing a random bundle of {options.stocks} stocks to {options.bundle} ...")
        random_bundle(options.bundle, n_stocks=options.stocks, n_indexes=3,
                      start=f"{2024 - options.years}-01-04", end="2023-12-29", seed=1)

    # ---- construction (every table validated as it is read)
    floor_build, native_build = alternating_builds(options.bundle, 3)
    plain_build = best_total(lambda: PlainFeed(options.bundle), 1)
    native = mf.FactorMarketFeed(options.bundle)
    plain = PlainFeed(options.bundle)
    dates = native._trading_dates
    print(f"bundle: {len(native._stocks._index)} stocks, {len(dates)} trading days, "
          f"{len(native._stocks._table)} bars")
    for name in ("_int_trading_dates", "_left", "_right", "_inst_orders"):
        if not same(pd.Series(getattr(native, name)).values, pd.Series(getattr(plain, name)).values):
            raise SystemExit(f"construction: {name} differs")
    if not same(native._suspended_days, plain._suspended_days) or not same(native._stocks._table,
                                                                           plain._stocks._table):
        raise SystemExit("construction: the suspension matrix or the stock table differs")
    print(f"\nconstruction (validating every table): read floor {floor_build:.3f} s, native {native_build:.3f} s, "
          f"baseline (no validation) {plain_build:.3f} s")
    print(f"  native / read floor {native_build / floor_build:.2f}x (target <= {TARGET_OVER_READ_FLOOR}x), "
          f"speed-up over baseline {plain_build / native_build:.1f}x (target >= {TARGET_SPEEDUP:.0f}x)")
    native_memory, floor_memory = memory_of("native", options.bundle), memory_of("floor", options.bundle)
    megabytes = 1 / 1e6
    tables = native_memory["tables"]
    print(f"  memory: tables held {tables * megabytes:.0f} MB; construction peak RSS growth "
          f"{native_memory['peak_rss'] * megabytes:.0f} MB ({native_memory['peak_rss'] / tables:.2f}x), "
          f"tracemalloc peak {native_memory['peak_traced'] * megabytes:.0f} MB "
          f"({native_memory['peak_traced'] / tables:.2f}x; target <= {TARGET_MEMORY_OVER_TABLES}x)")
    print(f"  memory of the read floor: columns {floor_memory['tables'] * megabytes:.0f} MB, peak RSS growth "
          f"{floor_memory['peak_rss'] * megabytes:.0f} MB, tracemalloc peak "
          f"{floor_memory['peak_traced'] * megabytes:.0f} MB")

    # ---- queries: one feed, the same argument objects on every call
    factor_table, cases = query_cases(native)
    plain.prepare("alpha", factor_table)

    from vantrel import _frame_probe
    counter = _frame_probe.Counter(0)
    empty_function = per_call(_frame_probe.one, (None,), options.calls, options.repeats)
    empty_method = per_call(counter.value, (), options.calls, options.repeats)
    print(f"\nper-call floor of a native call: function(x) {empty_function * 1e9:.0f} ns, "
          f"bound method reading one attribute {empty_method * 1e9:.0f} ns")
    print("object floor: building the same kind of answer from data at hand (Index from a slice, view, "
          "product of two views, Timestamp)")
    print(f"\n{'call':<38}{'baseline ns':>12}{'native ns':>10}{'speed-up':>10}{'object ns':>10}"
          f"{'/object':>9}  target")
    unmet = []
    for label, method, args, floor in cases:
        native_method, plain_method = getattr(native, method), getattr(plain, method)
        expected, actual = plain_method(*args), native_method(*args)
        if not same(actual, expected):
            raise SystemExit(f"{label}: results differ for {args}: {actual!r} != {expected!r}")
        plain_time = per_call(plain_method, args, options.calls, options.repeats)
        native_time = per_call(native_method, args, options.calls, options.repeats)
        floor_time = per_call(floor, (), options.calls, options.repeats)
        speedup, over_floor = plain_time / native_time, native_time / floor_time
        # a speed-up of 10x, or within 1.3x of the answer's own cost when that alone exceeds a tenth of the baseline
        object_bound = floor_time > plain_time / TARGET_SPEEDUP
        met = speedup >= TARGET_SPEEDUP or (object_bound and over_floor <= TARGET_OVER_OBJECT_FLOOR)
        if not met:
            unmet.append(label)
        print(f"{label:<38}{plain_time * 1e9:>12.0f}{native_time * 1e9:>10.0f}{speedup:>9.1f}x"
              f"{floor_time * 1e9:>10.0f}{over_floor:>8.2f}x  {'met' if met else 'NOT met'}")

    ts = dates[-10]
    memo_native = per_call(mf._int_from_ts, (ts,), options.calls, options.repeats)
    memo_plain = per_call(plain_int_from_ts, (ts,), options.calls, options.repeats)
    print(f"{'_int_from_ts (same Timestamp)':<38}{memo_plain * 1e9:>12.0f}{memo_native * 1e9:>10.0f}"
          f"{memo_plain / memo_native:>9.1f}x")

    # ---- the raising query against the same raise from Python
    print(f"\n{'raising call':<46}{'python ns':>10}{'native ns':>10}{'native/python':>14}  target <= 1.00x")
    for label, call, args, from_python in raising_cases(native):
        try:
            call(*args)
        except VantrelDataUnavailable as error:
            native_message = str(error)
        else:
            raise SystemExit(f"{label}: did not raise")
        try:
            from_python()
        except VantrelDataUnavailable as error:
            if str(error) != native_message:
                raise SystemExit(f"{label}: messages differ: {native_message!r} != {str(error)!r}")
        python_time = per_raising_call(from_python, (), options.calls, options.repeats)
        native_time = per_raising_call(call, args, options.calls, options.repeats)
        ratio = native_time / python_time
        if ratio > 1:
            unmet.append(label)
        print(f"{label:<46}{python_time * 1e9:>10.0f}{native_time * 1e9:>10.0f}{ratio:>13.2f}x  "
              f"{'met' if ratio <= 1 else 'NOT met'}")
    print(f"\ntargets not met: {', '.join(unmet) if unmet else 'none'}")

    if options.compare_with:
        # Both builds in subprocesses, alternating, three rounds: each figure is the best of its rounds, so a
        # burst of load on a shared machine does not land on one side only.
        import vantrel
        this_source = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))
        rounds = {"this": [], "other": []}
        for _ in range(3):
            rounds["other"].append(figures_of(options.compare_with, options.bundle, options.calls, options.repeats))
            rounds["this"].append(figures_of(this_source, options.bundle, options.calls, options.repeats))
        best = {side: best_figures(runs) for side, runs in rounds.items()}
        print_comparison(options.compare_with, best["other"], best["this"])


if __name__ == "__main__":
    main()

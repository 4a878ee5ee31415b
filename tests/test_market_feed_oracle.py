"""The native feed against a straightforward numpy/pandas model, on a random bundle.

Protects exactness at scale: the prepared structures (date keys, both
position maps, the suspension matrix, every stock's bars with their
ex-rights factors) and thousands of random queries (windows of every field
with the adjustment ``ex * (1 / ex[-1])``, calendar slices, suspension flags,
factor lookups) give exactly what ``feed_cases.ReferenceFeed`` computes,
bit for bit, including which queries fail and with what message.  A
randomised run of wrong arguments checks that nothing but ordinary Python
exceptions ever comes out.
"""

import math

import numpy as np
import pandas as pd
import pytest

from feed_cases import FakeClient, ReferenceFeed
from vantrel.data.bundle import random_bundle
from vantrel.execute import market_feed as mf

FIELDS = ["date", "open", "close", "high", "low", "volume", "total_turnover", "ex_factor"]


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    path = tmp_path_factory.mktemp("random")
    description = random_bundle(path, n_stocks=150, n_indexes=3, start="2015-01-05", end="2018-12-28", seed=5)
    return mf.FactorMarketFeed(str(path)), ReferenceFeed(str(path)), description


def same(actual, expected):
    """Exact equality of arrays, dtype included."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    return actual.dtype == expected.dtype and actual.shape == expected.shape and np.array_equal(actual, expected)


def outcome(call):
    """The result of a call, or (exception type, message) when it raised."""
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - compared between the two implementations
        return type(error), str(error)


def agree(actual, expected):
    if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type):
        return actual == expected
    if isinstance(expected, pd.Index):
        return isinstance(actual, pd.Index) and actual.equals(expected) and actual.dtype == expected.dtype
    if isinstance(expected, pd.Timestamp):
        return actual == expected
    return same(actual, expected)


# ---------------------------------------------------------------- prepared structures

def test_calendar_structures(pair):
    feed, reference, _ = pair
    assert feed._int_trading_dates.tolist() == reference.keys.tolist()
    assert feed._trading_dates.equals(reference.trading_dates)
    keys = np.array(list(feed._left))
    assert keys[0] == 20050101
    assert np.array_equal(np.array(list(feed._left.values())), reference.keys.searchsorted(keys))
    assert np.array_equal(np.array(list(feed._right.values())), reference.keys.searchsorted(keys, side="right"))
    last = pd.Timestamp(str(keys[-1]))
    assert last == reference.trading_dates[-1] + pd.Timedelta(days=180)


def test_suspension_matrix(pair):
    feed, reference, _ = pair
    assert feed._inst_orders == reference.columns
    assert same(feed._suspended_days, reference.matrix)


def test_every_stocks_bars(pair):
    feed, reference, _ = pair
    table = feed._stocks._table
    for order_book_id, bars in reference.stock_bars.items():
        start, end = feed._stocks._index[order_book_id]
        for field in FIELDS:
            assert same(table[field][start:end], bars[field]), (order_book_id, field)
        assert feed._stocks._suspended_days[order_book_id] == reference.suspended[order_book_id]


def test_listing_dates(pair):
    feed, reference, _ = pair
    for order_book_id in reference.instruments:
        assert feed.listed_date(order_book_id) == reference.listed_date(order_book_id)


# ---------------------------------------------------------------- random queries

def _random_date(rng, reference):
    """A trading date, or a day near one (weekends and holidays included)."""
    base = reference.trading_dates[rng.integers(len(reference.trading_dates))]
    shift = int(rng.choice([0, 0, 0, 1, -1, 2, -3, 5]))
    return base + pd.Timedelta(days=shift)


def test_random_market_data(pair):
    feed, reference, description = pair
    rng = np.random.default_rng(1)
    ids = [r["order_book_id"] for r in description.instruments] + ["000000.XSHE"]
    for _ in range(4000):
        order_book_id = ids[rng.integers(len(ids))]
        field = FIELDS[rng.integers(len(FIELDS))] if rng.random() < 0.9 else "close"
        date = _random_date(rng, reference)
        length = int(rng.choice([0, 1, 2, 5, 20, 60, 250, 5000]))
        expected = outcome(lambda: reference.get_market_data(order_book_id, field, date, length))
        actual = outcome(lambda: feed.get_market_data(order_book_id, field, date, length))
        assert agree(actual, expected), (order_book_id, field, date, length, actual, expected)


def test_random_calendar_queries(pair):
    feed, reference, description = pair
    rng = np.random.default_rng(2)
    stocks = list(reference.stock_bars) + [r["order_book_id"] for r in description.instruments if r["type"] == "INDX"]
    for _ in range(3000):
        start, end = _random_date(rng, reference), _random_date(rng, reference)
        n = int(rng.choice([0, 1, 2, 3, 10, 100, 10000]))
        order_book_id = stocks[rng.integers(len(stocks))]
        for name, args in (("get_trading_dates", (start, end)), ("is_suspended", (order_book_id, start, end)),
                           ("get_n_trading_dates_until", (end, n)), ("get_prev_trading_date", (end, n))):
            expected = outcome(lambda: getattr(reference, name)(*args))
            actual = outcome(lambda: getattr(feed, name)(*args))
            assert agree(actual, expected), (name, args, actual, expected)


def same_values(actual, expected):
    """Equal float arrays, NaN where the other has NaN."""
    return isinstance(actual, np.ndarray) and same(np.nan_to_num(actual, nan=-7.5), np.nan_to_num(expected, nan=-7.5))


@pytest.mark.parametrize("stored_days", ["every-day", "gappy"])
def test_random_factor_lookups(pair, monkeypatch, capsys, stored_days):
    """One answer per bar day, found by date, with and without a prefetch (the miss path asks the client)."""
    feed, reference, description = pair
    dates = feed._trading_dates
    if stored_days == "gappy":  # a factor stored on about half the trading days, as fundamentals are
        dates = dates[np.random.default_rng(8).random(len(dates)) < 0.5]
    client = FakeClient(dates, value=lambda order_book_id, key: math.sin(key) + int(order_book_id[:6]))
    monkeypatch.setattr(mf.morlith, "get_factor", client.get_factor, raising=False)
    stocks = list(reference.stock_bars)
    end = dates[dates <= feed._trading_dates[-30]][-1]
    feed.prepare_for("alpha", stocks, end, 400)
    table = feed._local.cache["alpha"]
    rng = np.random.default_rng(3)
    answered = {"prefetched": 0, "asked": 0}
    for _ in range(3000):
        order_book_id = stocks[rng.integers(len(stocks))]
        date = feed._trading_dates[rng.integers(len(feed._trading_dates) - 400, len(feed._trading_dates) - 30)]
        if date > end:
            continue
        length = int(rng.choice([1, 2, 5, 20, 60]))
        expected = outcome(lambda: reference.get_factor(order_book_id, "alpha", date, length, table))
        with_prefetch = outcome(lambda: feed.get_factor(order_book_id, "alpha", date, length))
        hit = not capsys.readouterr().out
        feed.clear_cache()
        without = outcome(lambda: feed.get_factor(order_book_id, "alpha", date, length))
        feed._local.cache["alpha"] = table
        capsys.readouterr()
        for actual in (with_prefetch, without):
            if isinstance(expected, tuple):
                assert actual == expected, (order_book_id, date, length, actual, expected)
            else:
                assert same_values(actual, expected), (order_book_id, date, length, actual, expected)
        answered["prefetched" if hit else "asked"] += 1
    assert answered["prefetched"] > 1500


# ---------------------------------------------------------------- wrong arguments never crash

GARBAGE = [None, "", "2018-01-05", b"x", 1, -1, 0, 2 ** 70, -2 ** 70, 1.5, float("nan"), True, [], {}, (1, 2),
           object(), pd.NaT, np.int64(5), np.float64(2.0), pd.Timestamp("2018-01-05", tz="Asia/Shanghai"),
           pd.Timestamp("1700-01-01"), pd.Timestamp("2262-01-01"), np.array([1, 2]), pd.Series([1.0]),
           "000001.XSHE", "close", "date", "volume", "ex_factor", "nope"]


def test_random_wrong_arguments_raise_only_ordinary_exceptions(pair, monkeypatch, capsys):
    feed, reference, description = pair
    monkeypatch.setattr(mf.morlith, "get_factor", lambda *a, **k: None, raising=False)
    dates = list(reference.trading_dates[::97])
    good_ids = [r["order_book_id"] for r in description.instruments[:5]] + ["000300.XSHG"]
    pool = GARBAGE + dates + good_ids
    targets = [
        (feed.get_trading_dates, 2), (feed.is_suspended, 3), (feed.listed_date, 1),
        (feed.get_n_trading_dates_until, 2), (feed.get_prev_trading_date, 2), (feed.get_market_data, 4),
        (feed.prepare_for, 4), (feed._get_factor, 5), (feed.get_factor, 4), (feed._stocks.get, 4),
        (feed._indexes.get, 4), (mf._int_from_ts, 1), (mf._timestamps_to_int, 1),
        (mf.StockBarConverter.convert, 2), (mf.StockBarConverter.field_type, 2),
    ]
    rng = np.random.default_rng(4)
    raised = 0
    for round_number in range(6000):
        function, arity = targets[rng.integers(len(targets))]
        count = arity if rng.random() < 0.9 else int(rng.integers(0, arity + 2))
        args = [pool[rng.integers(len(pool))] for _ in range(count)]
        if round_number % 50 == 0:
            feed.clear_cache()
        try:
            function(*args)
        except SystemError:
            raise
        except Exception:  # noqa: BLE001 - any ordinary exception is a correct answer to garbage
            raised += 1
        capsys.readouterr()
    assert raised > 3000

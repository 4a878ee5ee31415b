"""Bundle writer and random bundles.

Protects the on-disk contract the market feed reads: what ``write_bundle``
stores (line_map ranges in insertion order, raw int64 prices = round(price *
10000), start_date = key * 1000000 + time part, an int64 calendar, a pickle of
plain dicts that a class-refusing unpickler loads), that bad input raises
``BundleWriteError`` before anything is written (tables encoded column-wise
included: their ranges, lengths and date order are checked), and the invariants of
``random_bundle`` that other test suites build on (ascending dates inside
non-overlapping ranges, suspensions, ex-rights steps, listing spread,
determinism).  Everything is read back with plain ``bcolz.open``.
"""

import datetime
import io
import pickle

import bcolz
import numpy as np
import pandas as pd
import pytest

from vantrel.data.bundle import (
    BundleWriteError,
    random_bundle,
    trading_calendar,
    write_bundle,
)


class _PlainUnpickler(pickle.Unpickler):
    """Refuses every global, as the feed's reader does."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"global {module}.{name} refused")


def _load_instruments(path):
    with open(path / "instruments.pk", "rb") as handle:
        return _PlainUnpickler(io.BytesIO(handle.read())).load()


def _bars(dates, close, volume=None, **overrides):
    n = len(dates)
    close = np.asarray(close, dtype=float)
    frame = {
        "date": np.asarray(dates, dtype=np.int64),
        "open": close, "close": close, "high": close, "low": close,
        "volume": np.asarray(volume if volume is not None else [100] * n),
        "total_turnover": close * 100.0,
    }
    frame.update(overrides)
    return pd.DataFrame(frame)


def _stock(order_book_id, listed="2010-01-04", **extra):
    return {"order_book_id": order_book_id, "listed_date": listed, "type": "CS", **extra}


CALENDAR = [20180102, 20180103, 20180104, 20180105]


@pytest.fixture()
def small_bundle(tmp_path):
    """A hand-made bundle whose rows are labelled cases."""
    stock_bars = {
        # inserted first although it sorts last: line_map must keep insertion order
        "600000.XSHG": _bars([20180102, 20180103, 20180104, 20180105],
                             [12.34567, np.nan, 10.0, 10.01], volume=[100, 0, 300, 400],
                             total_turnover=[1234.5, np.nan, 3000.0, 4004.0]),
        # in the table with no rows: empty range
        "000002.XSHE": _bars([], []),
        # all rows suspended
        "000003.XSHE": _bars([20180103, 20180104], [5.0, 5.0], volume=[0, 0]),
    }
    index_bars = {"000300.XSHG": _bars(CALENDAR, [3000.12, 3010.5, 2999.99, 3001.0],
                                       volume=[10 ** 10, 0, 1, 2])}
    ex_factors = {
        "600000.XSHG": [(20100104, 1.0), (20180104, 2.0, 93000)],
        "000002.XSHE": [],
    }
    instruments = [
        _stock("600000.XSHG"),
        _stock("000002.XSHE", listed="0000-00-00"),
        _stock("000003.XSHE", listed="2999-12-31"),
        # listed, but absent from every table
        _stock("000004.XSHE", symbol="Stock 000004", tags=["a", 1, None], nested={"k": 1.5}),
        {"order_book_id": "000300.XSHG", "listed_date": "2005-04-08", "type": "INDX"},
    ]
    root = write_bundle(tmp_path / "bundle", instruments=instruments, stock_bars=stock_bars,
                        index_bars=index_bars, ex_factors=ex_factors, trading_dates=CALENDAR)
    return root, instruments


def test_line_maps_keep_insertion_order_and_ranges(small_bundle):
    root, _ = small_bundle
    stocks = bcolz.open(str(root / "stocks.bcolz"), "r")
    assert list(stocks.attrs["line_map"].items()) == [
        ("600000.XSHG", [0, 4]), ("000002.XSHE", [4, 4]), ("000003.XSHE", [4, 6])]
    assert len(stocks) == 6
    indexes = bcolz.open(str(root / "indexes.bcolz"), "r")
    assert dict(indexes.attrs["line_map"]) == {"000300.XSHG": [0, 4]}
    ex = bcolz.open(str(root / "ex_cum_factor.bcolz"), "r")
    assert dict(ex.attrs["line_map"]) == {"600000.XSHG": [0, 2], "000002.XSHE": [2, 2]}


def test_prices_stored_as_rounded_ten_thousandths(small_bundle):
    root, _ = small_bundle
    stocks = bcolz.open(str(root / "stocks.bcolz"), "r")
    for name in ("date", "open", "close", "high", "low", "volume"):
        assert stocks[name].dtype == np.int64, name
    assert stocks["total_turnover"].dtype == np.float64
    # 12.34567 -> 123456.7 -> 123457; a suspended row's NaN price -> 0
    np.testing.assert_array_equal(stocks["close"][:4], [123457, 0, 100000, 100100])
    np.testing.assert_array_equal(stocks["volume"][:], [100, 0, 300, 400, 0, 0])
    np.testing.assert_array_equal(stocks["date"][:4], [20180102, 20180103, 20180104, 20180105])
    np.testing.assert_array_equal(stocks["total_turnover"][:4], [1234.5, 0.0, 3000.0, 4004.0])
    indexes = bcolz.open(str(root / "indexes.bcolz"), "r")
    np.testing.assert_array_equal(indexes["close"][:], [30001200, 30105000, 29999900, 30010000])
    np.testing.assert_array_equal(indexes["volume"][:], [10 ** 10, 0, 1, 2])


def test_ex_factor_start_dates_carry_the_time_part(small_bundle):
    root, _ = small_bundle
    ex = bcolz.open(str(root / "ex_cum_factor.bcolz"), "r")
    assert ex["start_date"].dtype == np.int64
    np.testing.assert_array_equal(ex["start_date"][:], [20100104000000, 20180104093000])
    np.testing.assert_array_equal(ex["ex_cum_factor"][:], [1.0, 2.0])
    np.testing.assert_array_equal(ex["start_date"][:] // 1000000, [20100104, 20180104])


def test_calendar_is_an_int64_carray(small_bundle):
    root, _ = small_bundle
    calendar = bcolz.open(str(root / "trading_dates.bcolz"), "r")
    assert isinstance(calendar, bcolz.carray)
    assert calendar.dtype == np.int64
    assert list(calendar) == CALENDAR
    assert pd.Timestamp(str(calendar[0])) == pd.Timestamp("2018-01-02")


def test_instruments_load_without_any_global(small_bundle):
    root, instruments = small_bundle
    loaded = _load_instruments(root)
    assert loaded == instruments
    assert all(type(record) is dict for record in loaded)


def test_numpy_scalars_in_records_become_builtins(tmp_path):
    # np.float64 and np.str_ subclass float and str but pickle as numpy classes
    record = _stock(np.str_("000001.XSHE"), round_lot=np.int64(100), weight=np.float32(0.5),
                    price=np.float64(1.25), flag=np.bool_(True), exchange=np.str_("XSHE"),
                    history=[np.float64(2.5), (np.int32(3),)])
    root = write_bundle(tmp_path, instruments=[record], stock_bars={}, index_bars={},
                        ex_factors={}, trading_dates=CALENDAR)
    loaded = _load_instruments(root)[0]
    assert loaded == {"order_book_id": "000001.XSHE", "listed_date": "2010-01-04", "type": "CS",
                      "round_lot": 100, "weight": 0.5, "price": 1.25, "flag": True,
                      "exchange": "XSHE", "history": [2.5, (3,)]}
    assert [type(loaded[k]) for k in ("order_book_id", "round_lot", "price", "flag", "exchange")] == \
        [str, int, float, bool, str]
    assert type(loaded["history"][0]) is float and type(loaded["history"][1][0]) is int


def test_empty_tables_are_written(tmp_path):
    root = write_bundle(tmp_path, instruments=[], stock_bars={}, index_bars={},
                        ex_factors={}, trading_dates=[])
    for name in ("stocks.bcolz", "indexes.bcolz", "ex_cum_factor.bcolz"):
        table = bcolz.open(str(root / name), "r")
        assert len(table) == 0 and dict(table.attrs["line_map"]) == {}
    assert len(bcolz.open(str(root / "trading_dates.bcolz"), "r")) == 0
    assert _load_instruments(root) == []


def test_dict_of_columns_and_duplicate_records_are_accepted(tmp_path):
    columns = {"date": [20180102], "open": [1.0], "close": [1.0], "high": [1.0], "low": [1.0],
               "volume": [5.0], "total_turnover": [5.0]}
    records = [_stock("000001.XSHE", listed="2001-01-01"), _stock("000001.XSHE", listed="2002-02-02")]
    root = write_bundle(tmp_path, instruments=records, stock_bars={"000001.XSHE": columns},
                        index_bars=None, ex_factors=None, trading_dates=np.array(CALENDAR))
    assert [r["listed_date"] for r in _load_instruments(root)] == ["2001-01-01", "2002-02-02"]
    assert bcolz.open(str(root / "stocks.bcolz"), "r")["volume"][:].tolist() == [5]


def test_strict_off_writes_incomplete_records(tmp_path):
    root = write_bundle(tmp_path, instruments=[{"order_book_id": "X"}], stock_bars={},
                        index_bars={}, ex_factors={}, trading_dates=CALENDAR, strict=False)
    assert _load_instruments(root) == [{"order_book_id": "X"}]


_GOOD = {
    "instruments": [_stock("000001.XSHE")],
    "stock_bars": {"000001.XSHE": _bars([20180102, 20180103], [1.0, 2.0])},
    "index_bars": {},
    "ex_factors": {"000001.XSHE": [(20180102, 1.0)]},
    "trading_dates": CALENDAR,
}


def _with(**changes):
    arguments = dict(_GOOD)
    arguments.update(changes)
    return arguments


BAD_INPUTS = [
    ("descending-dates", _with(stock_bars={"A": _bars([20180103, 20180102], [1, 1])}), "strictly ascending"),
    ("repeated-date", _with(stock_bars={"A": _bars([20180102, 20180102], [1, 1])}), "strictly ascending"),
    ("impossible-date", _with(stock_bars={"A": _bars([20180102, 20180230], [1, 1])}), "20180230"),
    ("timestamp-dates", _with(stock_bars={"A": _bars([0], [1], date=pd.to_datetime(["2018-01-02"]))}), "integers"),
    ("nan-price-on-traded-day", _with(stock_bars={"A": _bars([20180102], [np.nan])}), "NaN"),
    ("negative-volume", _with(stock_bars={"A": _bars([20180102], [1], volume=[-1])}), "volume"),
    ("fractional-volume", _with(stock_bars={"A": _bars([20180102], [1], volume=[1.5])}), "volume"),
    ("missing-column", _with(stock_bars={"A": _bars([20180102], [1]).drop(columns="low")}), "missing"),
    ("unknown-column", _with(stock_bars={"A": _bars([20180102], [1]).assign(colse=1.0)}), "unknown"),
    ("ragged-columns", _with(stock_bars={"A": {"date": [20180102], "open": [1.0, 2.0], "close": [1.0],
                                               "high": [1.0], "low": [1.0], "volume": [1],
                                               "total_turnover": [1.0]}}), "equal length"),
    ("non-str-id", _with(index_bars={300: _bars([20180102], [1])}), "must be str"),
    ("ex-factor-descending", _with(ex_factors={"A": [(20180103, 1.0), (20180102, 1.1)]}), "strictly ascending"),
    ("ex-factor-zero", _with(ex_factors={"A": [(20180102, 0.0)]}), "positive"),
    ("ex-factor-time-part", _with(ex_factors={"A": [(20180102, 1.0, 1000000)]}), "time parts"),
    ("ex-factor-not-pair", _with(ex_factors={"A": [20180102]}), "each event"),
    ("ex-factor-not-list", _with(ex_factors={"A": 1.5}), "list of events"),
    ("ex-factor-fractional-time", _with(ex_factors={"A": [(20180102, 1.0, 0.5)]}), "time parts"),
    ("negative-price", _with(stock_bars={"A": _bars([20180102], [-1.0])}), "negative"),
    ("calendar-descending", _with(trading_dates=[20180103, 20180102]), "strictly ascending"),
    ("record-with-timestamp", _with(instruments=[_stock("A", when=pd.Timestamp("2018-01-02"))]), "Timestamp"),
    ("record-bad-listed-date", _with(instruments=[_stock("A", listed="2018/01/02")]), "listed_date"),
    ("record-unknown-type", _with(instruments=[{**_stock("A"), "type": "ETF"}]), "type"),
    ("record-without-id", _with(instruments=[{"listed_date": "2018-01-02", "type": "CS"}]), "order_book_id"),
]


@pytest.mark.parametrize("arguments, message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_bad_input_raises_before_writing(tmp_path, arguments, message):
    target = tmp_path / "bundle"
    with pytest.raises(BundleWriteError, match=message):
        write_bundle(target, **arguments)
    assert not target.exists()


# --------------------------------------------------------------------------
# calendar
# --------------------------------------------------------------------------

def test_calendar_is_weekdays_minus_holidays():
    keys = trading_calendar("2015-01-01", "2019-12-31", seed=3)
    days = pd.to_datetime(keys.astype(str))
    assert (np.diff(keys) > 0).all()
    assert (days.day_of_week < 5).all()
    weekdays = pd.bdate_range("2015-01-01", "2019-12-31")
    per_year = (len(weekdays) - len(days)) / 5
    assert 8 <= per_year <= 20
    for year in range(2015, 2020):
        assert int(f"{year}0101") not in keys
        # the festival week removes a run of trading days in Jan/Feb: some gap of >= 5 days
        in_winter = days[(days.year == year) & (days.month <= 2)]
        assert (np.diff(in_winter.values).astype("timedelta64[D]").astype(int) >= 5).any()


def test_calendar_agrees_across_spans_and_seeds_change_it():
    long_span = trading_calendar("2015-01-01", "2019-12-31", seed=3)
    short_span = trading_calendar(pd.Timestamp("2017-03-01"), datetime.date(2017, 12, 31), seed=3)
    np.testing.assert_array_equal(short_span, long_span[(long_span >= 20170301) & (long_span <= 20171231)])
    assert not np.array_equal(long_span, trading_calendar("2015-01-01", "2019-12-31", seed=4))
    assert trading_calendar(20180105, 20180104).size == 0


# --------------------------------------------------------------------------
# random bundles
# --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def random_case(tmp_path_factory):
    root = tmp_path_factory.mktemp("random") / "bundle"
    description = random_bundle(root, n_stocks=80, n_indexes=3, start="2016-01-04",
                                end="2018-12-28", seed=11, n_industries=8)
    return root, description


def test_random_bundle_tables_match_description(random_case):
    root, description = random_case
    stocks = bcolz.open(str(root / "stocks.bcolz"), "r")
    line_map = stocks.attrs["line_map"]
    assert list(line_map) == list(description.stock_bars)
    # the generator writes its stock table directly; it must equal what
    # write_bundle makes of the described frames
    expected = root.parent / "rewritten"
    write_bundle(expected, instruments=description.instruments, stock_bars=description.stock_bars,
                 index_bars=description.index_bars, ex_factors=description.ex_factors,
                 trading_dates=description.trading_dates)
    rewritten = bcolz.open(str(expected / "stocks.bcolz"), "r")
    assert rewritten.attrs["line_map"] == line_map
    for name in ("date", "open", "close", "high", "low", "volume", "total_turnover"):
        assert stocks[name].dtype == rewritten[name].dtype
        np.testing.assert_array_equal(stocks[name][:], rewritten[name][:], err_msg=name)
    close = stocks["close"][:]
    for order_book_id, (begin, end) in line_map.items():
        bars = description.stock_bars[order_book_id]
        np.testing.assert_array_equal(close[begin:end], np.rint(bars["close"].to_numpy() * 10000))
    np.testing.assert_array_equal(list(bcolz.open(str(root / "trading_dates.bcolz"), "r")),
                                  description.trading_dates)
    assert _load_instruments(root) == description.instruments


def test_random_bundle_ranges_and_dates(random_case):
    root, description = random_case
    calendar = set(description.trading_dates.tolist())
    for name in ("stocks.bcolz", "indexes.bcolz"):
        table = bcolz.open(str(root / name), "r")
        ranges = sorted(tuple(pair) for pair in table.attrs["line_map"].values())
        # contiguous, non-overlapping, covering the whole table
        assert ranges[0][0] == 0 and ranges[-1][1] == len(table)
        assert all(a[1] == b[0] and a[0] < a[1] for a, b in zip(ranges, ranges[1:]))
        dates = table["date"][:]
        for begin, end in ranges:
            assert (np.diff(dates[begin:end]) > 0).all()
            assert set(dates[begin:end].tolist()) <= calendar
    indexes = bcolz.open(str(root / "indexes.bcolz"), "r")
    assert list(indexes.attrs["line_map"]) == ["000300.XSHG", "000905.XSHG", "000016.XSHG"]
    assert all(end - begin == len(calendar) for begin, end in indexes.attrs["line_map"].values())


def test_random_bundle_listings_are_spread(random_case):
    _, description = random_case
    stocks = [r for r in description.instruments if r["type"] == "CS"]
    first_day = int(description.trading_dates[0])
    unknown = [r for r in stocks if r["listed_date"] == "0000-00-00"]
    assert 1 <= len(unknown) <= 2
    before, inside = 0, 0
    for record in stocks:
        first_bar = int(description.stock_bars[record["order_book_id"]]["date"].iloc[0])
        if record["listed_date"] == "0000-00-00":
            assert first_bar == first_day
            continue
        listed = int(record["listed_date"].replace("-", ""))
        if listed < first_day:
            before += 1
            assert first_bar == first_day
        else:
            inside += 1
            assert first_bar == listed
    assert before >= 20 and inside >= 10
    assert any(r["de_listed_date"] != "0000-00-00" for r in stocks)
    assert len(stocks) == 80 and len({r["order_book_id"] for r in stocks}) == 80
    assert all(r["order_book_id"][-5:] in (".XSHE", ".XSHG") and len(r["order_book_id"]) == 11
               for r in stocks)


def test_random_bundle_suspensions_freeze_prices(random_case):
    _, description = random_case
    suspended_stocks = 0
    for bars in description.stock_bars.values():
        zero = bars["volume"].to_numpy() == 0
        if not zero.any():
            continue
        suspended_stocks += 1
        assert not zero[0]
        close = bars["close"].to_numpy()
        assert (close[1:][zero[1:]] == close[:-1][zero[1:]]).all()
        assert (bars["total_turnover"].to_numpy()[zero] == 0).all()
    assert 10 <= suspended_stocks < len(description.stock_bars)
    longest = max(_longest_run(bars["volume"].to_numpy() == 0) for bars in description.stock_bars.values())
    assert longest >= 60


def _longest_run(flags):
    best = run = 0
    for flag in flags:
        run = run + 1 if flag else 0
        best = max(best, run)
    return best


def test_random_bundle_ex_factors_step_up(random_case):
    _, description = random_case
    stock_ids = list(description.stock_bars)
    assert len(set(stock_ids) - set(description.ex_factors)) == 1
    late = 0
    bonus_events = 0
    for order_book_id, events in description.ex_factors.items():
        keys = [key for key, _ in events]
        factors = np.array([factor for _, factor in events])
        assert keys == sorted(set(keys))
        assert (np.diff(factors) > 0).all() and (factors >= 1.0).all()
        bars = description.stock_bars[order_book_id]
        if keys[0] > int(bars["date"].iloc[0]):
            late += 1
            continue
        assert factors[0] == 1.0
        # a bonus issue halves-ish the unadjusted close, the adjusted close stays continuous
        dates, close, volume = (bars[c].to_numpy() for c in ("date", "close", "volume"))
        for (key, factor), previous in zip(events[1:], factors[:-1]):
            step = factor / previous
            row = int(np.searchsorted(dates, key))
            if step < 1.15 or row == 0 or row >= len(dates) or dates[row] != key:
                continue
            if volume[row] == 0 or volume[row - 1] == 0:
                continue
            bonus_events += 1
            raw_ratio = close[row] / close[row - 1]
            assert raw_ratio < 0.95
            assert 0.85 < raw_ratio * step < 1.15
    assert late == 2
    assert bonus_events >= 3


def test_random_bundle_prices_are_plausible(random_case):
    _, description = random_case
    closes = np.concatenate([bars["close"].to_numpy() for bars in description.stock_bars.values()])
    assert 0.5 < closes.min() and closes.max() < 1000
    assert 5 <= np.median(closes) <= 100
    for bars in description.stock_bars.values():
        o, c, h, l = (bars[n].to_numpy() for n in ("open", "close", "high", "low"))
        assert (h >= np.maximum(o, c)).all() and (l <= np.minimum(o, c)).all()
        assert (np.round(c, 2) == c).all()


def test_random_bundle_industries_and_st_periods(random_case):
    _, description = random_case
    assert set(description.industries) == set(description.stock_bars)
    assert len(set(description.industries.values())) == 8
    assert description.st_periods
    calendar = set(description.trading_dates.tolist())
    for order_book_id, periods in description.st_periods.items():
        dates = description.stock_bars[order_book_id]["date"]
        for start, end in periods:
            assert start <= end and start in calendar and end in calendar
            assert dates.iloc[0] <= start and end <= dates.iloc[-1]


def test_random_bundle_is_deterministic(tmp_path, random_case):
    _, description = random_case
    again = random_bundle(tmp_path / "again", n_stocks=80, n_indexes=3, start="2016-01-04",
                          end="2018-12-28", seed=11, n_industries=8)
    assert again.instruments == description.instruments
    assert again.ex_factors == description.ex_factors
    assert again.st_periods == description.st_periods
    for order_book_id, bars in description.stock_bars.items():
        pd.testing.assert_frame_equal(again.stock_bars[order_book_id], bars)
    other = random_bundle(tmp_path / "other", n_stocks=80, n_indexes=3, start="2016-01-04",
                          end="2018-12-28", seed=12, n_industries=8)
    assert other.instruments != description.instruments


@pytest.mark.parametrize("arguments, message", [
    ({"n_stocks": 0}, "n_stocks"),
    ({"seed": -1}, "seed"),
    ({"start": "2018-01-01", "end": "2018-01-20"}, "at least 30"),
], ids=["no-stocks", "negative-seed", "short-span"])
def test_random_bundle_rejects_bad_arguments(tmp_path, arguments, message):
    with pytest.raises(ValueError, match=message):
        random_bundle(tmp_path / "b", **arguments)


# --------------------------------------------------------------------------
# tables encoded column-wise
# --------------------------------------------------------------------------

def _encoded_tables():
    """Two stocks of three and two bars, one index of three, one ex-rights row each."""
    dates = np.array([20200102, 20200103, 20200106, 20200102, 20200103], dtype=np.int64)
    prices = np.full(5, 100000, dtype=np.int64)
    stocks = {"date": dates, "open": prices, "close": prices, "high": prices, "low": prices,
              "volume": np.full(5, 10, dtype=np.int64), "total_turnover": np.ones(5)}
    indexes = {name: column[:3] for name, column in stocks.items()}
    ex = {"start_date": np.array([20200102, 20200102], dtype=np.int64) * 1000000, "ex_cum_factor": np.ones(2)}
    return {"stocks": (stocks, {"A": [0, 3], "B": [3, 5]}), "indexes": (indexes, {"I": [0, 3]}),
            "ex_factors": (ex, {"A": [0, 1], "B": [1, 2]})}


def _spoil(part, change):
    def apply(tables):
        columns, line_map = tables[part]
        tables[part] = change(dict(columns), dict(line_map))
        return tables
    return apply


ENCODED_DAMAGE = [
    ("overlapping-ranges", _spoil("stocks", lambda c, m: (c, {**m, "B": [2, 5]})), "rows of 'A' and 'B' overlap"),
    ("range-past-the-end", _spoil("stocks", lambda c, m: (c, {**m, "B": [3, 6]})), r"lie outside the table of 5"),
    ("descending-dates", _spoil("stocks", lambda c, m: ({**c, "date": c["date"][[0, 2, 1, 3, 4]]}, m)),
     r"stocks\['A'\]: dates must be strictly ascending, but 20200106 is followed by 20200103"),
    ("short-column", _spoil("indexes", lambda c, m: ({**c, "close": c["close"][:2]}, m)),
     "indexes: columns of unequal length"),
    ("missing-column", _spoil("ex_factors", lambda c, m: ({"start_date": c["start_date"]}, m)),
     r"ex_cum_factor: missing columns \['ex_cum_factor'\]"),
]


@pytest.mark.parametrize("spoil, message", [case[1:] for case in ENCODED_DAMAGE],
                         ids=[case[0] for case in ENCODED_DAMAGE])
def test_encoded_tables_are_checked_before_writing(tmp_path, spoil, message):
    from vantrel.data.bundle import write_bundle_tables

    instruments = [{"order_book_id": code, "listed_date": "2019-01-02", "type": kind}
                   for code, kind in (("A", "CS"), ("B", "CS"), ("I", "INDX"))]
    calendar = np.array([20200102, 20200103, 20200106], dtype=np.int64)
    root = write_bundle_tables(tmp_path / "good", instruments=instruments, trading_dates=calendar,
                               **_encoded_tables())
    assert bcolz.open(str(root / "stocks.bcolz"), "r").attrs["line_map"] == {"A": [0, 3], "B": [3, 5]}
    with pytest.raises(BundleWriteError, match=message):
        write_bundle_tables(tmp_path / "bad", instruments=instruments, trading_dates=calendar,
                            **spoil(_encoded_tables()))
    assert not (tmp_path / "bad").exists()


def test_feed_reads_every_field_as_the_field_table_stores_it(tmp_path):
    """The feed's bar record holds the table's fields, in order, and undoes each stored scale."""
    from feed_cases import STOCK_BARS, write_labelled_bundle

    from vantrel.data.bundle_reader import open_feed
    from vantrel.data.fields import BAR_FIELDS

    feed = open_feed(write_labelled_bundle(tmp_path / "bundle"))
    assert feed._stocks._table.dtype.names == tuple(f.name for f in BAR_FIELDS)
    assert feed._indexes._table.dtype.names == tuple(f.name for f in BAR_FIELDS)
    bars = STOCK_BARS["000001.XSHE"]
    last = pd.Timestamp(str(bars["date"].iloc[-1]))
    for spec in BAR_FIELDS:
        if not spec.stored:
            continue
        got = feed.get_factor("000001.XSHE", spec.name, last, len(bars))
        np.testing.assert_allclose(got, bars[spec.name].to_numpy(dtype=float), rtol=0, atol=0.5 / spec.scale,
                                   err_msg=spec.name)

"""BundleDataSource: the eight answers the factor analysis relies on.

Protects the contract between the data bundle / factor store / meta files and
the analysis: calendar slices and the previous trading date for any date
type, daily price changes from forward-adjusted closes (suspensions, ex-rights
days, listing and delisting), ST periods, the new-stock rule, industry
labels, market cap and style exposures; that the instrument pickle is read
under the feed's plain-data policy and no other; that the data source and
the feed give the same answers on one bundle, read once per process.

The bundle is written by hand with bcolz so each stock is one labelled case;
the factor store is a stand-in ``morlith`` module that records its calls.
"""

import collections
import datetime
import json
import os
import pickle
import sys
import types

import bcolz
import numpy as np
import pandas as pd
import pytest

from vantrel.data.datasource import BundleDataSource, read_instruments, read_trading_dates, to_timestamp
from vantrel.exception import VantrelDataUnavailable, VantrelUserException

CALENDAR = [20200102, 20200103, 20200106, 20200107, 20200108, 20200109, 20200110]
T = [pd.Timestamp(str(key)) for key in CALENDAR]
NAN = np.nan

A_CLOSES = [10.0, 11.0, 12.1, 13.31, 12.1, 11.0, 10.0]

# One labelled case per stock: (listed_date, {date key: (close, volume)}, ex rows).
STOCKS = {
    # trades every day, up 10% a day then down; listed long before the calendar
    "A": ("2015-03-02", dict(zip(CALENDAR, [(c, 100) for c in A_CLOSES])), []),
    # suspended (volume 0) on 01-06: no change that day, resumption carries the move
    "B": ("2018-01-02", {20200102: (20.0, 5), 20200103: (22.0, 5), 20200106: (0.0, 0),
                         20200107: (24.2, 5), 20200108: (24.2, 5), 20200109: (24.2, 5),
                         20200110: (24.2, 5)}, []),
    # ex-rights on 01-07 halves the price, factor 1 -> 2: adjusted price flat
    "C": ("2018-01-02", {k: (10.0 if k < 20200107 else 5.0, 7) for k in CALENDAR},
          [(20150101000000, 1.0), (20200107093000, 2.0)]),
    # listed inside the calendar: no bar (NaN) before its first day, NaN on it
    "D": ("2020-01-06", {20200106: (8.0, 1), 20200107: (8.8, 1), 20200108: (8.8, 1),
                         20200109: (8.8, 1), 20200110: (8.8, 1)}, []),
    # last bar on 01-06: delisted, later days carry the last price (no change)
    "E": ("2018-01-02", {20200102: (5.0, 3), 20200103: (5.5, 3), 20200106: (5.5, 3)}, []),
    # no usable listing date
    "F": ("0000-00-00", {k: (1.0, 1) for k in CALENDAR}, []),
    # a bar dated Saturday 01-04, off the calendar: 01-06 carries the move since 01-03
    "H": ("2018-01-02", {20200102: (10.0, 2), 20200103: (10.0, 2), 20200104: (11.0, 2),
                         20200106: (12.0, 2)}, []),
}

EXPECTED_CHANGE = {
    "A": [NAN] + [after / before - 1 for before, after in zip(A_CLOSES, A_CLOSES[1:])],
    "B": [NAN, 0.1, 0.0, 0.1, 0.0, 0.0, 0.0],
    "C": [NAN, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
    "D": [NAN, NAN, NAN, 0.1, 0.0, 0.0, 0.0],
    "E": [NAN, 0.1, 0.0, 0.0, 0.0, 0.0, 0.0],
    "H": [NAN, 0.0, 0.2, 0.0, 0.0, 0.0, 0.0],
}


def _write_table(path, columns, line_map):
    names = list(columns)
    table = bcolz.ctable(columns=[np.asarray(columns[n]) for n in names], names=names,
                         rootdir=str(path), mode="w")
    table.attrs["line_map"] = line_map
    table.flush()


def write_bundle(root, stocks=STOCKS, calendar=CALENDAR, instruments=None):
    """Write a minimal bundle of ``stocks``; returns its path."""
    root.mkdir(parents=True, exist_ok=True)
    bars = {"date": [], "open": [], "close": [], "high": [], "low": [], "volume": [],
            "total_turnover": []}
    ex = {"start_date": [], "ex_cum_factor": []}
    line_map, ex_map = {}, {}
    # Write the stocks in reverse order so that row order differs from code order.
    for code, (_, days, ex_rows) in reversed(list(stocks.items())):
        start = len(bars["date"])
        for key in sorted(days):
            close, volume = days[key]
            price = int(round(close * 10000))
            bars["date"].append(key)
            for field in ("open", "close", "high", "low"):
                bars[field].append(price)
            bars["volume"].append(volume)
            bars["total_turnover"].append(float(volume * close))
        line_map[code] = [start, len(bars["date"])]
        if ex_rows:
            ex_start = len(ex["start_date"])
            for start_date, value in ex_rows:
                ex["start_date"].append(start_date)
                ex["ex_cum_factor"].append(value)
            ex_map[code] = (ex_start, len(ex["start_date"]))
    bars = {k: np.array(v, dtype=np.float64 if k == "total_turnover" else np.int64)
            for k, v in bars.items()}
    _write_table(root / "stocks.bcolz", bars, line_map)
    _write_table(root / "indexes.bcolz", {k: v[:0] for k, v in bars.items()}, {})
    _write_table(root / "ex_cum_factor.bcolz",
                 {"start_date": np.array(ex["start_date"], dtype=np.int64),
                  "ex_cum_factor": np.array(ex["ex_cum_factor"], dtype=np.float64)}, ex_map)
    bcolz.carray(np.array(calendar, dtype=np.uint32), rootdir=str(root / "trading_dates.bcolz"),
                 mode="w").flush()
    if instruments is None:
        instruments = [{"order_book_id": code, "listed_date": listed, "type": "CS"}
                       for code, (listed, _, _) in stocks.items()]
        instruments.append({"order_book_id": "IDX", "listed_date": "2005-01-04", "type": "INDX"})
    with open(root / "instruments.pk", "wb") as stream:
        pickle.dump(instruments, stream, protocol=2)
    return root


class FakeStore(types.ModuleType):
    """Stand-in for ``morlith``: serves fixed tables and records each call."""

    def __init__(self, tables):
        super().__init__("morlith")
        self.tables = tables
        self.calls = []
        self.initialised = []

    def init(self, path):
        self.initialised.append(path)

    def get_factor(self, ids, factor, start_date=None, end_date=None):
        self.calls.append((factor, start_date, end_date))
        table = self.tables.get(factor)
        return None if table is None else table.reindex(columns=ids)

    def factor_arrays(self, factor, path=None):
        self.calls.append((factor,))
        table = self.tables.get(factor)
        if table is None:
            return None
        values = table.to_numpy(dtype=np.float64)
        values.setflags(write=False)
        return pd.DatetimeIndex(table.index), list(table.columns), values


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return write_bundle(tmp_path_factory.mktemp("ds") / "bundle")


@pytest.fixture(scope="module")
def meta(tmp_path_factory):
    root = tmp_path_factory.mktemp("meta")
    (root / "industry.json").write_text(json.dumps({"A": "bank", "B": "energy", "C": "bank"}))
    # A: ST from 01-03 through 01-06; B: ST from 01-08 on, not ended.
    (root / "st.json").write_text(json.dumps({"A": [[20200103, 20200106]], "B": [[20200108, None]]}))
    return root


@pytest.fixture
def store(monkeypatch):
    index = pd.DatetimeIndex(T)
    cap = pd.DataFrame({"A": np.arange(1, 8) * 100.0, "B": 50.0, "C": NAN, "D": 5.0, "E": 1.0},
                       index=index)
    cap.loc[T[4], "A"] = NAN  # A has no value on 01-08 only
    pe = pd.DataFrame({"A": 10.0, "B": 0.0, "C": -4.0, "D": 20.0, "E": 2.0}, index=index)
    fake = FakeStore({"market_cap": cap, "pe_ratio": pe})
    monkeypatch.setitem(sys.modules, "morlith", fake)
    return fake


@pytest.fixture
def source(bundle, meta, store):
    return BundleDataSource(bundle, "/store", meta_dir=meta, new_stock_days=3)


DATE_FORMS = [
    pytest.param(pd.Timestamp("2020-01-06"), id="timestamp"),
    pytest.param(pd.Timestamp("2020-01-06 15:30"), id="timestamp-with-time"),
    pytest.param(datetime.date(2020, 1, 6), id="date"),
    pytest.param(datetime.datetime(2020, 1, 6, 9, 30), id="datetime"),
    pytest.param("2020-01-06", id="iso-string"),
    pytest.param("20200106", id="key-string"),
    pytest.param(np.datetime64("2020-01-06"), id="datetime64"),
    pytest.param(20200106, id="int-key"),
]


@pytest.mark.parametrize("day", DATE_FORMS)
def test_every_date_form_means_the_same_day(source, day):
    assert to_timestamp(day) == pd.Timestamp("2020-01-06")
    assert list(source.get_trading_dates(day, day)) == [T[2]]
    assert source.get_previous_trading_date(day) == T[1]
    assert source.is_new_stock("D", day)  # listed that very day


@pytest.mark.parametrize(
    "value", [pytest.param(1578268800000000000, id="nanosecond-int"), pytest.param("soon", id="word"),
              pytest.param(None, id="none"), pytest.param(True, id="bool"), pytest.param(3.5, id="float")]
)
def test_non_dates_are_refused_clearly(value):
    with pytest.raises(VantrelUserException, match="date"):
        to_timestamp(value)


@pytest.mark.parametrize(
    "start, end, expected",
    [
        pytest.param("2020-01-02", "2020-01-10", T, id="whole-calendar"),
        pytest.param("2020-01-04", "2020-01-05", [], id="weekend-only"),
        pytest.param("2020-01-04", "2020-01-07", T[2:4], id="starts-on-saturday"),
        pytest.param("2020-01-03", "2020-01-05", T[1:2], id="ends-on-sunday"),
        pytest.param("2019-06-01", "2020-01-03", T[:2], id="starts-before-calendar"),
        pytest.param("2020-01-09", "2021-01-01", T[5:], id="ends-after-calendar"),
        pytest.param("2020-01-08", "2020-01-06", [], id="reversed"),
    ],
)
def test_trading_dates_include_both_ends(source, start, end, expected):
    dates = source.get_trading_dates(start, end)
    assert list(dates) == list(expected)
    assert all(isinstance(d, pd.Timestamp) for d in dates)


@pytest.mark.parametrize(
    "day, expected",
    [
        pytest.param("2020-01-07", T[2], id="trading-day"),
        pytest.param("2020-01-05", T[1], id="sunday"),
        pytest.param("2020-01-11", T[6], id="day-after-calendar"),
        pytest.param(datetime.date.today(), T[6], id="today-past-calendar"),
    ],
)
def test_previous_trading_date(source, day, expected):
    assert source.get_previous_trading_date(day) == expected


def test_no_trading_date_before_the_calendar(source):
    with pytest.raises(VantrelDataUnavailable, match="no trading date before 2020-01-02"):
        source.get_previous_trading_date("2020-01-02")


def test_price_changes_follow_adjusted_closes(source):
    codes = list(EXPECTED_CHANGE)
    changes = source.get_price_change_rate(codes, "2020-01-02", "2020-01-10")
    expected = pd.DataFrame(EXPECTED_CHANGE, index=pd.DatetimeIndex(T))
    pd.testing.assert_frame_equal(changes, expected, check_freq=False, check_names=False,
                                  check_index_type=False, check_column_type=False, atol=1e-12)


@pytest.mark.parametrize("start, end", [
    pytest.param(T[3], T[4], id="after-a-suspension-and-a-listing"),
    pytest.param(T[2], T[2], id="one-day-after-an-off-calendar-bar"),
    pytest.param(T[5], "2020-03-01", id="after-the-last-bars"),
    pytest.param("2019-12-01", T[0], id="first-day-only"),
    pytest.param("2020-02-03", "2020-03-01", id="past-the-calendar"),
    pytest.param("2019-11-01", "2019-12-01", id="before-the-calendar"),
    pytest.param(T[4], T[3], id="end-before-start"),
])
def test_a_window_of_price_changes_is_a_slice_of_the_whole(source, start, end):
    codes = list(EXPECTED_CHANGE)
    whole = source.get_price_change_rate(codes, T[0], T[-1])
    window = source.get_price_change_rate(codes, start, end)
    pd.testing.assert_frame_equal(window, whole.loc[to_timestamp(start):to_timestamp(end)])


def test_price_change_window_order_and_unknown_codes(source):
    changes = source.get_price_change_rate(["E", "ZZZ", "A", "IDX", "D", "E"], "2020-01-04", "2020-01-07")
    assert list(changes.index) == T[2:4]
    assert list(changes.columns) == ["E", "ZZZ", "A", "IDX", "D", "E"]
    assert changes[["ZZZ", "IDX"]].isna().all().all()  # unknown, and not a stock
    np.testing.assert_allclose(changes["A"], [0.1, 0.1])
    np.testing.assert_allclose(changes.iloc[:, 0], [0.0, 0.0])
    np.testing.assert_array_equal(changes.iloc[:, 0], changes.iloc[:, -1])
    np.testing.assert_allclose(changes["D"], [NAN, 0.1])
    # the caller may change its copy without touching later answers
    changes.loc[T[2], "A"] = 99.0
    assert source.get_price_change_rate(["A"], T[2], T[2]).iloc[0, 0] == pytest.approx(0.1)


# Adjusted closes (close x ex-rights factor) as of each calendar date; before
# the first bar, the first bar's close; NaN for a code without bars.
EXPECTED_CLOSE = {
    "A": A_CLOSES,
    "B": [20.0, 22.0, 22.0, 24.2, 24.2, 24.2, 24.2],
    "C": [10.0] * 7,  # 10 x 1 before the ex-rights day, 5 x 2 from it
    "D": [8.0, 8.0, 8.0, 8.8, 8.8, 8.8, 8.8],
    "E": [5.0, 5.5, 5.5, 5.5, 5.5, 5.5, 5.5],
    "H": [10.0, 10.0, 12.0, 12.0, 12.0, 12.0, 12.0],
    "ZZZ": [NAN] * 7,
}


def test_adjusted_closes_as_of_any_dates(source):
    codes = list(EXPECTED_CLOSE)
    expected = np.array(list(EXPECTED_CLOSE.values())).T
    np.testing.assert_array_equal(source.adjusted_closes(codes, T), expected)
    # unordered dates, a weekend (the Friday before) and dates outside the calendar
    asked = [T[4], "2020-01-04", "2019-12-01", "2020-03-02", T[0]]
    np.testing.assert_array_equal(source.adjusted_closes(codes, asked), expected[[4, 1, 0, 6, 0]])


def test_close_ratios_of_the_bundle_give_exact_zeros(source):
    from vantrel.analysis.analysis import load_returns

    codes = list(EXPECTED_CLOSE)
    returns = load_returns(source, codes, T[1], T[6], 3)
    # Blocks T1-T3 and T4-T6, from the closes of T0 and T3.
    expected = pd.DataFrame({"A": [13.31 / 10 - 1, 10 / 13.31 - 1], "B": [24.2 / 20 - 1, 0.0], "C": [0.0, 0.0],
                             "D": [8.8 / 8 - 1, 0.0], "E": [5.5 / 5 - 1, 0.0], "H": [12 / 10 - 1, 0.0], "ZZZ": [0.0, 0.0]},
                            index=[T[1], T[4]])
    pd.testing.assert_frame_equal(returns, expected, check_exact=True, check_index_type=False,
                                  check_column_type=False)
    whole = load_returns(source, codes, T[1], T[6], 6)
    assert (whole[["A", "C", "ZZZ"]].to_numpy() == 0.0).all()  # back where they started, flat, no price


@pytest.mark.parametrize(
    "code, day, expected",
    [
        pytest.param("D", "2020-01-06", True, id="listing-day"),
        pytest.param("D", "2020-01-08", True, id="two-days-after"),
        pytest.param("D", "2020-01-09", False, id="three-days-after"),
        pytest.param("A", "2020-01-02", False, id="listed-years-before-calendar"),
        pytest.param("F", "2020-01-03", True, id="no-listing-date-counts-from-first-bar"),
        pytest.param("F", "2020-01-07", False, id="no-listing-date-three-bars-on"),
        pytest.param("UNKNOWN", "2020-01-10", True, id="unknown-code"),
    ],
)
def test_new_stock_rule(source, code, day, expected):
    assert source.is_new_stock(code, day) is expected


def test_listed_shortly_before_the_calendar_counts_weekdays(tmp_path, store):
    stocks = {"G": ("2019-12-30", {k: (1.0, 1) for k in CALENDAR}, [])}  # Mon: 3 weekdays before 01-02
    source = BundleDataSource(write_bundle(tmp_path / "b", stocks), None, new_stock_days=5)
    assert source.is_new_stock("G", T[1])  # 4 trading days
    assert not source.is_new_stock("G", T[2])  # 5 trading days


@pytest.mark.parametrize(
    "day, expected",
    [
        pytest.param("2020-01-02", {"A": False, "B": False, "C": False}, id="before-any-period"),
        pytest.param("2020-01-03", {"A": True, "B": False, "C": False}, id="first-day-of-period"),
        pytest.param("2020-01-06", {"A": True, "B": False, "C": False}, id="last-day-of-period"),
        pytest.param("2020-01-07", {"A": False, "B": False, "C": False}, id="after-period"),
        pytest.param("2020-01-10", {"A": False, "B": True, "C": False}, id="open-ended-period"),
    ],
)
def test_st_status(source, day, expected):
    status = source.is_st_stock(["A", "B", "C"], day)
    assert dict(status.items()) == expected


def test_industry_tags_leave_out_unlabelled_stocks(source):
    tags = source.get_industry_tag(["C", "D", "A"], T[0])
    assert dict(tags.items()) == {"C": "bank", "A": "bank"}
    assert list(tags.index) == ["C", "A"]


def test_without_meta_files_nothing_is_st_or_labelled(bundle, store):
    source = BundleDataSource(bundle, None)
    assert not source.is_st_stock(["A", "B"], T[3]).any()
    assert source.get_industry_tag(["A", "B"], T[3]).empty


def test_market_cap_reads_the_store_once(source, store):
    first = source.get_market_cap(["A", "B", "C"], T[2])
    second = source.get_market_cap(["A"], "2020-01-11")  # after the last row: last known value
    assert dict(first.items()) == {"A": 300.0, "B": 50.0}  # C has no value and is left out
    assert dict(second.items()) == {"A": 700.0}
    # the same list on dates where other stocks lack a value
    assert [dict(source.get_market_cap(["A", "B", "C"], day).items()) for day in T[4:7]] == [
        {"B": 50.0}, {"A": 600.0, "B": 50.0}, {"A": 700.0, "B": 50.0}]
    assert set(store.initialised) == {"/store"}
    assert store.calls == [("market_cap",)]


def test_style_exposures(source):
    styles = source.get_style_factor(["A", "B", "C", "D"], T[0], None)
    assert list(styles.columns) == ["size", "value"]
    assert list(styles.index) == ["A", "B", "C", "D"]
    np.testing.assert_allclose(styles["size"], np.log([100.0, 50.0, NAN, 5.0]))
    np.testing.assert_allclose(styles["value"], [0.1, NAN, -0.25, 0.05])  # pe 0 -> no value
    only_value = source.get_style_factor(["A"], T[0], "value")
    assert list(only_value.columns) == ["value"]


def test_unknown_style_factor_is_reported(source):
    with pytest.raises(VantrelDataUnavailable, match="momentum"):
        source.get_style_factor(["A"], T[0], ("size", "momentum"))


class _RunsCode:
    def __reduce__(self):
        return (os.getpid, ())


def _record(**extra):
    return dict({"order_book_id": "A", "listed_date": "2015-03-02", "type": "CS"}, **extra)


# Each payload is judged by the feed alone; the data source and
# read_instruments must accept exactly what the feed accepts and refuse what
# it refuses.  `admitted`: what the feed must do with it (None: either).
INSTRUMENT_PAYLOADS = [
    pytest.param([_record(listed_date=_RunsCode())], 4, False, id="code-object"),
    pytest.param([collections.OrderedDict(_record())], 4, None, id="ordered-dict"),
    pytest.param({"A": 1}, 4, False, id="not-a-list"),
    pytest.param([{"listed_date": "2020-01-01", "type": "CS"}], 4, False, id="record-without-id"),
    pytest.param([_record(open=datetime.time(9, 30), lag=datetime.timedelta(days=1),
                          since=datetime.date(2015, 3, 2), raw=b"\x00\x01")], 2, True,
                 id="time-timedelta-bytes-protocol-2"),
]


@pytest.mark.parametrize("payload, protocol, admitted", INSTRUMENT_PAYLOADS)
def test_instruments_follow_the_feeds_one_policy(tmp_path, store, payload, protocol, admitted):
    from vantrel.execute.market_feed import FactorMarketFeed

    root = write_bundle(tmp_path / "b")
    with open(root / "instruments.pk", "wb") as stream:
        pickle.dump(payload, stream, protocol=protocol)
    try:
        FactorMarketFeed(str(root))
    except Exception as exc:  # noqa: BLE001 - whatever the feed refuses with
        feed_refusal = exc
    else:
        feed_refusal = None
    if admitted is not None:
        assert (feed_refusal is None) == admitted
    if feed_refusal is None:
        assert read_instruments(root) == [dict(record) for record in payload]  # nothing added in memory
        assert not BundleDataSource(root, None).is_new_stock("A", T[-1])
        return
    for read in (lambda: read_instruments(root), lambda: BundleDataSource(root, None)):
        with pytest.raises(type(feed_refusal)) as refused:
            read()
        assert str(refused.value) == str(feed_refusal)


def test_later_instrument_record_replaces_an_earlier_one(tmp_path, store):
    instruments = [{"order_book_id": code, "listed_date": listed, "type": "CS"}
                   for code, (listed, _, _) in STOCKS.items()]
    instruments.append({"order_book_id": "A", "listed_date": "2020-01-03", "type": "CS"})
    source = BundleDataSource(write_bundle(tmp_path / "b", instruments=instruments), None, new_stock_days=3)
    assert source.is_new_stock("A", T[3])  # the later record: listed 01-03
    assert [record["order_book_id"] for record in read_instruments(tmp_path / "b")].count("A") == 1


@pytest.mark.parametrize(
    "remove, message",
    [
        pytest.param(None, "no data bundle at", id="missing-bundle"),
        pytest.param("trading_dates.bcolz", "has no trading_dates.bcolz", id="missing-calendar"),
        pytest.param("instruments.pk", "has no instruments.pk", id="missing-instruments"),
    pytest.param("ex_cum_factor.bcolz", "has no ex_cum_factor.bcolz", id="missing-ex-factors"),
    ],
)
def test_missing_bundle_parts_are_named(tmp_path, remove, message):
    import shutil

    root = tmp_path / "b"
    if remove is None:
        root = tmp_path / "nowhere"
    else:
        write_bundle(root)
        target = root / remove
        shutil.rmtree(target) if target.is_dir() else target.unlink()
    with pytest.raises(FileNotFoundError, match=message):
        BundleDataSource(root, None)


def test_bad_new_stock_days(bundle):
    with pytest.raises(VantrelUserException, match="new_stock_days"):
        BundleDataSource(bundle, None, new_stock_days=-1)


# ---------------------------------------------------------------------------
# The data source and the feed on one random bundle


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    """A random bundle (listings inside the span, unknown listing dates, delistings,
    suspensions, ex-rights days) and its feed, as the one reader opened it."""
    from vantrel.data.bundle import random_bundle
    from vantrel.data.bundle_reader import open_feed

    root = tmp_path_factory.mktemp("market") / "bundle"
    random_bundle(root, n_stocks=60, n_indexes=1, start="2018-01-02", end="2019-06-28", seed=3)
    return root, open_feed(root)


def _feed_closes(feed, code, calendar):
    """The stock's forward-adjusted closes as the feed serves them, on the calendar (NaN: no bar)."""
    for day in reversed(calendar):
        try:
            dates = feed.get_market_data(code, "date", day, len(calendar))
            closes = feed.get_market_data(code, "close", day, len(calendar))
        except VantrelDataUnavailable:  # delisted by then
            continue
        return pd.Series(closes, index=pd.to_datetime(dates.astype(str))).reindex(calendar)
    return pd.Series(np.nan, index=calendar)


def test_price_changes_equal_the_feeds_adjusted_closes(market, store):
    root, feed = market
    source = BundleDataSource(root, None)
    calendar = pd.DatetimeIndex(feed._trading_dates)
    assert source.trading_calendar.equals(calendar)
    codes = [code for code, record in feed._instruments.items() if record["type"] == "CS"]
    expected = pd.DataFrame({code: _feed_closes(feed, code, calendar).ffill().pct_change()
                             for code in codes})
    changes = source.get_price_change_rate(codes, calendar[0], calendar[-1])
    np.testing.assert_allclose(changes.to_numpy(), expected.to_numpy(), rtol=1e-12, atol=1e-13)
    # a suspended day shows no change
    for code in codes:
        suspended = feed.is_suspended(code, calendar[0], calendar[-1])
        assert not np.any(changes[code].to_numpy()[suspended])


def test_calendar_questions_match_the_feed(market, store):
    root, feed = market
    source = BundleDataSource(root, None)
    calendar = source.trading_calendar
    for start, end in [(calendar[3], calendar[40]), (calendar[3] - pd.Timedelta(days=1), calendar[3]),
                       (pd.Timestamp("2018-03-03"), pd.Timestamp("2018-03-04")), (calendar[-5], calendar[-1])]:
        assert list(source.get_trading_dates(start, end)) == list(feed.get_trading_dates(start, end))
    for day in calendar[1::37]:
        assert source.get_previous_trading_date(day) == feed.get_prev_trading_date(day, 2)


def test_new_stocks_count_trading_days_from_the_feeds_listing(market, store):
    root, feed = market
    days = 20
    source = BundleDataSource(root, None, new_stock_days=days)
    calendar = source.trading_calendar
    stocks = [code for code, record in feed._instruments.items() if record["type"] == "CS"]
    start_of = {}
    for code in stocks:
        listed = feed.listed_date(code)
        if listed is None:  # counts from its first bar
            listed = pd.Timestamp(str(_feed_closes(feed, code, calendar).first_valid_index().date()))
        start_of[code] = listed
    assert any(feed.listed_date(code) is None for code in stocks)
    assert any(start > calendar[days] for start in start_of.values())
    # From `days` dates on, a stock listed before the calendar is no longer new whatever its
    # pre-calendar weekdays; before that, the hand-written cases above cover the rule.
    for day in calendar[days::11]:
        expected = [day < start_of[code] or len(feed.get_trading_dates(start_of[code], day)) - 1 < days
                    for code in stocks]
        assert [source.is_new_stock(code, day) for code in stocks] == expected


@pytest.mark.parametrize("stocks", [
    pytest.param(list(STOCKS), id="every-stock"),
    pytest.param(["F", "UNKNOWN", "IDX", "D", "D"], id="unknown-index-and-repeated-codes"),
    pytest.param([], id="no-stock"),
])
def test_new_stock_flags_equal_one_question_per_stock(source, stocks):
    for day in T + ["2019-12-30", "2020-02-03"]:
        flags = source.new_stock_flags(stocks, day)
        assert flags.dtype == bool and flags.shape == (len(stocks),)
        assert flags.tolist() == [source.is_new_stock(code, day) for code in stocks]


def test_answers_for_a_list_keep_its_order_and_codes(source):
    stocks = ["E", "ZZZ", "A", "A"]
    caps = source.get_market_cap(stocks, T[1])
    assert list(caps.index) == ["E", "A", "A"]
    np.testing.assert_allclose(caps.to_numpy(), [1.0, 200.0, 200.0])
    styles = source.get_style_factor(tuple(stocks), T[1], "size")
    assert list(styles.index) == stocks and np.isnan(styles.loc["ZZZ", "size"])


@pytest.mark.parametrize("follow_up", [
    pytest.param(lambda asked, flags: [c for c, f in zip(asked, flags) if not f], id="unflagged"),
    pytest.param(lambda asked, flags: [c for c, f in zip(asked, flags) if not f][::-1], id="unflagged-reversed"),
    pytest.param(lambda asked, flags: [c for c, f in zip(asked, flags) if f], id="flagged"),
    pytest.param(lambda asked, flags: ["A"] * int((~flags).sum()), id="same-length-other-codes"),
])
@pytest.mark.parametrize("question, day, unknown", [
    pytest.param(lambda source, stocks, day: source.new_stock_flags(stocks, day), T[3], True, id="new-stocks"),
    pytest.param(lambda source, stocks, day: source.is_st_stock(stocks, day).to_numpy(), T[1], False, id="st"),
])
def test_answers_after_flags_equal_a_fresh_sources(bundle, meta, store, follow_up, question, day, unknown):
    def fresh():
        return BundleDataSource(bundle, "/store", meta_dir=meta, new_stock_days=3)

    used = fresh()
    asked = list(STOCKS) + (["UNKNOWN"] if unknown else [])
    flags = question(used, asked, day)
    assert flags.any() and not flags.all()
    stocks = follow_up(asked, flags)
    pd.testing.assert_series_equal(used.get_market_cap(stocks, day), fresh().get_market_cap(stocks, day))
    pd.testing.assert_frame_equal(used.get_style_factor(stocks, day, None),
                                  fresh().get_style_factor(stocks, day, None))
    pd.testing.assert_series_equal(used.get_industry_tag(stocks, day), fresh().get_industry_tag(stocks, day))


def test_the_bundle_is_read_once_per_process(tmp_path, store, monkeypatch):
    from vantrel import engine
    from vantrel.data import bundle_reader
    from vantrel.execute import market_feed

    built = []

    class CountingFeed(market_feed.FactorMarketFeed):
        def __init__(self, path):
            built.append(path)
            super().__init__(path)

    monkeypatch.setattr(market_feed, "FactorMarketFeed", CountingFeed)
    root = write_bundle(tmp_path / "b")
    sources = [BundleDataSource(root, None), BundleDataSource(str(root) + "/", None, new_stock_days=3)]
    assert list(read_trading_dates(root)) == T
    assert {record["order_book_id"] for record in read_instruments(root)} == set(STOCKS) | {"IDX"}
    feed = engine.get_feed(root)
    assert engine.default_universe(root, T[-1]) == sorted(STOCKS)
    assert len(built) == 1
    assert all(source._bundle.feed is feed for source in sources)
    assert bundle_reader.open_feed(root) is feed

    # A bundle written anew at the same place is read anew; one forgotten, too.
    write_bundle(root, calendar=CALENDAR[:5])
    assert list(BundleDataSource(root, None).trading_calendar) == T[:5]
    assert len(built) == 2 and engine.get_feed(root) is not feed
    bundle_reader.forget(root)
    assert bundle_reader.open_feed(root) is not feed and len(built) == 3


def _in_force(frame, day):
    """The periods of ``frame`` containing ``day`` (yyyymmdd), the one listed last per code."""
    starts = frame["start_date"].fillna(0).astype(np.int64)
    ends = frame["end_date"].fillna(99991231).astype(np.int64)
    return frame[(starts <= day) & (day <= ends)].drop_duplicates("code", keep="last").set_index("code")


@pytest.fixture(scope="module")
def dated_meta(tmp_path_factory):
    """Overlapping dated industries (one label missing) and ST periods; F, H and Z have none."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from vantrel.data.metadata import write_periods

    root = tmp_path_factory.mktemp("dated-meta")
    industry = pd.DataFrame({
        "code": ["A", "B", "A", "C", "B", "D", "E", "Z"],
        "industry": ["bank", "energy", "insurance", "bank", "retail", None, "energy", "bank"],
        "start_date": [None, None, 20200106, 20200103, 20200107, 20200106, None, None],
        "end_date": [None, 20200108, 20200108, None, None, None, 20200103, None],
    })
    st = pd.DataFrame({
        "code": ["A", "A", "B", "D", "Z"],
        "start_date": [20200103, 20200106, 20200108, None, None],
        "end_date": [20200106, 20200107, None, 20200102, None],
    })
    # write_periods stores every label as text: the missing label is written as a null here.
    pq.write_table(pa.Table.from_pandas(industry.assign(
        start_date=pd.to_datetime(industry["start_date"].astype("Int64").astype(str), errors="coerce").dt.date,
        end_date=pd.to_datetime(industry["end_date"].astype("Int64").astype(str), errors="coerce").dt.date),
        preserve_index=False), root / "industry.parquet")
    write_periods(root, "st.parquet", st)
    return root, industry, st


@pytest.mark.parametrize("stocks", [["C", "A", "F", "B", "D", "E", "H"], ["Z", "A", "B"], ["E"], []],
                         ids=["bundle-stocks", "unknown-to-bundle", "one", "none"])
def test_dated_answers_equal_the_periods_in_force(bundle, dated_meta, store, stocks):
    root, industry, st = dated_meta
    source = BundleDataSource(bundle, "/store", meta_dir=root)
    for key, day in zip(CALENDAR, T):
        labels = _in_force(industry, key)["industry"]
        expected = {code: labels[code] for code in stocks if code in labels.index}
        tags = source.get_industry_tag(stocks, day)
        assert list(tags.index) == list(expected), key
        assert [None if pd.isna(v) else v for v in tags] == [None if pd.isna(v) else v for v in expected.values()]
        flagged = set(_in_force(st, key).index)
        status = source.is_st_stock(stocks, day)
        assert list(status.index) == stocks and status.tolist() == [code in flagged for code in stocks], key


def _arrays_against_questions(source, stocks, days):
    """analysis_arrays of ``stocks`` on ``days`` next to the per-date questions, cell by cell."""
    arrays = source.analysis_arrays(stocks, days)
    labels = arrays["industry_labels"]
    for d, day in enumerate(days):
        status = source.is_st_stock(stocks, day)
        assert arrays["st"][d].tolist() == status.tolist(), day
        assert arrays["new"][d].tolist() == [source.is_new_stock(code, day) for code in stocks], day
        tags = dict(source.get_industry_tag(stocks, day).items())
        expected = [None if pd.isna(tags.get(code, np.nan)) else tags[code] for code in stocks]
        assert [labels[k] if k >= 0 else None for k in arrays["industry"][d]] == expected, day
        caps = dict(source.get_market_cap(stocks, day).items())
        np.testing.assert_array_equal(arrays["market_cap"][d], [caps.get(code, np.nan) for code in stocks],
                                      err_msg=str(day))
    assert {key: arrays[key].shape for key in ("st", "new", "industry", "market_cap")} == dict.fromkeys(
        ("st", "new", "industry", "market_cap"), (len(days), len(stocks)))


ARRAY_CASES = [
    pytest.param(["C", "A", "F", "B", "D", "E", "H"], T, id="bundle-stocks"),
    pytest.param(["Z", "A", "IDX", "A", "UNKNOWN"], [T[0], T[3], "2020-01-11", "2019-12-30"],
                 id="unknown-index-and-repeated-codes-on-other-days"),
    pytest.param([], T[:2], id="no-stock"),
    pytest.param(["A"], [], id="no-date"),
]


@pytest.mark.parametrize("stocks, days", ARRAY_CASES)
def test_analysis_arrays_answer_what_each_question_answers(source, stocks, days):
    _arrays_against_questions(source, stocks, days)


@pytest.mark.parametrize("stocks, days", ARRAY_CASES)
def test_analysis_arrays_follow_dated_metadata(bundle, dated_meta, store, stocks, days):
    _arrays_against_questions(BundleDataSource(bundle, "/store", meta_dir=dated_meta[0]), stocks, days)


@pytest.mark.parametrize("stocks, days", ARRAY_CASES[:2])
def test_analysis_arrays_without_metadata(bundle, store, stocks, days):
    source = BundleDataSource(bundle, "/store")
    _arrays_against_questions(source, stocks, days)
    arrays = source.analysis_arrays(stocks, days)
    assert arrays["industry_labels"] == [] and (arrays["industry"] == -1).all() and not arrays["st"].any()

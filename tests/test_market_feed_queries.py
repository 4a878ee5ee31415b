"""Construction of FactorMarketFeed and its calendar and market-data queries.

Protects what the constructor leaves behind (instrument records with their
listing dates, the calendar and its date keys, the two position maps over
every day from 2005-01-01 through 180 days after the last trading date, the
suspension matrix and its column map, the seeded date-key memo), every
calendar answer at the edges that matter (trading versus non-trading days,
the ends of the covered range, n larger than the calendar, n = 0), the
market-data dispatch by instrument type, and that a broken bundle fails with
a clear exception and never crashes the interpreter.
"""

import dataclasses
import os
import pickle
import shutil
import traceback

import bcolz
import numpy as np
import pandas as pd
import pytest

from feed_cases import CALENDAR, INSTRUMENTS, ts, write_labelled_bundle
from vantrel.exception import VantrelDataUnavailable
from vantrel.execute import market_feed as mf

LAST = CALENDAR[-1]


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return write_labelled_bundle(tmp_path_factory.mktemp("labelled"))


@pytest.fixture(scope="module")
def feed(bundle):
    return mf.FactorMarketFeed(str(bundle))


def dates(index):
    return [t.year * 10000 + t.month * 100 + t.day for t in index]


# ---------------------------------------------------------------- construction

def test_feed_attributes(feed):
    assert set(vars(feed)) == {"_birth_time", "_local", "_instruments", "_stocks", "_indexes", "_trading_dates",
                               "_int_trading_dates", "_left", "_right", "_suspended_days", "_inst_orders", "_native"}
    assert isinstance(feed._stocks, mf.StockDayBarStore) and isinstance(feed._indexes, mf.IndexDayBarStore)
    assert isinstance(feed, mf.AbstractDataSrouce)


def test_instruments_are_keyed_by_identifier_and_the_later_record_wins(feed):
    assert list(feed._instruments) == list(dict.fromkeys(r["order_book_id"] for r in INSTRUMENTS))
    assert feed._instruments["000001.XSHE"]["note"] == "second"


@pytest.mark.parametrize("order_book_id, expected", [
    ("000001.XSHE", pd.Timestamp("2005-01-01")),   # 1991-04-03 raised to TS_MIN
    ("000002.XSHE", pd.Timestamp("2012-06-01")),
    ("000010.XSHE", pd.Timestamp("2005-01-01")),   # exactly TS_MIN
    ("000005.XSHE", None),                         # "0000-00-00"
    ("000006.XSHE", None),                         # "2999-12-31"
], ids=["before-2005", "plain", "at-ts-min", "zero-placeholder", "far-placeholder"])
def test_listing_dates(feed, order_book_id, expected):
    assert feed._instruments[order_book_id]["mod_listed_date"] == expected
    assert feed.listed_date(order_book_id) == expected


def test_records_sharing_a_listing_date_text_each_get_its_date(tmp_path):
    # each text is parsed once; every record listed on it still gets the same answer as on its own
    texts = ["2012-06-01", "1991-04-03", "0000-00-00", "2012-06-01", "1991-04-03", "0000-00-00", "2012-06-01"]
    records = [{"order_book_id": f"00000{i}.XSHE", "listed_date": text, "type": "CS"} for i, text in enumerate(texts)]
    feed = mf.FactorMarketFeed(str(write_labelled_bundle(tmp_path / "bundle", instruments=records)))
    expected = {"2012-06-01": pd.Timestamp("2012-06-01"), "1991-04-03": pd.Timestamp("2005-01-01"), "0000-00-00": None}
    assert [feed.listed_date(r["order_book_id"]) for r in records] == [expected[text] for text in texts]


def test_calendar_and_its_keys(feed):
    assert isinstance(feed._trading_dates, pd.Index)
    assert list(feed._trading_dates) == [ts(k) for k in CALENDAR]
    assert isinstance(feed._int_trading_dates, np.ndarray) and feed._int_trading_dates.dtype.kind == "i"
    assert feed._int_trading_dates.tolist() == CALENDAR


def test_position_maps_cover_2005_through_180_days_after_the_last_date(feed):
    covered = pd.date_range("20050101", ts(LAST) + pd.Timedelta(days=180))
    keys = [t.year * 10000 + t.month * 100 + t.day for t in covered]
    assert type(feed._left) is dict and type(feed._right) is dict
    assert list(feed._left) == keys and list(feed._right) == keys
    assert isinstance(feed._left[20050101], np.integer)
    assert (feed._left[20050101], feed._right[20050101]) == (0, 0)
    for position, key in enumerate(CALENDAR):
        assert (feed._left[key], feed._right[key]) == (position, position + 1)
    assert (feed._left[20180106], feed._right[20180106]) == (4, 4)       # Saturday: next trading date
    assert feed._left[keys[-1]] == feed._right[keys[-1]] == len(CALENDAR)


def test_suspension_matrix(feed):
    matrix = feed._suspended_days
    assert matrix.dtype == np.bool_ and matrix.shape == (len(CALENDAR), len(feed._stocks._index))
    assert feed._inst_orders == {order_book_id: i for i, order_book_id in enumerate(feed._stocks._index)}
    column = lambda order_book_id: matrix[:, feed._inst_orders[order_book_id]].tolist()  # noqa: E731
    assert column("000002.XSHE") == [d == 20180104 for d in CALENDAR]
    assert column("000003.XSHE") == [d in (20180102, 20180103) for d in CALENDAR]
    assert not any(column("000001.XSHE"))
    assert not any(column("000011.XSHE"))        # its suspension falls on a Saturday
    assert not any(column("000006.XSHE"))        # no row after 0109 is not a suspension
    assert "000300.XSHG" not in feed._inst_orders and "000099.XSHE" not in feed._inst_orders
    assert not matrix.flags.writeable


def test_memo_is_seeded_with_every_trading_date(feed):
    for key in CALENDAR:
        assert mf._ts_dic[ts(key)] == key


def test_queries_read_the_memo_bound_at_call_time(feed, monkeypatch):
    # a date object the feed has just converted is converted again through a memo rebound in between
    day = ts(20180104)
    assert len(feed.get_trading_dates(day, day)) == 1
    monkeypatch.setattr(mf, "_ts_dic", {day: 20180105})
    assert list(feed.get_trading_dates(day, day)) == [ts(20180105)]
    assert feed.get_prev_trading_date(day, 1) == ts(20180105)


def test_birth_is_the_construction_time(feed):
    assert feed.birth is feed._birth_time


# ---------------------------------------------------------------- calendar queries

@pytest.mark.parametrize("start, end, expected", [
    (20180104, 20180104, [20180104]),
    (20180106, 20180106, []),                     # both on the same Saturday
    (20180106, 20180109, [20180108, 20180109]),   # starts at the following trading day
    (20180103, 20180107, [20180103, 20180104, 20180105]),
    (20180109, 20180103, []),                     # start after end
    (20050101, 20180103, [20180102, 20180103]),
], ids=lambda v: str(v))
def test_get_trading_dates(feed, start, end, expected):
    result = feed.get_trading_dates(ts(start), ts(end))
    assert isinstance(result, pd.DatetimeIndex)
    assert dates(result) == expected


def test_get_trading_dates_ignores_the_time_of_day(feed):
    result = feed.get_trading_dates(pd.Timestamp("2018-01-03 15:00"), pd.Timestamp("2018-01-04 09:30"))
    assert dates(result) == [20180103, 20180104]


@pytest.mark.parametrize("order_book_id, start, end, expected", [
    ("000002.XSHE", 20180102, 20180108, [False, False, True, False, False]),
    ("000003.XSHE", 20180101, 20180104, [True, True, False]),
    ("000001.XSHE", 20180102, 20180112, [False] * 9),
    ("000300.XSHG", 20180102, 20180105, [False] * 4),     # an index has no column
    ("nobody", 20180106, 20180107, []),
    ("000002.XSHE", 20180108, 20180103, []),               # start after end
    ("000300.XSHG", 20180108, 20180103, []),
], ids=lambda v: str(v))
def test_is_suspended(feed, order_book_id, start, end, expected):
    result = feed.is_suspended(order_book_id, ts(start), ts(end))
    assert result.dtype == np.bool_ and result.tolist() == expected
    if start <= end:
        assert len(result) == len(feed.get_trading_dates(ts(start), ts(end)))


def test_is_suspended_slices_the_matrix_read_only(feed):
    flags = feed.is_suspended("000002.XSHE", ts(20180102), ts(20180108))
    assert np.shares_memory(flags, feed._suspended_days)
    with pytest.raises(ValueError, match="read-only"):
        flags[0] = True
    fallback = feed.is_suspended("000300.XSHG", ts(20180102), ts(20180108))
    assert not np.shares_memory(fallback, feed._suspended_days)


@pytest.mark.parametrize("end, n, expected", [
    (20180105, 3, [20180103, 20180104, 20180105]),
    (20180106, 2, [20180104, 20180105]),                   # a Saturday counts back from Friday
    (20180103, 3, [20180102, 20180103]),                   # fewer dates exist
    (20180105, 0, []),
    (20180105, 10 ** 20, [20180102, 20180103, 20180104, 20180105]),
], ids=lambda v: str(v))
def test_get_n_trading_dates_until(feed, end, n, expected):
    assert dates(feed.get_n_trading_dates_until(ts(end), n)) == expected


@pytest.mark.parametrize("date, n, expected", [
    (20180105, 1, 20180105),     # a trading day counts as the first
    (20180106, 1, 20180105),     # a Saturday: the last trading day before it
    (20180105, 2, 20180104),
    (20180105, 100, 20180102),   # more than exist: the first date of the calendar
    (20180106, 0, 20180108),     # n = 0: the first trading date after the day
], ids=lambda v: str(v))
def test_get_prev_trading_date(feed, date, n, expected):
    result = feed.get_prev_trading_date(ts(date), n)
    assert isinstance(result, pd.Timestamp) and result == ts(expected)


def test_get_prev_trading_date_past_the_calendar(feed):
    with pytest.raises(IndexError, match="index 9 is out of bounds for axis 0 with size 9"):
        feed.get_prev_trading_date(ts(20180113), 0)


@pytest.mark.parametrize("method, args", [
    ("get_trading_dates", lambda d: (d, d)),
    ("is_suspended", lambda d: ("000001.XSHE", d, d)),
    ("get_n_trading_dates_until", lambda d: (d, 2)),
    ("get_prev_trading_date", lambda d: (d, 1)),
], ids=["trading-dates", "suspended", "until", "prev"])
def test_covered_range_ends(feed, method, args):
    last_covered = ts(LAST) + pd.Timedelta(days=180)
    getattr(feed, method)(*args(last_covered))      # still answered
    for outside, key in ((last_covered + pd.Timedelta(days=1), 20180712), (pd.Timestamp("2004-12-31"), 20041231)):
        with pytest.raises(KeyError) as info:
            getattr(feed, method)(*args(outside))
        assert info.value.args == (key,)


@dataclasses.dataclass(frozen=True)
class DayParts:
    """A hashable date-like value whose parts need not form a real date."""

    year: int
    month: int
    day: int


@pytest.mark.parametrize("parts, answered", [
    ((2016, 2, 29), True),      # a leap day
    ((2017, 2, 28), True),
    ((2017, 12, 31), True),
    ((2017, 2, 29), False),     # no leap day that year
    ((2018, 2, 30), False),
    ((2018, 1, 32), False),
    ((2018, 13, 1), False),
    ((2018, 1, 0), False),
    ((2018, 0, 5), False),
    ((-2018, 1, 5), False),
], ids=["leap-day", "feb-28", "dec-31", "feb-29-no-leap", "feb-30", "jan-32", "month-13", "day-0", "month-0",
        "negative-year"])
def test_keys_that_name_no_calendar_day_are_outside_the_covered_range(feed, parts, answered):
    date = DayParts(*parts)
    key = parts[0] * 10000 + parts[1] * 100 + parts[2]
    if answered:
        assert len(feed.get_trading_dates(date, date)) == 0   # none of these days is in the calendar
    else:
        with pytest.raises(KeyError) as info:
            feed.get_trading_dates(date, date)
        assert info.value.args == (key,)


def test_until_and_prev_at_the_end_of_the_covered_range(feed):
    last_covered = ts(LAST) + pd.Timedelta(days=180)
    assert dates(feed.get_trading_dates(ts(20180112), last_covered)) == [20180112]
    assert feed.get_prev_trading_date(last_covered, 1) == ts(LAST)


@pytest.mark.parametrize("method, args, error, message", [
    ("get_trading_dates", ("2018-01-05", ts(20180105)), TypeError, "date-like"),
    ("get_trading_dates", (ts(20180105), [1]), TypeError, "unhashable"),
    ("is_suspended", (5, ts(20180105), ts(20180105)), TypeError, "order_book_id must be a str"),
    ("get_n_trading_dates_until", (ts(20180105), -1), ValueError, "n must not be negative, got -1"),
    ("get_n_trading_dates_until", (ts(20180105), 1.5), TypeError, "cannot be interpreted as an integer"),
    ("get_prev_trading_date", (ts(20180105), -2), ValueError, "n must not be negative, got -2"),
    ("listed_date", (None,), TypeError, "order_book_id must be a str, not NoneType"),
    ("listed_date", ("unknown",), KeyError, "unknown"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_bad_query_arguments(feed, method, args, error, message):
    with pytest.raises(error, match=message):
        getattr(feed, method)(*args)


# ---------------------------------------------------------------- market data

@pytest.mark.parametrize("order_book_id, field, date, length, store", [
    ("000002.XSHE", "close", 20180108, 3, "_stocks"),
    ("000002.XSHE", "date", 20180104, 3, "_stocks"),
    ("000300.XSHG", "volume", 20180104, 2, "_indexes"),
], ids=["stock-close", "stock-date", "index-volume"])
def test_market_data_comes_from_the_store_of_the_type(feed, order_book_id, field, date, length, store):
    expected = getattr(feed, store).get(order_book_id, field, ts(date), length)
    result = feed.get_market_data(order_book_id, field, ts(date), length)
    np.testing.assert_array_equal(result, expected)
    assert result.dtype == expected.dtype


@pytest.mark.parametrize("order_book_id", ["not.listed", "510050.XSHG", "000099.XSHE"],
                         ids=["unknown", "other-type", "stock-without-bars"])
def test_market_data_of_nothing_is_the_empty_array_itself(feed, order_book_id):
    assert feed.get_market_data(order_book_id, "close", ts(20180104), 3) is mf.EMPTY_ARRAY


def test_market_data_errors_of_the_stores_propagate(feed):
    with pytest.raises(VantrelDataUnavailable, match=r"close 000300.XSHG @ 20180103 is not available"):
        feed.get_market_data("000300.XSHG", "close", ts(20180103), 1)
    with pytest.raises(ValueError, match="no field of name turnover"):
        feed.get_market_data("000001.XSHE", "turnover", ts(20180103), 1)


FEED, STOCKS, INDEXES = ("vantrel.execute.market_feed." + name for name in
                          ("FactorMarketFeed.", "StockDayBarStore.", "IndexDayBarStore."))


@pytest.mark.parametrize("call, entries", [
    (lambda f: f.get_market_data("000002.XSHE", "close", ts(20180109), 2), [FEED + "get_market_data", STOCKS + "get"]),
    (lambda f: f.get_market_data("000300.XSHG", "close", ts(20180103), 2), [FEED + "get_market_data", INDEXES + "get"]),
    (lambda f: f.get_factor("000002.XSHE", "close", ts(20180109), 2),
     [FEED + "get_factor", FEED + "get_market_data", STOCKS + "get"]),
    (lambda f: f.get_market_data("000002.XSHE", "nope", ts(20180105), 2), [FEED + "get_market_data", STOCKS + "get"]),
    (lambda f: f._stocks.get("000002.XSHE", "close", ts(20180109), 2), [STOCKS + "get"]),
], ids=["stock", "index", "get-factor", "unknown-field", "store-itself"])
def test_a_failure_names_every_native_function_it_passes_through(feed, call, entries):
    with pytest.raises((VantrelDataUnavailable, ValueError)) as info:
        call(feed)
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)][2:]   # after the test and the lambda
    assert names == entries


def test_the_raising_query_names_the_date_as_given(feed):
    # the text of a date is remembered by identity: a different object of the same day is shown as it is
    with pytest.raises(VantrelDataUnavailable, match=r"close 000002.XSHE @ 2018-01-09 00:00:00 is not available"):
        feed.get_market_data("000002.XSHE", "close", ts(20180109), 1)
    later = pd.Timestamp("2018-01-09 15:30")
    with pytest.raises(VantrelDataUnavailable, match=r"close 000002.XSHE @ 2018-01-09 15:30:00 is not available"):
        feed.get_market_data("000002.XSHE", "close", later, 1)


def test_record_without_type(tmp_path):
    instruments = INSTRUMENTS + [{"order_book_id": "000777.XSHE", "listed_date": "2010-01-04"}]
    feed = mf.FactorMarketFeed(str(write_labelled_bundle(tmp_path, instruments=instruments)))
    with pytest.raises(KeyError, match="type"):
        feed.get_market_data("000777.XSHE", "close", ts(20180104), 1)


def test_feed_methods_by_keyword(feed):
    assert dates(feed.get_trading_dates(end=ts(20180104), start=ts(20180103))) == [20180103, 20180104]
    assert feed.get_market_data(order_book_id="000001.XSHE", field="close", date=ts(20180103), length=1).tolist() == [11.0]
    with pytest.raises(TypeError, match=r"FactorMarketFeed.get_market_data\(\) missing 1 required positional argument: 'length'"):
        feed.get_market_data("000001.XSHE", "close", ts(20180103))


# ---------------------------------------------------------------- broken bundles

def _remove(path):
    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def _set_line_map(path, line_map):
    table = bcolz.open(path, mode="a")
    if line_map is None:
        del table.attrs["line_map"]
    else:
        table.attrs["line_map"] = line_map
    table.flush()


def _truncate_chunks(path):
    for root, _, files in os.walk(path):
        for name in files:
            if name.endswith(".blp"):
                with open(os.path.join(root, name), "r+b") as handle:
                    handle.truncate(7)


def _truncate_file(path, size):
    with open(path, "r+b") as handle:
        handle.truncate(size)


def _write_pickle(path, obj):
    with open(path, "wb") as handle:
        pickle.dump(obj, handle)


BROKEN = {
    "no-instruments": (lambda b: _remove(f"{b}/instruments.pk"), FileNotFoundError, "instruments.pk"),
    "no-stocks": (lambda b: _remove(f"{b}/stocks.bcolz"), FileNotFoundError, "stocks.bcolz"),
    "no-calendar": (lambda b: _remove(f"{b}/trading_dates.bcolz"), FileNotFoundError, "trading_dates.bcolz"),
    "no-line-map": (lambda b: _set_line_map(f"{b}/indexes.bcolz", None), KeyError, "has no 'line_map' attribute"),
    "range-outside": (lambda b: _set_line_map(f"{b}/stocks.bcolz", {"000001.XSHE": [0, 9], "600000.XSHG": [20, 99]}),
                      ValueError, r"rows \[20, 99\) of '600000.XSHG' lie outside the table of 34 rows"),
    "range-negative": (lambda b: _set_line_map(f"{b}/ex_cum_factor.bcolz", {"000001.XSHE": [-1, 1]}),
                       ValueError, r"rows \[-1, 1\) of '000001.XSHE' lie outside"),
    "range-reversed": (lambda b: _set_line_map(f"{b}/indexes.bcolz", {"000300.XSHG": [2, 0]}),
                       ValueError, r"rows \[2, 0\) of '000300.XSHG'"),
    "range-not-a-pair": (lambda b: _set_line_map(f"{b}/stocks.bcolz", {"000001.XSHE": [0, 1, 2]}),
                         ValueError, "must be a pair"),
    "range-not-numbers": (lambda b: _set_line_map(f"{b}/stocks.bcolz", {"000001.XSHE": ["0", "1"]}),
                          TypeError, "cannot be interpreted as an integer"),
    "no-volume-files": (lambda b: _remove(f"{b}/stocks.bcolz/volume"), FileNotFoundError, "volume"),
    # whatever bcolz raises for damaged chunks passes through; the point is no crash
    "truncated-chunks": (lambda b: _truncate_chunks(f"{b}/stocks.bcolz"), Exception, None),
    "truncated-pickle": (lambda b: _truncate_file(f"{b}/instruments.pk", 20), (pickle.UnpicklingError, ValueError),
                         "instruments.pk"),
    "empty-calendar": (lambda b: bcolz.carray(np.zeros(0, dtype=np.int64), rootdir=f"{b}/trading_dates.bcolz",
                                              mode="w").flush(), IndexError, "holds no trading dates"),
    "descending-calendar": (lambda b: bcolz.carray(np.array(CALENDAR[::-1]), rootdir=f"{b}/trading_dates.bcolz",
                                                   mode="w").flush(), ValueError, "not in strictly ascending order"),
    "record-without-id": (lambda b: _write_pickle(f"{b}/instruments.pk", [{"listed_date": "2010-01-04"}]),
                          KeyError, "order_book_id"),
    "unparsable-listing": (lambda b: _write_pickle(f"{b}/instruments.pk", [{"order_book_id": "x", "listed_date": "soon"}]),
                           ValueError, None),
}


@pytest.mark.parametrize("case", list(BROKEN))
def test_broken_bundles_fail_with_a_clear_exception(tmp_path, case):
    damage, error, message = BROKEN[case]
    path = write_labelled_bundle(tmp_path / "bundle")
    damage(path)
    with pytest.raises(error, match=message):
        mf.FactorMarketFeed(str(path))


def test_a_missing_column_is_named(tmp_path):
    path = write_labelled_bundle(tmp_path / "bundle")
    table = bcolz.open(f"{path}/stocks.bcolz", mode="a")
    table.delcol("volume")
    table.flush()
    with pytest.raises(KeyError, match="has no column 'volume'"):
        mf.FactorMarketFeed(str(path))


# ---------------------------------------------------------------- the instrument list holds plain data only

class _Evil:
    def __reduce__(self):
        return (os.system, ("echo should never run",))


@pytest.mark.parametrize("payload, refused", [
    ([{"order_book_id": "x", "listed_date": "2010-01-04", "extra": _Evil()}], "posix.system"),
    ([{"order_book_id": "x", "listed_date": "2010-01-04", "extra": pd.Timestamp("2010-01-04")}],
     "pandas._libs.tslibs.timestamps._unpickle_timestamp"),
    ([{"order_book_id": "x", "listed_date": "2010-01-04", "extra": np.float64(1.0)}], "numpy"),
], ids=["os-system", "pandas-object", "numpy-scalar"])
def test_instrument_list_refuses_globals_outside_plain_data(tmp_path, payload, refused):
    path = write_labelled_bundle(tmp_path / "bundle")
    _write_pickle(f"{path}/instruments.pk", payload)
    with pytest.raises(pickle.UnpicklingError, match=f"instruments.pk: .*refused global '{refused}"):
        mf.FactorMarketFeed(str(path))


# Hand-written pickles that ask an allowed global to build something of a size
# they choose: a 35-byte file would make the reader allocate 4 GiB first.
SIZED = {
    "bytearray-of-a-size": b"c__builtin__\nbytearray\n(I4294967296\ntR.",
    "bytes-of-a-size": b"cbuiltins\nbytes\n(I4294967296\ntR.",
    "bytes-of-a-bool": b"cbuiltins\nbytes\n(I01\ntR.",
    "encode-other-codec": b"c_codecs\nencode\n(Vabc\nVzlib\ntR.",
    "encode-of-bytes": b"c_codecs\nencode\n(C\x03abcVlatin1\ntR.",
}


@pytest.mark.parametrize("case", list(SIZED))
def test_instrument_list_refuses_objects_sized_by_an_argument(tmp_path, case):
    path = write_labelled_bundle(tmp_path / "bundle")
    with open(f"{path}/instruments.pk", "wb") as handle:
        handle.write(SIZED[case])
    with pytest.raises(pickle.UnpicklingError, match=r"instruments.pk: .*plain data only; refused (bytes|bytearray|_codecs)"):
        mf.FactorMarketFeed(str(path))


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
def test_instrument_list_admits_plain_data_in_every_protocol(tmp_path, protocol):
    import collections
    import datetime

    records = [dict(r, extra={"when": datetime.datetime(2018, 1, 5, 9, 30), "day": datetime.date(2018, 1, 5),
                              "span": datetime.timedelta(days=2), "at": datetime.time(9, 30),
                              "tags": frozenset({"a"}), "set": {1, 2}, "blob": b"\x00\x01", "ratio": 1.5,
                              "pair": (1, None), "flag": True, "big": 10 ** 30, "z": complex(1, 2),
                              "raw": bytearray(b"ab"), "ordered": collections.OrderedDict(a=1)})
               for r in INSTRUMENTS]
    path = write_labelled_bundle(tmp_path / "bundle")
    with open(f"{path}/instruments.pk", "wb") as handle:
        pickle.dump(records, handle, protocol=protocol)
    feed = mf.FactorMarketFeed(str(path))
    assert feed._instruments["000002.XSHE"]["extra"] == records[1]["extra"]


# ---------------------------------------------------------------- calendars at the start of the covered range

@pytest.mark.parametrize("calendar, first_key, positions, prev_of_new_year", [
    ([20050104, 20050105], 20050101, {20050101: (0, 0), 20050104: (0, 1), 20050105: (1, 2), 20050108: (2, 2)},
     20050104),  # nothing on or before 2005-01-01: the first date of the calendar
    # a calendar that starts before 2005 is covered from its first date on
    ([20041230, 20041231, 20050104], 20041230,
     {20041230: (0, 1), 20041231: (1, 2), 20050101: (2, 2), 20050103: (2, 2), 20050104: (2, 3), 20050105: (3, 3)},
     20041231),
], ids=["starts-2005", "starts-2004"])
def test_position_maps_near_2005(tmp_path, calendar, first_key, positions, prev_of_new_year):
    feed = mf.FactorMarketFeed(str(write_labelled_bundle(tmp_path, trading_dates=calendar)))
    assert len(feed._trading_dates) == len(calendar)
    for key, (left, right) in positions.items():
        assert (feed._left[key], feed._right[key]) == (left, right)
    assert min(feed._left) == first_key
    with pytest.raises(KeyError):
        feed.get_trading_dates(ts(first_key) - pd.Timedelta(days=1), pd.Timestamp("2005-01-05"))
    assert feed.get_prev_trading_date(pd.Timestamp("2005-01-01"), 1) == ts(prev_of_new_year)


def test_a_bundle_from_2003_answers_every_calendar_query_of_2004(tmp_path):
    calendar = [20030102, 20030103, 20040116, 20041231, 20050104] + CALENDAR
    feed = mf.FactorMarketFeed(str(write_labelled_bundle(tmp_path, trading_dates=calendar)))
    assert min(feed._left) == 20030102
    assert dates(feed.get_trading_dates(pd.Timestamp("2004-01-01"), pd.Timestamp("2004-12-31"))) == [20040116, 20041231]
    assert feed.get_prev_trading_date(pd.Timestamp("2004-06-30"), 1) == ts(20040116)
    assert dates(feed.get_n_trading_dates_until(pd.Timestamp("2004-02-01"), 5)) == [20030102, 20030103, 20040116]
    assert feed.is_suspended("000001.XSHE", pd.Timestamp("2004-01-01"), pd.Timestamp("2004-12-31")).tolist() == [False] * 2
    with pytest.raises(KeyError):
        feed.get_trading_dates(pd.Timestamp("2003-01-01"), pd.Timestamp("2003-01-05"))


# 20:00 in New York on 2018-01-04 is 09:00 in Shanghai on 2018-01-05: equal instants, two local days.
NEW_YORK = pd.Timestamp("2018-01-04 20:00", tz="America/New_York")
SHANGHAI = NEW_YORK.tz_convert("Asia/Shanghai")


@pytest.mark.parametrize("order", [(NEW_YORK, SHANGHAI), (SHANGHAI, NEW_YORK)], ids=["new-york-first", "shanghai-first"])
def test_zone_aware_dates_count_by_their_local_day(feed, order):
    assert NEW_YORK == SHANGHAI and hash(NEW_YORK) == hash(SHANGHAI)
    local_day = {id(NEW_YORK): 20180104, id(SHANGHAI): 20180105}
    for _ in range(2):  # the second round reads whatever the memo and the recent dates kept
        for date in order:
            key = local_day[id(date)]
            assert mf._int_from_ts(date) == key
            assert feed.get_prev_trading_date(date, 1) == ts(key)
            assert dates(feed.get_trading_dates(date, date)) == [key]
            assert feed.get_market_data("000001.XSHE", "date", date, 1).tolist() == [key]
            assert feed.is_suspended("000002.XSHE", date, date).tolist() == [key == 20180104]

"""The day-bar and ex-factor stores of the market feed.

Protects the stores' documented attributes (record layout, row ranges,
suspended days) and every window they answer, over the labelled bundle of
``feed_cases``: trading days versus zero-volume days, windows cut at the
first bar, forward adjustment to the window's last bar with the exact
multiplier ``ex * (1 / ex[-1])``, the factor 1.0 for bars dated before a
stock's first ex-factor row or without any, the index store's unadjusted
views, the read-only results that share memory with a store, the clear
exceptions for bad arguments, and loaded fields equal bit for bit to what the
converter's `convert` answers (also for converters that must be called
because they are not the module's plain rules).
"""

import types

import bcolz
import numpy as np
import pandas as pd
import pytest

from feed_cases import CALENDAR, ts, write_labelled_bundle
from vantrel.exception import VantrelDataUnavailable
from vantrel.execute import market_feed as mf

LAYOUT = np.dtype([("date", "int32"), ("open", "float"), ("close", "float"), ("high", "float"), ("low", "float"),
                   ("volume", "float"), ("total_turnover", "float"), ("ex_factor", "float")])


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return write_labelled_bundle(tmp_path_factory.mktemp("labelled"))


@pytest.fixture(scope="module")
def ex_store(bundle):
    return mf.ExFactorStore(f"{bundle}/ex_cum_factor.bcolz")


@pytest.fixture(scope="module")
def stocks(bundle, ex_store):
    return mf.StockDayBarStore(f"{bundle}/stocks.bcolz", mf.StockBarConverter, ex_store)


@pytest.fixture(scope="module")
def indexes(bundle):
    return mf.IndexDayBarStore(f"{bundle}/indexes.bcolz", mf.IndexBarConverter)


# ---------------------------------------------------------------- ExFactorStore

def test_ex_factor_store_reduces_start_dates_to_keys(ex_store):
    rows = ex_store.get("000006.XSHE")
    assert rows["start_date"].tolist() == [20180104, 20180108]  # 20180104093000 read as 20180104
    assert rows["ex_cum_factor"].tolist() == [1.5, 3.0]
    assert np.shares_memory(rows, ex_store._table)
    assert not rows.flags.writeable
    assert set(ex_store._table.dtype.names) == {"start_date", "ex_cum_factor"}
    assert list(ex_store._index["000006.XSHE"]) == [4, 6]


@pytest.mark.parametrize("order_book_id", ["000004.XSHE", "000300.XSHG", "missing"])
def test_ex_factor_store_answers_none_for_stocks_without_an_entry(ex_store, order_book_id):
    assert ex_store.get(order_book_id) is None


def test_ex_factor_store_empty_range(ex_store):
    rows = ex_store.get("000005.XSHE")
    assert rows is not None and len(rows) == 0


# ---------------------------------------------------------------- StockDayBarStore: attributes

def test_stock_table_layout_and_rows(stocks):
    table = stocks._table
    assert table.dtype == LAYOUT and table.ndim == 1
    assert len(table) == 9 + 4 + 0 + 4 + 3 + 6 + 2 + 2
    assert not table.flags.writeable


def test_stock_index_gives_every_stock_its_trading_rows(stocks):
    index = stocks._index
    assert list(index) == ["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE", "000005.XSHE",
                           "000006.XSHE", "000010.XSHE", "000011.XSHE"]
    assert index["000002.XSHE"] == (9, 13)
    assert index["000003.XSHE"] == (13, 13)  # every row suspended: an empty range
    start, end = index["000002.XSHE"]
    assert stocks._table["date"][start:end].tolist() == [20180102, 20180103, 20180105, 20180108]


def test_suspended_days_are_the_zero_volume_dates(stocks):
    days = stocks._suspended_days
    assert days["000002.XSHE"] == {20180104}
    assert days["000003.XSHE"] == {20180102, 20180103}
    assert days["000011.XSHE"] == {20180106}
    assert days["000001.XSHE"] == set()
    assert set(days) == set(stocks._index)


@pytest.mark.parametrize("order_book_id, factors", [
    ("000002.XSHE", [1.0, 1.0, 2.0, 2.0]),
    ("000004.XSHE", [1.0] * 4),                           # no ex-factor entry
    ("000005.XSHE", [1.0] * 3),                           # an empty ex-factor range
    ("000006.XSHE", [1.0, 1.0, 1.5, 1.5, 3.0, 3.0]),      # rows start after the first two bars
], ids=["ex-rights-day", "no-entry", "empty-range", "rows-start-late"])
def test_each_bar_gets_the_factor_in_force_on_its_date(stocks, order_book_id, factors):
    start, end = stocks._index[order_book_id]
    assert stocks._table["ex_factor"][start:end].tolist() == factors


def test_stores_keep_no_reference_to_their_sources(stocks, indexes):
    assert set(vars(stocks)) == {"_table", "_index", "_suspended_days", "_native"}
    assert set(vars(indexes)) == {"_table", "_index", "_native"}


# ---------------------------------------------------------------- StockDayBarStore: windows

@pytest.mark.parametrize("order_book_id, field, date, length, expected", [
    ("000002.XSHE", "date", 20180103, 5, [20180102, 20180103]),
    ("000002.XSHE", "date", 20180104, 5, [20180102, 20180103]),       # suspended day: ends before it
    ("000002.XSHE", "date", 20180108, 2, [20180105, 20180108]),
    ("000002.XSHE", "close", 20180105, 2, [10.0, 10.0]),              # 20.00 before the 2.0 factor
    ("000002.XSHE", "close", 20180108, 10, [10.5, 10.0, 10.0, 10.5]),
    ("000002.XSHE", "volume", 20180105, 2, [400.0, 300.0]),           # volume scaled the other way
    ("000002.XSHE", "total_turnover", 20180105, 2, [4000.0, 3000.0]), # never scaled
    ("000002.XSHE", "close", 20180103, 2, [21.0, 20.0]),              # before the event: no scaling
    ("000004.XSHE", "close", 20180105, 3, [7.1, 7.2, 7.3]),           # no ex-factor entry
    ("000005.XSHE", "open", 20180104, 9, [7.99, 8.09, 8.19]),         # empty ex-factor range
    ("000010.XSHE", "close", 20180103, 2, [12.35, 12.34]),            # raw 123456 and 123450
    ("000001.XSHE", "high", 20180112, 3, [16.05, 17.05, 18.05]),
    ("000003.XSHE", "close", 20180102, 3, []),                        # all suspended: empty window
], ids=lambda v: str(v))
def test_stock_windows(stocks, order_book_id, field, date, length, expected):
    result = stocks.get(order_book_id, field, ts(date), length)
    assert result.tolist() == expected
    assert result.dtype == (np.int32 if field == "date" else np.float64)


def test_window_before_the_first_ex_factor_row_is_scaled_from_one(stocks):
    close = stocks.get("000006.XSHE", "close", ts(20180109), 6)
    ex = np.array([1.0, 1.0, 1.5, 1.5, 3.0, 3.0])
    np.testing.assert_array_equal(close, np.full(6, 30.0) * (ex * (1 / ex[-1])))


def test_the_last_bar_keeps_its_price_up_to_the_reciprocal(stocks):
    # 7.7 * (1 / 7.7) is 0.9999999999999999, so the last bar moves by one ulp
    close = stocks.get("000011.XSHE", "close", ts(20180108), 1)
    assert close.tolist() == [9.2 * (7.7 * (1 / 7.7))]
    assert close[0] != 9.2


@pytest.mark.parametrize("field, dtype", [("date", np.int32), ("close", np.float64), ("volume", np.float64),
                                          ("total_turnover", np.float64), ("ex_factor", np.float64)])
def test_length_zero_gives_an_empty_array_of_the_fields_type(stocks, field, dtype):
    result = stocks.get("000001.XSHE", field, ts(20180105), 0)
    assert result.shape == (0,) and result.dtype == dtype


def test_huge_length_is_clipped_to_the_bars_that_exist(stocks):
    assert stocks.get("000001.XSHE", "date", ts(20180104), 10 ** 30).tolist() == CALENDAR[:3]


def test_unknown_stock_answers_the_shared_empty_array(stocks):
    assert stocks.get("000300.XSHG", "close", ts(20180104), 5) is mf.EMPTY_ARRAY
    assert stocks.get("nope", "no such field", "not a date", -1) is mf.EMPTY_ARRAY


@pytest.mark.parametrize("order_book_id, date", [
    ("000002.XSHE", 20180109),   # after its last bar
    ("000006.XSHE", 20180101),   # before its first bar
    ("000001.XSHE", 20180106),   # not a trading day
    ("000003.XSHE", 20180104),   # all-suspended stock, another day
], ids=["after-last", "before-first", "weekend", "all-suspended"])
def test_a_date_without_bar_or_suspension_is_unavailable(stocks, order_book_id, date):
    with pytest.raises(VantrelDataUnavailable) as info:
        stocks.get(order_book_id, "close", ts(date), 3)
    assert info.value.args == ("close {} @ {} is not available".format(order_book_id, ts(date)),)
    assert str(ts(date)) in str(info.value)  # the Timestamp as passed, e.g. 2018-01-09 00:00:00


def test_windows_that_share_memory_are_read_only(stocks):
    for field in ("date", "total_turnover"):
        view = stocks.get("000001.XSHE", field, ts(20180105), 3)
        assert np.shares_memory(view, stocks._table)
        with pytest.raises(ValueError, match="read-only"):
            view[0] = 0
    adjusted = stocks.get("000001.XSHE", "close", ts(20180105), 3)
    assert not np.shares_memory(adjusted, stocks._table)
    adjusted[0] = -1.0  # a new array belongs to the caller
    assert stocks.get("000001.XSHE", "close", ts(20180105), 3)[0] == 11.0


@pytest.mark.parametrize("kwargs, error, message", [
    ({"field": "nope"}, ValueError, "no field of name nope"),
    ({"field": 3}, TypeError, "field must be a str"),
    ({"length": -1}, ValueError, "length must not be negative, got -1"),
    ({"length": 2.0}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"length": "2"}, TypeError, "'str' object cannot be interpreted as an integer"),
    ({"date": "2018-01-05"}, TypeError, "expected a date-like value with year, month and day"),
    ({"date": None}, TypeError, "expected a date-like value"),
    ({"order_book_id": 1}, TypeError, "order_book_id must be a str, not int"),
    ({"order_book_id": ["000001.XSHE"]}, TypeError, "order_book_id must be a str, not list"),
], ids=["unknown-field", "field-type", "negative-length", "float-length", "str-length", "str-date", "none-date",
        "int-id", "list-id"])
def test_bad_arguments_get_clear_exceptions(stocks, indexes, kwargs, error, message):
    for store, order_book_id in ((stocks, "000001.XSHE"), (indexes, "000300.XSHG")):
        arguments = {"order_book_id": order_book_id, "field": "close", "date": ts(20180104), "length": 2}
        arguments.update(kwargs)
        with pytest.raises(error, match=message):
            store.get(**arguments)


def test_date_like_values_other_than_timestamps(stocks):
    import datetime

    class Day:
        year, month, day = 2018, 1, 5

    expected = stocks.get("000001.XSHE", "close", ts(20180105), 2).tolist()
    for date in (datetime.date(2018, 1, 5), datetime.datetime(2018, 1, 5, 15), Day(), pd.Timestamp("2018-01-05 9:31")):
        assert stocks.get("000001.XSHE", "close", date, 2).tolist() == expected


# ---------------------------------------------------------------- IndexDayBarStore

def test_index_store_copies_every_row(indexes):
    assert indexes._table.dtype == LAYOUT
    assert indexes._table["date"].tolist() == [20180102, 20180104]
    assert indexes._table["close"].tolist() == [4000.12, 4010.0]
    assert indexes._table["ex_factor"].tolist() == [1.0, 1.0]
    assert list(indexes._index["000300.XSHG"]) == [0, 2]


@pytest.mark.parametrize("field, date, length, expected", [
    ("close", 20180104, 1, [4010.0]),
    ("close", 20180104, 5, [4000.12, 4010.0]),
    ("volume", 20180104, 2, [1e9, 2e9]),             # never scaled
    ("total_turnover", 20180102, 1, [4000.1234 * 10 ** 9]),
    ("date", 20180104, 0, []),
], ids=lambda v: str(v))
def test_index_windows_are_read_only_views(indexes, field, date, length, expected):
    result = indexes.get("000300.XSHG", field, ts(date), length)
    assert result.tolist() == expected
    assert np.shares_memory(result, indexes._table) or len(result) == 0
    assert not result.flags.writeable


def test_index_message_names_the_date_key(indexes):
    with pytest.raises(VantrelDataUnavailable) as info:
        indexes.get("000300.XSHG", "close", ts(20180103), 5)
    assert info.value.args == ("close 000300.XSHG @ 20180103 is not available",)


def test_index_store_answers_empty_array_for_an_unknown_index(indexes):
    assert indexes.get("000001.XSHE", "close", ts(20180104), 1) is mf.EMPTY_ARRAY


# ---------------------------------------------------------------- any converter, any ex-factor source

def test_stock_store_uses_the_converter_and_ex_factor_objects_it_is_given(bundle):
    calls = []

    class Halving:
        def convert(self, name, data):
            calls.append(name)
            return data * 0.5

    class FlatFactors:
        def get(self, order_book_id):
            if order_book_id != "000001.XSHE":
                return None
            return np.array([(20180101, 4.0)], dtype=[("start_date", "i8"), ("ex_cum_factor", "f8")])

    store = mf.StockDayBarStore(f"{bundle}/stocks.bcolz", Halving(), FlatFactors())
    assert calls == ["open", "close", "high", "low", "volume", "total_turnover"]
    start, end = store._index["000001.XSHE"]
    assert set(store._table["ex_factor"][start:end]) == {4.0}
    assert store.get("000001.XSHE", "volume", ts(20180103), 1).tolist() == [100.0]


# ---------------------------------------------------------------- conversion while loading

# Raw prices where the conversion's last bit matters: halves that round to even
# (123450 -> 12.34), products that are not exact (x * 0.0001 differs from
# x / 10000), values beyond 2**53; zero-volume rows are dropped.  (A price
# that converts to zero or less is refused, so every raw price here is large
# enough to stay positive.)
RAW_BARS = {
    "date": [20180102, 20180103, 20180104, 20180105, 20180108, 20180109, 20180110],
    "open": [123450, 123456, 50005, 123455, 2 ** 53 + 1, 999999995, 12345678901],
    "close": [10001, 10015, 10025, 10035, 10045, 10115, 10125],
    "high": [100005, 100015, 100025, 100035, 100045, 100055, 100065],
    "low": [30003, 70007, 110011, 130013, 170017, 190019, 230023],
    "volume": [100, 0, 2 ** 53 + 1, 7, 0, 3, 1],
    "total_turnover": [0.1, 0.2, 1e300, -0.0, 5e-324, 3.5, 7.25],
}


class NoFactors:
    """An ex-factor source without rows: every bar keeps the factor 1.0."""

    def get(self, order_book_id):
        return None


class OwnConvert(mf.Converter):
    """A Converter subclass with its own convert: it must be called for every field."""

    def convert(self, name, data):
        return super().convert(name, data) + 1


def converters():
    rule = mf.Rule
    other_rules = {"open": rule(mf.float64, 0.001, 3), "close": rule(mf.float64, 2, 0),
                   "high": rule(mf.float64, 0.5, 0), "volume": rule(mf.float64, 1, 1),
                   "low": rule(mf.float64, 0.0001, 9)}
    with_attribute = mf.Converter(dict(mf.StockBarConverter._rules))
    with_attribute.convert = lambda name, data: np.asarray(data) * 3
    return {
        "module": mf.StockBarConverter,
        "own-convert": OwnConvert(dict(mf.StockBarConverter._rules)),
        "instance-convert": with_attribute,
        "other-rules": mf.Converter(other_rules),
        "mapping-rules": mf.Converter(types.MappingProxyType(dict(mf.StockBarConverter._rules))),
        "no-rules": mf.Converter({}),
    }


@pytest.fixture(scope="module")
def raw_bars(tmp_path_factory):
    path = tmp_path_factory.mktemp("raw") / "stocks.bcolz"
    columns = [np.array(RAW_BARS[name], dtype="f8" if name == "total_turnover" else "i8") for name in RAW_BARS]
    table = bcolz.ctable(columns=columns, names=list(RAW_BARS), rootdir=str(path), mode="w")
    table.attrs["line_map"] = {"000001.XSHE": [0, len(RAW_BARS["date"])]}
    table.flush()
    return str(path)


@pytest.mark.parametrize("name", list(converters()))
def test_loaded_fields_equal_the_converters_answer_bit_for_bit(raw_bars, name):
    converter = converters()[name]
    store = mf.StockDayBarStore(raw_bars, converter, NoFactors())
    kept = np.array(RAW_BARS["volume"]) != 0
    for field in ("open", "close", "high", "low", "volume", "total_turnover"):
        raw = np.array(RAW_BARS[field], dtype="f8" if field == "total_turnover" else "i8")[kept]
        expected = np.asarray(converter.convert(field, raw), dtype=np.float64)
        assert store._table[field].tobytes() == expected.tobytes(), field


def write_long_table(path, line_map, chunklen=None, damage=None):
    """A stock table of 150,001 rows (more than two blocks of 65,536) with every tenth volume zero.

    Each stock's rows are consecutive days from 1900-01-01 on; ``damage`` edits the columns before they are
    written.
    """
    n = 150_001
    rng = np.random.default_rng(7)
    days = pd.date_range("1900-01-01", periods=72_000)
    day_keys = (days.year * 10000 + days.month * 100 + days.day).to_numpy(dtype="i8")
    dates = np.full(n, day_keys[0])
    for start, end in line_map.values():
        dates[start:end] = day_keys[:end - start]
    columns = {
        "date": dates,
        "open": rng.integers(10 ** 3, 10 ** 7, n), "close": rng.integers(10 ** 3, 10 ** 9, n),
        "high": rng.integers(1, 10 ** 6, n) * 50 + 25, "low": rng.integers(10 ** 3, 10 ** 5, n),
        "volume": np.where(np.arange(n) % 10 == 3, 0, rng.integers(1, 10 ** 9, n)),
        "total_turnover": rng.standard_normal(n) * 1e8,
    }
    if damage is not None:
        damage(columns)
    table = bcolz.ctable(columns=list(columns.values()), names=list(columns), rootdir=str(path), mode="w",
                         chunklen=chunklen)
    table.attrs["line_map"] = line_map
    table.flush()
    return columns


@pytest.mark.parametrize("line_map", [
    {"A": [0, 70_000], "B": [70_000, 140_001], "C": [140_001, 150_001]},
    {"C": [140_001, 150_001], "A": [0, 70_000], "B": [70_000, 140_001]},   # not in source order
    {"A": [0, 65_536], "B": [65_536, 65_536], "C": [65_537, 130_001],      # an empty range, a skipped row
     "D": [130_001, 150_001]},
], ids=["source-order", "out-of-order", "gaps"])
def test_long_tables_load_every_stock_bit_for_bit(tmp_path, line_map):
    columns = write_long_table(tmp_path / "stocks.bcolz", line_map)
    store = mf.StockDayBarStore(str(tmp_path / "stocks.bcolz"), mf.StockBarConverter, NoFactors())
    line = 0
    for order_book_id, (s, e) in line_map.items():
        kept = columns["volume"][s:e] != 0
        assert tuple(store._index[order_book_id]) == (line, line + int(kept.sum()))
        rows = slice(line, line + int(kept.sum()))
        assert store._table["date"][rows].tolist() == columns["date"][s:e][kept].tolist()
        for field in ("open", "close", "high", "low", "volume", "total_turnover"):
            expected = np.asarray(mf.StockBarConverter.convert(field, columns[field][s:e][kept]), dtype=np.float64)
            assert store._table[field][rows].tobytes() == expected.tobytes(), (order_book_id, field)
        line = rows.stop
    assert len(store._table) == line


def write_ex_factors(path, rows):
    """An ex-factor table: order_book_id -> [(start date key, cumulative factor), ...]."""
    starts = [key * 1000000 for stock_rows in rows.values() for key, _ in stock_rows]
    factors = [factor for stock_rows in rows.values() for _, factor in stock_rows]
    table = bcolz.ctable(columns=[np.array(starts, dtype="i8"), np.array(factors, dtype="f8")],
                         names=["start_date", "ex_cum_factor"], rootdir=str(path), mode="w")
    line_map, row = {}, 0
    for order_book_id, stock_rows in rows.items():
        line_map[order_book_id] = [row, row + len(stock_rows)]
        row += len(stock_rows)
    table.attrs["line_map"] = line_map
    table.flush()
    return mf.ExFactorStore(str(path))


class ForwardedFactors:
    """The same rows as an ExFactorStore, through a get of its own: the store reads it the general way."""

    def __init__(self, store):
        self._store = store

    def get(self, order_book_id):
        return self._store.get(order_book_id)


# Factors from inside each stock's days (1900-01-01 on; bars before the first keep 1.0) to past its last, a
# stock without rows, one not in the table.
EX_ROWS = {"A": [(19000103, 1.0), (19000315, 1.25), (19411208, 3.0)], "B": [(19000102, 2.0)],
           "C": [(19000601, 1.5), (19000602, 1.75)], "Z": [(19000101, 9.0)]}
LONG_LINE_MAPS = {
    "source-order": {"A": [0, 70_000], "B": [70_000, 140_001], "C": [140_001, 150_001]},
    "out-of-order": {"C": [140_001, 150_001], "A": [0, 70_000], "B": [70_000, 140_001]},
    "gaps": {"A": [0, 65_536], "B": [65_536, 65_536], "C": [65_537, 130_001], "D": [130_001, 150_001]},
}


@pytest.mark.parametrize("chunklen", [1000, None], ids=["small-chunks", "bcolz-chunks"])
@pytest.mark.parametrize("line_map", list(LONG_LINE_MAPS))
def test_the_module_ex_factor_store_loads_what_any_ex_factor_source_loads(tmp_path, line_map, chunklen):
    # The module's own stores load in one pass over blocks of the table; any other source takes the general path.
    write_long_table(tmp_path / "stocks.bcolz", LONG_LINE_MAPS[line_map], chunklen=chunklen)
    ex_store = write_ex_factors(tmp_path / "ex.bcolz", EX_ROWS)
    path = str(tmp_path / "stocks.bcolz")
    native = mf.StockDayBarStore(path, mf.StockBarConverter, ex_store)
    general = mf.StockDayBarStore(path, mf.StockBarConverter, ForwardedFactors(ex_store))
    assert native._table.tobytes() == general._table.tobytes()
    assert native._index == general._index and native._suspended_days == general._suspended_days
    for order_book_id, (start, end) in native._index.items():
        dates = native._table["date"][start:end]
        expected = np.ones(len(dates))
        for key, factor in EX_ROWS.get(order_book_id, []):
            expected[dates >= key] = factor
        assert native._table["ex_factor"][start:end].tolist() == expected.tolist(), order_book_id
        if start == end:
            continue
        last = ts(int(dates[-1]))
        for field in ("close", "volume", "date"):
            assert native.get(order_book_id, field, last, 400).tobytes() == \
                general.get(order_book_id, field, last, 400).tobytes()


def test_a_bad_price_in_a_late_block_is_named_with_its_source_row(tmp_path):
    def zero_close(columns):
        columns["volume"][149_990] = 5
        columns["close"][149_990] = 0

    write_long_table(tmp_path / "stocks.bcolz", LONG_LINE_MAPS["source-order"], chunklen=1000, damage=zero_close)
    ex_store = write_ex_factors(tmp_path / "ex.bcolz", EX_ROWS)
    for source in (ex_store, ForwardedFactors(ex_store)):
        with pytest.raises(ValueError, match=r"column 'close' of 'C' at row 149990 holds 0\.0"):
            mf.StockDayBarStore(str(tmp_path / "stocks.bcolz"), mf.StockBarConverter, source)


def test_a_conversion_that_overflows_warns_as_numpy_does_and_is_refused(raw_bars):
    converter = mf.Converter({"open": mf.Rule(mf.float64, 1e300, 0)})
    with pytest.warns(RuntimeWarning, match="overflow"), \
            pytest.raises(ValueError, match="column 'open' of '000001.XSHE' at row 5 holds inf: prices"):
        mf.StockDayBarStore(raw_bars, converter, NoFactors())

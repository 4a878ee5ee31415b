"""The module-level contract of ``vantrel.execute.market_feed``.

Protects what code outside the feed relies on before any bundle is opened:
the namespace (its names, their order and the imported modules as real
attributes), the constants, the conversion rules and their exact arithmetic
(multiply by the double 0.0001, numpy's half-to-even rounding, identity for
fields without a rule), the date keys with their shared memo, the abstract
data-source class that users subclass, and the native functions' calling
rules (TypeErrors in the interpreter's wording, traceback entries).
"""

import collections
import datetime
import pickle
import threading
import traceback

import bcolz
import numpy as np
import pandas as pd
import pytest

import morlith
from vantrel.exception import VantrelDataUnavailable
from vantrel.execute import market_feed as mf

MODULE_NAMES = [
    "datetime", "pickle", "threading", "namedtuple", "bcolz", "np", "pd", "morlith", "VantrelDataUnavailable",
    "Rule", "Converter", "float64", "StockBarConverter", "IndexBarConverter",
    "ExFactorStore", "EMPTY_ARRAY", "StockDayBarStore", "IndexDayBarStore",
    "TS_MIN", "_ts_dic", "_timestamps_to_int", "_int_from_ts",
    "AbstractDataSrouce", "FactorMarketFeed",
]


def test_namespace_holds_the_names_in_definition_order():
    names = [name for name in vars(mf) if not name.startswith("__")]
    assert names == MODULE_NAMES
    assert list(vars(mf))[-1] == "__test__"


@pytest.mark.parametrize("name, value", [
    ("datetime", datetime), ("pickle", pickle), ("threading", threading), ("namedtuple", collections.namedtuple),
    ("bcolz", bcolz), ("np", np), ("pd", pd), ("morlith", morlith), ("VantrelDataUnavailable", VantrelDataUnavailable),
], ids=lambda v: v if isinstance(v, str) else "")
def test_imported_names_are_the_real_objects(name, value):
    assert getattr(mf, name) is value


def test_constants():
    assert mf.float64 is np.dtype("float64") or mf.float64 == np.dtype("float64")
    assert mf.TS_MIN == pd.Timestamp("2005-01-01 00:00:00")
    assert isinstance(mf.EMPTY_ARRAY, np.ndarray)
    assert mf.EMPTY_ARRAY.shape == (0,) and mf.EMPTY_ARRAY.dtype == np.float64
    assert isinstance(mf._ts_dic, dict)


def test_empty_array_cannot_be_written():
    with pytest.raises(ValueError, match="read-only"):
        mf.EMPTY_ARRAY[...] = 1.0
    with pytest.raises(ValueError, match="read-only"):
        np.add(mf.EMPTY_ARRAY, 1.0, out=mf.EMPTY_ARRAY)
    assert not mf.EMPTY_ARRAY.flags.writeable


# ---------------------------------------------------------------- conversion

def test_rule_is_a_real_namedtuple_of_this_module():
    assert issubclass(mf.Rule, tuple)
    assert mf.Rule._fields == ("dtype", "multiplier", "round")
    assert mf.Rule.__module__ == "vantrel.execute.market_feed"
    rule = mf.Rule(np.dtype("float64"), 0.5, 1)
    assert rule.multiplier == 0.5 and rule._replace(round=3).round == 3


@pytest.mark.parametrize("converter, fields", [
    (mf.StockBarConverter, ["open", "close", "high", "low", "limit_up", "limit_down", "volume"]),
    (mf.IndexBarConverter, ["open", "close", "high", "low", "volume"]),
], ids=["stock", "index"])
def test_converter_rules_in_order(converter, fields):
    rules = converter._rules
    assert list(rules) == fields
    for name in fields[:-1]:
        assert rules[name] == (mf.float64, 0.0001, 2)
    volume = rules["volume"]
    assert volume == (mf.float64, 1, 0)
    assert type(volume.multiplier) is int


def test_converter_keeps_the_mapping_it_is_given():
    rules = {"x": mf.Rule(mf.float64, 2, 0)}
    converter = mf.Converter(rules)
    assert converter._rules is rules
    assert type(converter).__mro__ == (mf.Converter, object)


def test_price_conversion_multiplies_then_rounds_half_to_even():
    raw = np.array([123456, 123450, 5, 15, 25, 987654321], dtype=np.int64)
    converted = mf.StockBarConverter.convert("close", raw)
    np.testing.assert_array_equal(converted, np.round(raw * 0.0001, 2))
    assert converted.tolist()[:2] == [12.35, 12.34]
    # multiplying by 0.0001 differs from dividing by 10000 in the last bit for some inputs
    differ = np.arange(1, 200000)
    assert (differ * 0.0001 != differ / 10000).any()
    np.testing.assert_array_equal(mf.StockBarConverter.convert("open", differ), np.round(differ * 0.0001, 2))


@pytest.mark.parametrize("converter, name", [
    (mf.StockBarConverter, "total_turnover"), (mf.StockBarConverter, "date"),
    (mf.IndexBarConverter, "limit_up"), (mf.IndexBarConverter, "no such field"),
], ids=["turnover", "date", "index-limit-up", "unknown"])
def test_fields_without_a_rule_pass_through_as_the_same_object(converter, name):
    data = np.arange(4)
    assert converter.convert(name, data) is data


def test_volume_stays_integer_and_is_a_new_array():
    raw = np.array([0, 7, 10 ** 12], dtype=np.int64)
    converted = mf.StockBarConverter.convert("volume", raw)
    assert converted is not raw
    assert converted.dtype == np.int64
    np.testing.assert_array_equal(converted, raw)


def test_convert_accepts_any_operand_supporting_multiplication():
    assert mf.IndexBarConverter.convert("volume", 3) == 3
    assert mf.IndexBarConverter.convert("close", 123456) == 12.35


def test_field_type():
    marker = object()
    assert mf.StockBarConverter.field_type("open", marker) == mf.float64
    assert mf.IndexBarConverter.field_type("open", marker) == mf.float64
    assert mf.StockBarConverter.field_type("date", marker) is marker


def test_a_rules_mapping_failing_otherwise_than_keyerror_propagates():
    class Broken(dict):
        def __getitem__(self, key):
            raise RuntimeError("broken rules")

    with pytest.raises(RuntimeError, match="broken rules"):
        mf.Converter(Broken()).convert("open", 1)


# ---------------------------------------------------------------- date keys

@pytest.mark.parametrize("value, key", [
    (pd.Timestamp("2018-01-05 15:30"), 20180105),
    (datetime.date(2018, 1, 5), 20180105),
    (datetime.datetime(1999, 12, 31, 23, 59), 19991231),
    (pd.Timestamp("2262-04-11"), 22620411),
], ids=["timestamp-afternoon", "date", "datetime", "late-timestamp"])
def test_timestamps_to_int(value, key):
    result = mf._timestamps_to_int(value)
    assert result == key and type(result) is int


def test_timestamps_to_int_uses_the_operands_own_arithmetic():
    class Odd:
        year, month, day = 2018.0, 1, 5

    assert mf._timestamps_to_int(Odd()) == 20180105.0


@pytest.mark.parametrize("bad", ["2018-01-05", 20180105, None, object()], ids=["str", "int", "none", "object"])
def test_non_date_values_get_a_clear_type_error(bad):
    with pytest.raises(TypeError, match="date-like value with year, month and day"):
        mf._timestamps_to_int(bad)


def test_int_from_ts_memoises_calendar_days_by_timestamp_equality(monkeypatch):
    memo = {}
    monkeypatch.setattr(mf, "_ts_dic", memo)
    midnight, afternoon = pd.Timestamp("2018-01-05"), pd.Timestamp("2018-01-05 15:00")
    assert mf._int_from_ts(midnight) == 20180105
    assert mf._int_from_ts(pd.Timestamp("2018-01-05")) == 20180105
    assert list(memo) == [midnight]
    # a time of day gives the day's key but is not kept: there are as many of them as the caller makes
    assert mf._int_from_ts(afternoon) == 20180105
    assert list(memo) == [midnight]


@pytest.mark.parametrize("make", [
    pytest.param(lambda k: pd.Timestamp("2018-01-05") + pd.Timedelta(microseconds=k + 1), id="times-of-one-day"),
    pytest.param(lambda k: datetime.datetime(2018, 1, 5, 9, 30) + datetime.timedelta(microseconds=k), id="datetimes"),
])
def test_the_memo_stays_bounded_by_the_calendar_days_asked(monkeypatch, make):
    memo = {}
    monkeypatch.setattr(mf, "_ts_dic", memo)
    for k in range(200_000):
        assert mf._int_from_ts(make(k)) // 100 == 201801
    assert len(memo) == 0
    for day in pd.date_range("2018-01-01", periods=40):
        mf._int_from_ts(day)
        mf._int_from_ts(pd.Timestamp(day))
    assert len(memo) == 40


def test_int_from_ts_answers_from_the_memo(monkeypatch):
    stamp = pd.Timestamp("2018-01-05")
    monkeypatch.setattr(mf, "_ts_dic", {stamp: 12345})
    assert mf._int_from_ts(stamp) == 12345


class CountingDatetime(datetime.datetime):
    """A datetime subclass that counts how often the memo hashes it."""

    hashes = 0

    def __hash__(self):
        type(self).hashes += 1
        return super().__hash__()

    def __eq__(self, other):
        return super().__eq__(other)


def test_a_date_object_seen_before_follows_a_rebound_or_cleared_memo(monkeypatch):
    # the same object asked again is answered without hashing, but never from a memo it no longer belongs to
    stamp = pd.Timestamp("2018-01-05")
    assert mf._int_from_ts(stamp) == 20180105
    assert mf._int_from_ts(stamp) == 20180105
    memo = {stamp: 12345}
    monkeypatch.setattr(mf, "_ts_dic", memo)
    assert mf._int_from_ts(stamp) == 12345
    memo.clear()
    assert mf._int_from_ts(stamp) == 20180105
    assert memo == {stamp: 20180105}


def test_the_memo_gains_every_new_timestamp_beyond_the_recent_ones(monkeypatch):
    memo = {}
    monkeypatch.setattr(mf, "_ts_dic", memo)
    stamps = [pd.Timestamp("2018-01-01") + pd.Timedelta(days=d) for d in range(20)]
    for _ in range(3):
        assert [mf._int_from_ts(s) for s in stamps] == [int(s.strftime("%Y%m%d")) for s in stamps]
    assert list(memo) == stamps


def test_subclasses_of_the_date_types_always_go_through_the_memo(monkeypatch):
    # only exact Timestamp/datetime/date objects are recognised by identity: a subclass may define its own equality
    monkeypatch.setattr(mf, "_ts_dic", {})
    stamp = CountingDatetime(2018, 1, 5)
    CountingDatetime.hashes = 0
    for _ in range(3):
        assert mf._int_from_ts(stamp) == 20180105
    assert CountingDatetime.hashes >= 3


def test_single_argument_functions_take_it_by_position_only():
    with pytest.raises(TypeError, match=r"_int_from_ts\(\) takes no keyword arguments"):
        mf._int_from_ts(ts=pd.Timestamp("2018-01-05"))
    with pytest.raises(TypeError, match=r"takes exactly one argument \(0 given\)"):
        mf._timestamps_to_int()


def test_failures_gain_a_traceback_entry_named_by_the_function():
    with pytest.raises(TypeError) as info:
        mf._int_from_ts([])
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "vantrel.execute.market_feed._int_from_ts" in names


# ---------------------------------------------------------------- the abstract data source

class Subclassed(mf.AbstractDataSrouce):
    def get_trading_dates(self, start, end):
        return ("from", start, end)


@pytest.mark.parametrize("method, args", [
    ("get_trading_dates", (1, 2)), ("is_suspended", (1, 2, 3)), ("listed_date", (1,)),
    ("get_n_trading_dates_until", (1, 2)), ("get_prev_trading_date", (1, 2)), ("get_factor", (1, 2, 3, 4)),
], ids=lambda v: v if isinstance(v, str) else "")
def test_abstract_methods_raise_not_implemented(method, args):
    source = mf.AbstractDataSrouce()
    with pytest.raises(NotImplementedError) as info:
        getattr(source, method)(*args)
    assert info.value.args == ()


def test_abstract_class_is_a_plain_class_with_members_in_order():
    cls = mf.AbstractDataSrouce
    assert type(cls) is type and cls.__mro__ == (cls, object)
    members = [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]
    assert members == ["__init__", "get_trading_dates", "is_suspended", "listed_date", "get_n_trading_dates_until",
                       "get_prev_trading_date", "clear_cache", "get_factor", "birth"]
    feed_members = [name for name in vars(mf.FactorMarketFeed) if not name.startswith("__") or name == "__init__"]
    assert feed_members == ["__init__", "get_trading_dates", "is_suspended", "listed_date",
                            "get_n_trading_dates_until", "get_prev_trading_date", "get_market_data", "prepare_for",
                            "_get_factor", "get_factor"]
    assert mf.FactorMarketFeed.__bases__ == (cls,)


def test_base_constructor_sets_birth_and_thread_local():
    before = datetime.datetime.now()
    source = Subclassed()
    after = datetime.datetime.now()
    assert before <= source._birth_time <= after and source._birth_time.tzinfo is None
    assert source.birth is source._birth_time and source.birth is source.birth
    assert isinstance(source._local, threading.local)
    assert not hasattr(source._local, "cache")
    assert source.get_trading_dates(1, 2) == ("from", 1, 2)


def test_birth_is_a_read_only_property_with_its_docstring():
    prop = vars(mf.AbstractDataSrouce)["birth"]
    assert isinstance(prop, property)
    assert prop.__doc__ == "\n            get the birth of its' children\n        "
    with pytest.raises(AttributeError):
        Subclassed().birth = 1


def test_clear_cache_is_per_thread():
    source = Subclassed()
    source.clear_cache()
    source._local.cache["x"] = 1
    seen = {}

    def other():
        seen["before"] = hasattr(source._local, "cache")
        source.clear_cache()
        seen["after"] = source._local.cache

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert seen == {"before": False, "after": {}}
    assert source._local.cache == {"x": 1}
    source.clear_cache()
    source.clear_cache()
    assert source._local.cache == {}


def test_methods_use_the_interpreters_argument_errors():
    source = Subclassed()
    with pytest.raises(TypeError, match=r"AbstractDataSrouce.is_suspended\(\) missing 1 required positional argument: 'end'"):
        source.is_suspended("a", 1)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'length'"):
        source.get_prev_trading_date(date=1, n=2, length=3)
    with pytest.raises(NotImplementedError):
        source.get_factor(order_book_id="a", factor="b", date=1, length=2)

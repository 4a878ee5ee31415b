"""Native entry points given numbers near the integer limits.

Protects the memory safety of the calls that index a caller's buffers with
the caller's numbers: every byte offset, row range, calendar position, lag,
date key and window length of `vantrel.execute.panels` and of the feed's
queries is either used inside the buffer or refused with an exception.  The
values sit where sums and products wrap (around 0, the record size, 2**31,
2**32 and 2**63), so a check written as ``offset + size <= itemsize`` lets
one through.  Under AddressSanitizer (``tools/asan-test``) any read or write
outside a buffer stops the run; without it, the run at least must not crash.
"""

import numpy as np
import pandas as pd
import pytest

from feed_cases import CALENDAR, write_labelled_bundle
from vantrel.execute.market_feed import FactorMarketFeed
from vantrel.execute.panels import fill_panels, price_changes

RECORD = np.dtype([("date", "<i4"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
                   ("volume", "<f8"), ("total_turnover", "<f8"), ("ex_factor", "<f8")])
ITEMSIZE = RECORD.itemsize
STOCKS = 3

# Where checks written with sums or products go wrong.
EXTREMES = [-2 ** 63, -2 ** 63 + 1, -2 ** 31, -9, -1, 0, 1, ITEMSIZE - 8, ITEMSIZE - 4, ITEMSIZE - 3, ITEMSIZE,
            2 ** 31 - 1, 2 ** 31, 2 ** 32, 2 ** 32 + 4, 2 ** 62, 2 ** 63 - 9, 2 ** 63 - 8, 2 ** 63 - 4, 2 ** 63 - 1]
BEYOND = [2 ** 63, 2 ** 64 - 8, -2 ** 63 - 1]   # not an int64 at all
REFUSED = (ValueError, TypeError, OverflowError, MemoryError, IndexError)


def _table():
    table = np.zeros(STOCKS * len(CALENDAR), RECORD)
    table["date"] = np.tile(CALENDAR, STOCKS)
    table["close"] = np.arange(len(table)) + 10.0
    table["ex_factor"] = 1.0
    return table


OFFSETS = {name: RECORD.fields[name][1] for name in RECORD.names}
GOOD_RANGES = np.array([[k * len(CALENDAR), (k + 1) * len(CALENDAR)] for k in range(STOCKS)])


def _good_panel_call():
    return {"table": _table(), "layout": (OFFSETS["date"], OFFSETS["ex_factor"]),
            "fields": [(OFFSETS["close"], 1, False, 0)], "ranges": GOOD_RANGES.copy(),
            "keys": np.array(CALENDAR, dtype=np.int64), "basis_key": CALENDAR[-1], "adjust": 1,
            "suspension": (np.zeros((len(CALENDAR), STOCKS), bool), np.arange(STOCKS), 0),
            "start_rows": np.full(STOCKS, -1, dtype=np.int64), "references": np.full(STOCKS, np.nan)}


def _good_change_call():
    return {"table": _table(), "layout": (OFFSETS["date"], OFFSETS["ex_factor"]), "close_offset": OFFSETS["close"],
            "ranges": GOOD_RANGES.copy(), "calendar": np.array(CALENDAR, dtype=np.int64), "first": 0,
            "last": len(CALENDAR)}


def _put(arguments, name, index, value):
    """arguments[name][index] = value; a value beyond int64 turns the array into a list (converted natively)."""
    items = arguments[name]
    if isinstance(items, np.ndarray) and -2 ** 63 <= value < 2 ** 63:
        items[index] = value
        return
    listed = items.tolist() if isinstance(items, np.ndarray) else items
    *outer, last = index if isinstance(index, tuple) else (index,)
    target = listed
    for i in outer:
        target = target[i]
    target[last] = value
    arguments[name] = listed


def _put_column(arguments, value):
    matrix, columns, first = arguments["suspension"]
    holder = {"columns": columns}
    _put(holder, "columns", 1, value)
    arguments["suspension"] = (matrix, holder["columns"], first)


# One changed number per case: (name, how it is put into the arguments).
PANEL_SLOTS = {
    "date offset": lambda a, v: a.update(layout=(v, a["layout"][1])),
    "ex_factor offset": lambda a, v: a.update(layout=(a["layout"][0], v)),
    "field offset": lambda a, v: a.update(fields=[(v, 1, False, 0)]),
    "field lag": lambda a, v: a.update(fields=[(OFFSETS["close"], 2, True, v)]),
    "range start": lambda a, v: _put(a, "ranges", (1, 0), v),
    "range end": lambda a, v: _put(a, "ranges", (1, 1), v),
    "basis key": lambda a, v: a.update(basis_key=v),
    "first calendar position": lambda a, v: a.update(suspension=(a["suspension"][0], a["suspension"][1], v)),
    "suspension column": _put_column,
    "start row": lambda a, v: _put(a, "start_rows", 2, v),
    "date key": lambda a, v: _put(a, "keys", -1, v),
}
CHANGE_SLOTS = {
    "date offset": lambda a, v: a.update(layout=(v, a["layout"][1])),
    "ex_factor offset": lambda a, v: a.update(layout=(a["layout"][0], v)),
    "close offset": lambda a, v: a.update(close_offset=v),
    "range start": lambda a, v: _put(a, "ranges", (1, 0), v),
    "range end": lambda a, v: _put(a, "ranges", (1, 1), v),
    "first": lambda a, v: a.update(first=v),
    "last": lambda a, v: a.update(last=v),
}


def _call(function, arguments, expected_shape):
    try:
        result = function(**arguments)
    except REFUSED:
        return
    values = result[0] if isinstance(result, tuple) else result
    assert values.shape[-2:] == expected_shape or values.shape[0] == expected_shape[0]


@pytest.mark.parametrize("slot", sorted(PANEL_SLOTS))
def test_fill_panels_takes_every_extreme_number_safely(slot):
    for value in EXTREMES + BEYOND:
        arguments = _good_panel_call()
        PANEL_SLOTS[slot](arguments, value)
        _call(fill_panels, arguments, (STOCKS, len(CALENDAR)))


@pytest.mark.parametrize("slot", sorted(CHANGE_SLOTS))
def test_price_changes_takes_every_extreme_number_safely(slot):
    for value in EXTREMES + BEYOND:
        arguments = _good_change_call()
        CHANGE_SLOTS[slot](arguments, value)
        _call(price_changes, arguments, (STOCKS,))


@pytest.mark.parametrize("function, make, offset_name", [
    pytest.param(fill_panels, _good_panel_call, "layout", id="fill_panels"),
    pytest.param(price_changes, _good_change_call, "layout", id="price_changes"),
])
@pytest.mark.parametrize("offset", [2 ** 63 - 1, 2 ** 63 - 4, 2 ** 63 - 8, -2 ** 63])
def test_an_offset_whose_sum_wraps_is_refused(function, make, offset_name, offset):
    """The offsets whose `offset + size` wraps below the record size are named as outside the records."""
    arguments = make()
    arguments[offset_name] = (offset, arguments[offset_name][1])
    with pytest.raises(ValueError, match="outside the table's records"):
        function(**arguments)
    arguments = make()
    arguments[offset_name] = (arguments[offset_name][0], offset)
    with pytest.raises(ValueError, match="outside the table's records"):
        function(**arguments)


def test_random_combinations_of_extremes():
    """Several numbers at their limits at once, on both entry points (a fixed seed: the same cases every run)."""
    rng = np.random.default_rng(20)
    values = EXTREMES + BEYOND
    for _ in range(400):
        arguments = _good_panel_call()
        for slot in rng.choice(sorted(PANEL_SLOTS), size=3, replace=False):
            PANEL_SLOTS[slot](arguments, values[rng.integers(len(values))])
        _call(fill_panels, arguments, (STOCKS, len(CALENDAR)))
        arguments = _good_change_call()
        for slot in rng.choice(sorted(CHANGE_SLOTS), size=3, replace=False):
            CHANGE_SLOTS[slot](arguments, values[rng.integers(len(values))])
        _call(price_changes, arguments, (STOCKS,))


@pytest.fixture(scope="module")
def feed(tmp_path_factory):
    return FactorMarketFeed(str(write_labelled_bundle(tmp_path_factory.mktemp("limits-bundle"))))


@pytest.mark.parametrize("length", [0, 1, 2 ** 31, 2 ** 32, 2 ** 62, 2 ** 63 - 1, 2 ** 63, 2 ** 64, 10 ** 30])
def test_feed_windows_of_any_length_are_the_whole_history(feed, length):
    """A window longer than the history is the whole history, however long the request."""
    day = pd.Timestamp("2018-01-12")
    closes = feed.get_market_data("000001.XSHE", "close", day, length)
    assert len(closes) == min(length, len(CALENDAR))
    assert len(feed.get_n_trading_dates_until(day, length)) == min(length, len(CALENDAR))
    if length > len(CALENDAR):
        assert feed.get_prev_trading_date(day, length) == pd.Timestamp("2018-01-02")
    feed.prepare_for("close", ["000001.XSHE"], day, length)   # a market field: nothing to fetch


@pytest.mark.parametrize("length", [-1, -2 ** 63, -2 ** 64])
def test_feed_refuses_negative_lengths(feed, length):
    with pytest.raises(ValueError, match="must not be negative"):
        feed.get_market_data("000001.XSHE", "close", pd.Timestamp("2018-01-12"), length)

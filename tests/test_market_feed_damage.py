"""Damaged bundles are refused at construction, never read past a buffer or served.

Protects what the feed relies on when it reads a bundle: every column of a
table as long as the table (bcolz takes a table's length from its first
column, so a short ``close`` would otherwise be read past its end), row ranges
inside the table and disjoint, dates that are real days of plausible years in
strictly ascending order within each instrument, positive finite prices on
traded bars, non-negative volumes, positive finite ex-rights factors with
ascending start dates, a calendar of plausible keys, and chunks that
decompress.  Each case damages one copy of the labelled bundle in one small
way and names the error class and the words its message must hold: the file,
the column or instrument, and the rule broken.
"""

import json
import os
import pickle

import bcolz
import numpy as np
import pytest

from feed_cases import INSTRUMENTS, write_labelled_bundle
from vantrel.execute import market_feed as mf

# Rows of the labelled bundle's tables: stocks.bcolz holds 000001.XSHE in rows
# 0-8, 000002.XSHE in 9-13 (its row 11 is the suspended 20180104).
STOCK_ROWS = 34


def replace_column(table_path, name, values):
    """Write `values` as the stored column `name` of a bcolz table, whatever its length."""
    bcolz.carray(np.asarray(values), rootdir=f"{table_path}/{name}", mode="w").flush()


def edit_column(table_path, name, edit, dtype=None):
    """Rewrite one stored column through `edit(values)` (in place on a copy), keeping its length."""
    values = bcolz.open(f"{table_path}/{name}", mode="r")[:]
    values = values.astype(dtype) if dtype else values.copy()
    edit(values)
    replace_column(table_path, name, values)


def set_line_map(table_path, edit):
    table = bcolz.open(table_path, mode="a")
    line_map = dict(table.attrs["line_map"])
    edit(line_map)
    table.attrs["line_map"] = line_map
    table.flush()


def set_attribute(table_path, name, value):
    table = bcolz.open(table_path, mode="a")
    table.attrs[name] = value
    table.flush()


def set_value(index, value):
    def edit(values):
        values[index] = value
    return edit


def claim_rows(table_path, name, rows):
    """Make a stored column claim `rows` rows in its metadata (a size no memory holds)."""
    sizes_path = f"{table_path}/{name}/meta/sizes"
    with open(sizes_path) as handle:
        sizes = json.load(handle)
    sizes["shape"] = [rows]
    sizes["nbytes"] = rows * 8
    with open(sizes_path, "w") as handle:
        json.dump(sizes, handle)


def garble_chunks(table_path, name):
    for root, _, files in os.walk(f"{table_path}/{name}/data"):
        for file_name in files:
            with open(os.path.join(root, file_name), "r+b") as handle:
                handle.seek(16)
                handle.write(b"\xff" * 40)


def write_instruments(bundle, records):
    with open(f"{bundle}/instruments.pk", "wb") as handle:
        pickle.dump(records, handle)


STOCKS, INDEXES, EX_FACTORS, CALENDAR_FILE = "stocks.bcolz", "indexes.bcolz", "ex_cum_factor.bcolz", "trading_dates.bcolz"


def swap_rows(first, second):
    def edit(values):
        values[[first, second]] = values[[second, first]]
    return edit


# case id: (damage(bundle), error class, words the message holds)
DAMAGE = {
    # columns shorter than the table (the over-read), in each table
    **{f"short-{name}": (lambda b, name=name: replace_column(f"{b}/{STOCKS}", name, np.arange(1, 11) * 10000),
                         ValueError, [STOCKS, f"column '{name}' holds 10 rows but the table {STOCK_ROWS}"])
       for name in ("open", "close", "high", "low", "volume", "total_turnover")},
    "short-index-close": (lambda b: replace_column(f"{b}/{INDEXES}", "close", [40001234]), ValueError,
                          [INDEXES, "column 'close' holds 1 rows but the table 2"]),
    "short-ex-factor": (lambda b: replace_column(f"{b}/{EX_FACTORS}", "ex_cum_factor", [1.0]), ValueError,
                        [EX_FACTORS, "column 'ex_cum_factor' holds 1 rows"]),
    # row ranges
    "overlapping-ranges": (lambda b: set_line_map(f"{b}/{STOCKS}", lambda m: m.update({"000002.XSHE": [8, 14]})),
                           ValueError, [STOCKS, "rows [8, 14) of '000002.XSHE' overlap rows [0, 9) of '000001.XSHE'",
                                        "disjoint"]),
    "shared-range": (lambda b: set_line_map(f"{b}/{STOCKS}", lambda m: m.update({"000004.XSHE": list(m["000002.XSHE"])})),
                     ValueError, [STOCKS, "overlap", "000002.XSHE", "000004.XSHE"]),
    "line-map-not-a-mapping": (lambda b: set_attribute(f"{b}/{INDEXES}", "line_map", [["000300.XSHG", 0, 2]]),
                               ValueError, [INDEXES, "line_map", "is a list, not a mapping"]),
    "overlapping-ex-factor-ranges": (lambda b: set_line_map(f"{b}/{EX_FACTORS}",
                                                            lambda m: m.update({"000003.XSHE": [0, 2]})),
                                     ValueError, [EX_FACTORS, "overlap"]),
    # dates
    "unsorted-dates": (lambda b: edit_column(f"{b}/{STOCKS}", "date", swap_rows(2, 3)), ValueError,
                       [STOCKS, "column 'date' of '000001.XSHE' at row 3 holds 20180104", "ascend strictly"]),
    "duplicated-date": (lambda b: edit_column(f"{b}/{STOCKS}", "date", set_value(10, 20180102)), ValueError,
                        [STOCKS, "'000002.XSHE' at row 10 holds 20180102", "one row per day"]),
    "impossible-date": (lambda b: edit_column(f"{b}/{STOCKS}", "date", set_value(4, 20191345)), ValueError,
                        [STOCKS, "row 4 holds 20191345", "real calendar days"]),
    "date-past-int32": (lambda b: edit_column(f"{b}/{STOCKS}", "date", set_value(8, 2 ** 32 + 20180112)), ValueError,
                        [STOCKS, f"row 8 holds {2 ** 32 + 20180112}", "real calendar days"]),
    "unsorted-index-dates": (lambda b: edit_column(f"{b}/{INDEXES}", "date", swap_rows(0, 1)), ValueError,
                             [INDEXES, "'000300.XSHG' at row 1", "ascend strictly"]),
    "impossible-calendar-key": (lambda b: bcolz.carray(np.array([20180102, 20180103, 99991231]),
                                                       rootdir=f"{b}/{CALENDAR_FILE}", mode="w").flush(),
                                ValueError, [CALENDAR_FILE, "trading date 2 is 99991231", "1900 to 2100"]),
    # prices and volumes of traded bars
    "negative-price": (lambda b: edit_column(f"{b}/{STOCKS}", "close", set_value(1, -110000)), ValueError,
                       [STOCKS, "column 'close' of '000001.XSHE' at row 1 holds -11.0", "positive and finite"]),
    "zero-price": (lambda b: edit_column(f"{b}/{STOCKS}", "low", set_value(9, 0)), ValueError,
                   [STOCKS, "column 'low' of '000002.XSHE' at row 9 holds 0.0"]),
    "nan-price": (lambda b: edit_column(f"{b}/{STOCKS}", "open", set_value(5, np.nan), dtype="f8"), ValueError,
                  [STOCKS, "column 'open' of '000001.XSHE' at row 5 holds nan"]),
    "negative-volume": (lambda b: edit_column(f"{b}/{STOCKS}", "volume", set_value(3, -5)), ValueError,
                        [STOCKS, "column 'volume' of '000001.XSHE' at row 3 holds -5", "volumes must be zero or positive"]),
    "nan-volume": (lambda b: edit_column(f"{b}/{STOCKS}", "volume", set_value(3, np.nan), dtype="f8"), ValueError,
                   [STOCKS, "column 'volume' of '000001.XSHE' at row 3 holds nan"]),
    "negative-index-price": (lambda b: edit_column(f"{b}/{INDEXES}", "high", set_value(1, -1)), ValueError,
                             [INDEXES, "column 'high' of '000300.XSHG'"]),
    # ex-rights factors: 000002.XSHE holds rows 1-2 of ex_cum_factor.bcolz
    **{f"{label}-ex-factor": (lambda b, value=value: edit_column(f"{b}/{EX_FACTORS}", "ex_cum_factor",
                                                                 set_value(2, value)),
                              ValueError, [EX_FACTORS, "column 'ex_cum_factor' of '000002.XSHE' at row 2",
                                           "ex-rights factors must be positive and finite"])
       for label, value in (("nan", np.nan), ("zero", 0.0), ("negative", -2.0))},
    "unsorted-ex-factor-dates": (lambda b: edit_column(f"{b}/{EX_FACTORS}", "start_date", swap_rows(1, 2)),
                                 ValueError, [EX_FACTORS, "column 'start_date' of '000002.XSHE' at row 2",
                                              "ascend strictly"]),
    # columns stored with a type the feed would cast without a word (a bool volume reads as 0 or 1)
    "bool-volume": (lambda b: edit_column(f"{b}/{STOCKS}", "volume", lambda v: None, dtype=bool), ValueError,
                    [STOCKS, "column 'volume' is stored as bool", "numbers"]),
    "bool-index-volume": (lambda b: edit_column(f"{b}/{INDEXES}", "volume", lambda v: None, dtype=bool), ValueError,
                          [INDEXES, "column 'volume' is stored as bool"]),
    "text-close": (lambda b: edit_column(f"{b}/{STOCKS}", "close", lambda v: None, dtype="S12"), ValueError,
                   [STOCKS, "column 'close' is stored as |S12", "numbers"]),
    "float-dates": (lambda b: edit_column(f"{b}/{STOCKS}", "date", lambda v: None, dtype="f8"), ValueError,
                    [STOCKS, "column 'date' is stored as float64", "integer date keys"]),
    "bool-ex-factor": (lambda b: edit_column(f"{b}/{EX_FACTORS}", "ex_cum_factor", lambda v: None, dtype=bool),
                       ValueError, [EX_FACTORS, "column 'ex_cum_factor' is stored as bool"]),
    # chunks that do not read
    "garbled-chunks": (lambda b: garble_chunks(f"{b}/{STOCKS}", "close"), ValueError,
                       [STOCKS, "cannot be read", "damaged or incomplete"]),
    "absurd-size": (lambda b: [claim_rows(f"{b}/{INDEXES}", name, 2 ** 60) for name in
                               ("date", "open", "close", "high", "low", "volume", "total_turnover")],
                    ValueError, [INDEXES, "cannot be read"]),
    # the instrument list
    "record-not-a-dict": (lambda b: write_instruments(b, INSTRUMENTS[:2] + [["000009.XSHE"]]), ValueError,
                          ["instruments.pk", "instrument record 2 is a list, not a dict"]),
    "identifier-not-a-str": (lambda b: write_instruments(b, [dict(INSTRUMENTS[0], order_book_id=1)]), ValueError,
                             ["instruments.pk", "record 0 has the order_book_id 1, not a str"]),
    "listing-date-a-number": (lambda b: write_instruments(b, [dict(INSTRUMENTS[0], listed_date=20100104)]),
                              ValueError, ["instruments.pk", "listed_date 20100104 of '000001.XSHE' is no date"]),
    "listing-date-unparsable": (lambda b: write_instruments(b, [dict(INSTRUMENTS[0], listed_date="soon")]),
                                ValueError, ["instruments.pk", "listed_date 'soon' of '000001.XSHE' is no date"]),
    "record-without-listing-date": (lambda b: write_instruments(b, [{"order_book_id": "x", "type": "CS"}]),
                                    KeyError, ["instruments.pk", "the record of 'x' has no 'listed_date'"]),
    "list-not-iterable": (lambda b: write_instruments(b, 5), ValueError,
                          ["instruments.pk", "must hold a list of instrument records"]),
}


@pytest.mark.parametrize("case", list(DAMAGE))
def test_a_damaged_bundle_is_refused_naming_what_is_wrong(tmp_path, case):
    damage, error, words = DAMAGE[case]
    bundle = write_labelled_bundle(tmp_path / "bundle")
    damage(bundle)
    with pytest.raises(error) as info:
        mf.FactorMarketFeed(str(bundle))
    message = str(info.value.args[0]) if error is KeyError else str(info.value)
    for word in words:
        assert word in message, (word, message)


def test_the_undamaged_bundle_loads(tmp_path):
    # the damage above is all that is wrong in each case: the bundle itself loads
    mf.FactorMarketFeed(str(write_labelled_bundle(tmp_path / "bundle")))


@pytest.mark.parametrize("collecting", [True, False])
@pytest.mark.parametrize("case", [None, "negative-price", "garbled-chunks"])
def test_construction_leaves_the_garbage_collector_as_it_was(tmp_path, collecting, case):
    # construction holds collections off while it reads; loaded or refused, the collector is left as found
    import gc

    bundle = write_labelled_bundle(tmp_path / "bundle")
    if case is not None:
        DAMAGE[case][0](bundle)
    was = gc.isenabled()
    (gc.enable if collecting else gc.disable)()
    try:
        try:
            mf.FactorMarketFeed(str(bundle))
        except ValueError:
            assert case is not None
        assert gc.isenabled() is collecting
    finally:
        (gc.enable if was else gc.disable)()

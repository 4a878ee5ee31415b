"""The ingest refuses what the feed would refuse, before anything is written.

Protects a dataset's readers from an ingest that exits 0 with a bundle they
then refuse (or read wrongly): the limits of what a bundle holds are written
at their boundaries and read back through the feed, and one step past each
boundary is refused with the file, the line and the value, leaving no
dataset and no build folder behind.
"""

import morlith
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from vantrel.data.dataset import FIRST_YEAR, LAST_YEAR, MAX_PRICE, MAX_VOLUME, MIN_STORED_PRICE
from vantrel.execute.market_feed import FactorMarketFeed
from vantrel.ingest import IngestError, ingest

FIRST, LAST = "1900-01-01", "2100-12-31"
TINY = 0.0051       # stored as 51 units, read back as 0.01 (2 decimals)
HUGE = 999999999999.5


def _bars(rows):
    """bars.csv text; every row's turnover is volume x close, so the unit checks see nothing odd."""
    lines = ["code,date,open,high,low,close,volume,turnover"]
    for code, day, price, volume in rows:
        turnover = float(volume) * float(price)
        lines.append("{},{},{},{},{},{},{},{}".format(code, day, price, price, price, price, volume, turnover))
    return "\n".join(lines) + "\n"


BOUNDARY = [("A.X", FIRST, TINY, MAX_VOLUME), ("A.X", LAST, TINY, 1),
            ("B.X", FIRST, HUGE, 0), ("B.X", LAST, HUGE, 7)]


def test_every_boundary_value_is_written_and_read_back_by_the_feed(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "bars.csv").write_text(_bars(BOUNDARY))
    result = ingest(tmp_path / "in", tmp_path / "out")
    feed = FactorMarketFeed(str(result.path / "bundle"))
    first, last = pd.Timestamp(FIRST), pd.Timestamp(LAST)
    assert feed.get_trading_dates(first, last).tolist() == [first, last]
    assert feed.get_market_data("A.X", "close", last, 2).tolist() == [0.01, 0.01]
    assert feed.get_market_data("A.X", "volume", first, 1).tolist() == [float(MAX_VOLUME)]
    assert feed.get_market_data("B.X", "close", last, 1).tolist() == [HUGE]
    assert feed.is_suspended("B.X", first, last).tolist() == [True, False]


EX_RIGHTS_OVERFLOW = "code,date,ratio\nA.X,1900-01-01,1e200\nA.X,2100-12-31,1e200\n"


@pytest.mark.parametrize("row, ex_rights, message", [
    pytest.param(("A.X", LAST, 0.00505, 1), None, "bars.csv, line 3 (A.X 2100-12-31): open price 0.00505 reads as 0 "
                 "at the 2 decimals prices are read with (the smallest price is 0.0051)", id="price-below-one-unit"),
    pytest.param(("A.X", LAST, MAX_PRICE, 1), None, "bars.csv, line 3 (A.X 2100-12-31): open price 1000000000000.0 "
                 "is too large: prices must be below 1e+12", id="price-too-large"),
    pytest.param(("A.X", LAST, 0, 1), None, "open price 0.0 is not a positive number", id="price-zero"),
    pytest.param(("A.X", LAST, TINY, MAX_VOLUME + 1), None,
                 "bars.csv, line 3: volume 9007199254740993 is above 9007199254740992", id="whole-volume-above-2**53"),
    pytest.param(("A.X", LAST, TINY, "1e16"), None, "bars.csv, line 3 (A.X 2100-12-31): volume 10000000000000000 "
                 "is above 9007199254740992 (2**53)", id="float-volume-above-2**53"),
    pytest.param(("A.X", LAST, TINY, 18446744073709551615), None, "volume 1.8446744073709552e+19 is above",
                 id="volume-past-int64"),
    pytest.param(("A.X", "2101-01-03", TINY, 1), None, "bars.csv, line 3 (A.X 2101-01-03): 2101-01-03 lies outside "
                 "the years 1900 to 2100", id="date-past-2100"),
    pytest.param(("A.X", "2199-12-31", TINY, 1), None, "2199-12-31 lies outside the years 1900 to 2100",
                 id="date-2199"),
    pytest.param(("A.X", "1899-12-31", TINY, 1), None, "bars.csv, line 3: date '1899-12-31' lies outside the years "
                 "1900 to 2199 that dates are read in", id="date-before-1900"),
    pytest.param(("A.X", LAST, TINY, 1), EX_RIGHTS_OVERFLOW, "ex_rights: the cumulative factor of A.X reaches inf "
                 "on 2100-12-31", id="ex-rights-product-overflows"),
])
def test_one_step_past_a_boundary_is_refused_before_writing(tmp_path, row, ex_rights, message):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "bars.csv").write_text(_bars([BOUNDARY[0], row]))
    if ex_rights:
        (tmp_path / "in" / "ex_rights.csv").write_text(ex_rights)
    with pytest.raises(IngestError) as info:
        ingest(tmp_path / "in", tmp_path / "out")
    assert message in str(info.value), str(info.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]


def test_a_forced_refused_ingest_keeps_the_dataset_it_would_replace(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "bars.csv").write_text(_bars(BOUNDARY))
    ingest(tmp_path / "in", tmp_path / "out")
    (tmp_path / "in" / "bars.csv").write_text(_bars([BOUNDARY[0], ("A.X", "2150-06-01", TINY, 1)]))
    with pytest.raises(IngestError, match="outside the years"):
        ingest(tmp_path / "in", tmp_path / "out", force=True)
    feed = FactorMarketFeed(str(tmp_path / "out" / "bundle"))
    assert feed.get_market_data("B.X", "close", pd.Timestamp(LAST), 1).tolist() == [HUGE]


@pytest.mark.parametrize("column, values, message", [
    pytest.param("volume", pa.array([1, 2 ** 64 - 1], pa.uint64()),
                 "bars.parquet, row 2: volume 18446744073709551615 is above 9007199254740992", id="uint64-volume"),
    pytest.param("code", pa.array([["A.X"], ["A.X"]]), "bars.parquet: column code holds list<element: string> "
                 "values, not codes", id="list-codes"),
    pytest.param("code", pa.array([{"a": "A.X"}, {"a": "A.X"}]), "bars.parquet: column code holds struct<a: string> "
                 "values, not codes", id="struct-codes"),
])
def test_parquet_columns_of_the_wrong_kind_are_refused(tmp_path, column, values, message):
    table = pa.table({"code": ["A.X", "A.X"], "date": [FIRST, LAST], "open": [1.0, 1.0], "high": [1.0, 1.0],
                      "low": [1.0, 1.0], "close": [1.0, 1.0], "volume": [1, 1]})
    table = table.set_column(table.column_names.index(column), column, values)
    (tmp_path / "in").mkdir()
    pq.write_table(table, tmp_path / "in" / "bars.parquet")
    with pytest.raises(IngestError) as info:
        ingest(tmp_path / "in", tmp_path / "out")
    assert message in str(info.value), str(info.value)


def test_the_files_of_one_role_may_write_dates_in_different_forms(tmp_path):
    (tmp_path / "in").mkdir()
    header = "code,date,open,high,low,close,volume\n"
    (tmp_path / "in" / "early.csv").write_text(header + "A.X,20240102,1,1,1,1,5\nA.X,20240103,1,1,1,1,5\n")
    (tmp_path / "in" / "late.csv").write_text(header + "A.X,2024-01-04,1,1,1,1,5\nA.X,2024/01/05 15:00:00,1,1,1,1,5\n")
    result = ingest(["bars=" + str(tmp_path / "in" / "early.csv"), "bars=" + str(tmp_path / "in" / "late.csv")],
                    tmp_path / "out")
    feed = FactorMarketFeed(str(result.path / "bundle"))
    assert feed.get_trading_dates(pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-31")).strftime("%Y%m%d").tolist() == [
        "20240102", "20240103", "20240104", "20240105"]
    # A value of neither form is still named.
    (tmp_path / "in" / "late.csv").write_text(header + "A.X,2024-01-04,1,1,1,1,5\nA.X,240105,1,1,1,1,5\n")
    with pytest.raises(IngestError, match=r"late.csv, line 3: unparseable date '240105' \(expected yyyy-mm-dd or "
                                          r"yyyymmdd\)"):
        ingest(["bars=" + str(tmp_path / "in" / "early.csv"), "bars=" + str(tmp_path / "in" / "late.csv")],
               tmp_path / "out2")


@pytest.mark.parametrize("codes, suffix", [(6000, ".XSHE"), (6000, "." + "X" * 200)], ids=["72KiB", "1.2MiB"])
def test_a_wide_factor_file_of_any_header_size_is_read(tmp_path, codes, suffix):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "bars.csv").write_text(_bars(BOUNDARY))
    names = ["S{:07d}{}".format(k, suffix) for k in range(codes)]
    header = "date," + ",".join(names)
    assert len(header) > 64 * 1024
    rows = ["{},{}".format(day, ",".join(str(k + j) for k in range(codes))) for j, day in enumerate((FIRST, LAST))]
    (tmp_path / "in" / "factor_wide.csv").write_text("\n".join([header] + rows) + "\n")
    result = ingest(tmp_path / "in", tmp_path / "out")
    dates, stored, values = morlith.factor_arrays("wide", path=result.path / "factors")
    assert list(stored) == names and values[1, -1] == codes


@pytest.mark.parametrize("column, row, inside, outside", [
    pytest.param("low", 9, MIN_STORED_PRICE, MIN_STORED_PRICE - 1, id="smallest-stored-price"),
    pytest.param("date", 0, FIRST_YEAR * 10000 + 101, (FIRST_YEAR - 1) * 10000 + 1231, id="first-year"),
    pytest.param("date", 8, LAST_YEAR * 10000 + 1231, (LAST_YEAR + 1) * 10000 + 101, id="last-year"),
])
def test_the_feed_refuses_exactly_past_the_bundle_limits(tmp_path, column, row, inside, outside):
    # The limits the ingest checks are the feed's own: the stored value at the limit loads, one step past is refused.
    from feed_cases import write_labelled_bundle
    from test_market_feed_damage import STOCKS, edit_column, set_value

    for value, loads in ((inside, True), (outside, False)):
        bundle = write_labelled_bundle(tmp_path / str(value))
        edit_column(f"{bundle}/{STOCKS}", column, set_value(row, value))
        if loads:
            FactorMarketFeed(str(bundle))
        else:
            with pytest.raises(ValueError, match="holds {}".format(value if column == "date" else 0.0)):
                FactorMarketFeed(str(bundle))

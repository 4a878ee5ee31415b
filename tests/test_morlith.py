"""The factor store client ``morlith``.

Protects what the market feed and the analysis data source rely on: a list
of ids gives a DataFrame (request order, all-NaN columns for unknown ids,
Timestamp index sliced inclusively at both ends), a single id gives a Series,
an unknown factor gives ``None``; results are fresh objects; the in-process
cache is reused until the file changes.  It also protects the store itself:
factor names can never address a path outside the store, bad tables are
refused before anything is written, and files are Parquet tables that
pandas reads as they are (no pickle); files of the first format (``.npz``)
are still read, and replaced when the factor is written again.
"""

import datetime
import os
import zipfile

import numpy as np
import pandas as pd
import pytest

import morlith
from morlith import _store

DATES = pd.to_datetime(["2019-01-02", "2019-01-03", "2019-01-04", "2019-01-07", "2019-01-08"])


@pytest.fixture(autouse=True)
def fresh_client():
    morlith.close()
    yield
    morlith.close()


@pytest.fixture()
def store(tmp_path):
    directory = tmp_path / "factors"
    morlith.init(directory, create=True)
    table = pd.DataFrame({
        "000001.XSHE": [1.0, 2.0, np.nan, 4.0, 5.0],
        "600000.XSHG": [10.0, 20.0, 30.0, 40.0, 50.0],
        "000002.XSHE": [np.inf, -1.5, 0.0, np.nan, 7.0],
    }, index=DATES)
    morlith.write_factor("pe_ratio", table)
    return directory, table


def test_list_gives_frame_in_request_order(store):
    _, table = store
    frame = morlith.get_factor(["600000.XSHG", "999999.XSHE", "000001.XSHE"], "pe_ratio")
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["600000.XSHG", "999999.XSHE", "000001.XSHE"]
    assert isinstance(frame.index, pd.DatetimeIndex)
    assert list(frame.index) == list(DATES)
    assert (frame.dtypes == np.float64).all()
    np.testing.assert_array_equal(frame["600000.XSHG"], table["600000.XSHG"])
    np.testing.assert_array_equal(frame["000001.XSHE"], table["000001.XSHE"])
    assert frame["999999.XSHE"].isna().all()


def test_special_values_round_trip(store):
    _, table = store
    series = morlith.get_factor("000002.XSHE", "pe_ratio")
    np.testing.assert_array_equal(series.to_numpy(), table["000002.XSHE"].to_numpy())


def test_str_gives_series_named_by_the_id(store):
    series = morlith.get_factor("000001.XSHE", "pe_ratio", start_date="2019-01-03")
    assert isinstance(series, pd.Series) and series.name == "000001.XSHE"
    np.testing.assert_array_equal(series.to_numpy(), [2.0, np.nan, 4.0, 5.0])
    assert list(series.index) == list(DATES[1:])
    # the feed masks a Series with a boolean array
    assert list(series[np.array([True, False, False, True])]) == [2.0, 5.0]
    missing = morlith.get_factor("999999.XSHE", "pe_ratio")
    assert len(missing) == len(DATES) and missing.isna().all()


def test_unknown_factor_is_none(store):
    assert morlith.get_factor(["000001.XSHE"], "market_cap") is None
    assert morlith.get_factor("000001.XSHE", "date") is None


@pytest.mark.parametrize("start, end, expected", [
    (None, None, DATES),
    ("2019-01-03", "2019-01-07", DATES[1:4]),
    (pd.Timestamp("2019-01-03"), pd.Timestamp("2019-01-03"), DATES[1:2]),
    # weekend bounds: the nearest trading dates inside the range
    ("2019-01-05", "2019-01-06", DATES[:0]),
    ("2019-01-05", None, DATES[3:]),
    (None, "2019-01-06", DATES[:3]),
    # time of day and type of the value do not matter, only the day
    (pd.Timestamp("2019-01-04 15:00"), pd.Timestamp("2019-01-07 09:30"), DATES[2:4]),
    (datetime.date(2019, 1, 4), np.datetime64("2019-01-07"), DATES[2:4]),
    (20190104, 20190107, DATES[2:4]),
    # start after end, and ranges outside the table
    ("2019-01-08", "2019-01-02", DATES[:0]),
    ("2018-01-01", "2018-12-31", DATES[:0]),
    ("2019-01-08", "2030-01-01", DATES[4:]),
], ids=["whole", "inclusive", "single-day", "weekend-only", "start-on-weekend", "end-on-weekend",
        "with-time", "date-and-datetime64", "int-keys", "reversed", "before", "last-day"])
def test_date_range_is_inclusive(store, start, end, expected):
    frame = morlith.get_factor(["600000.XSHG"], "pe_ratio", start_date=start, end_date=end)
    assert list(frame.index) == list(expected)
    series = morlith.get_factor("600000.XSHG", "pe_ratio", start_date=start, end_date=end)
    assert list(series.index) == list(expected)


def test_end_date_is_the_last_label(store):
    # the feed checks that the table ends on the end date it asked for
    frame = morlith.get_factor(["000001.XSHE"], "pe_ratio", start_date="2019-01-02", end_date="2019-01-07")
    assert frame.index[-1] == pd.Timestamp("2019-01-07")


@pytest.mark.parametrize("value", ["2019-02-30", "not a date", 2019010, True, 1.5],
                         ids=["impossible", "text", "short-int", "bool", "float"])
def test_bad_dates_are_rejected(store, value):
    with pytest.raises((ValueError, TypeError), match="start_date"):
        morlith.get_factor(["000001.XSHE"], "pe_ratio", start_date=value)


def test_factor_arrays_are_the_whole_table_read_only_and_shared(store, tmp_path):
    _, table = store
    index, ids, values = morlith.factor_arrays("pe_ratio")
    assert list(index) == list(DATES) and ids == list(table.columns)
    np.testing.assert_array_equal(values, table.to_numpy())
    assert not values.flags.writeable
    assert morlith.factor_arrays("pe_ratio")[2] is values  # the cached table, not a copy
    assert morlith.factor_arrays("market_cap") is None
    assert morlith.factor_arrays("pe_ratio", path=tmp_path / "elsewhere") is None


def test_results_are_fresh_objects(store):
    frame = morlith.get_factor(["000001.XSHE"], "pe_ratio")
    frame.iloc[0, 0] = -99.0
    series = morlith.get_factor("000001.XSHE", "pe_ratio")
    series.iloc[1] = -99.0
    again = morlith.get_factor(["000001.XSHE"], "pe_ratio")
    assert again.iloc[0, 0] == 1.0 and again.iloc[1, 0] == 2.0


def test_cache_is_reused_until_the_file_changes(store, monkeypatch):
    directory, table = store
    reads = []
    original = _store._read_parquet_file
    monkeypatch.setattr(_store, "_read_parquet_file", lambda *a: reads.append(a[1]) or original(*a))
    for _ in range(3):
        morlith.get_factor(["000001.XSHE"], "pe_ratio")
    assert len(reads) == 1
    morlith.write_factor("pe_ratio", table * 2)
    assert morlith.get_factor("600000.XSHG", "pe_ratio").iloc[0] == 20.0
    assert len(reads) == 2
    os.unlink(directory / "pe_ratio.parquet")
    assert morlith.get_factor("600000.XSHG", "pe_ratio") is None


def test_a_file_replaced_by_another_process_is_reloaded(store, tmp_path):
    directory, table = store
    assert morlith.get_factor("600000.XSHG", "pe_ratio").iloc[0] == 10.0
    other = tmp_path / "other"
    written = morlith.write_factor("pe_ratio", table + 1, path=other)
    os.replace(written, directory / "pe_ratio.parquet")
    assert morlith.get_factor("600000.XSHG", "pe_ratio").iloc[0] == 11.0


def test_switching_stores_switches_answers(store, tmp_path):
    assert morlith.get_factor("600000.XSHG", "pe_ratio") is not None
    morlith.init(tmp_path / "empty", create=True)
    assert morlith.get_factor("600000.XSHG", "pe_ratio") is None
    assert morlith.list_factors() == []


def test_state_errors(tmp_path):
    with pytest.raises(morlith.StoreNotInitialized, match=r"morlith.init\(path\)"):
        morlith.get_factor(["000001.XSHE"], "pe_ratio")
    with pytest.raises(morlith.StoreNotInitialized):
        morlith.write_factor("pe_ratio", pd.DataFrame(index=DATES))
    with pytest.raises(FileNotFoundError, match="does not exist"):
        morlith.init(tmp_path / "missing")
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        morlith.init(tmp_path / "file")
    assert morlith.current_store() is None
    morlith.init(tmp_path)
    assert morlith.current_store() == tmp_path
    morlith.close()
    with pytest.raises(morlith.StoreNotInitialized):
        morlith.list_factors()


UNSAFE_NAMES = ["../pe_ratio", "sub/pe_ratio", "sub\\pe_ratio", "..", ".", "", ".hidden", "pe.ratio",
                "pe ratio", "1day", "pe_ratio\x00", "/etc/passwd", "x" * 129, None, 5]


@pytest.mark.parametrize("name", UNSAFE_NAMES, ids=[repr(n)[:20] for n in UNSAFE_NAMES])
def test_unsafe_names_are_rejected(store, tmp_path, name):
    directory, table = store
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    with pytest.raises(morlith.InvalidFactorName):
        morlith.write_factor(name, table)
    with pytest.raises(morlith.InvalidFactorName):
        morlith.get_factor(["000001.XSHE"], name)
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


def test_name_rules_allow_identifiers(tmp_path):
    morlith.init(tmp_path)
    for name in ("pe_ratio", "EP", "_private", "ret_20d", "x" * 128):
        morlith.write_factor(name, pd.DataFrame({"A": [1.0]}, index=DATES[:1]))
    assert morlith.list_factors() == sorted(["pe_ratio", "EP", "_private", "ret_20d", "x" * 128])


BAD_TABLES = [
    ("not-a-frame", pd.Series([1.0], index=DATES[:1]), "DataFrame"),
    ("int-index", pd.DataFrame({"A": [1.0]}, index=[20190102]), "DatetimeIndex"),
    ("tz-aware", pd.DataFrame({"A": [1.0]}, index=DATES[:1].tz_localize("UTC")), "time zone"),
    ("intraday", pd.DataFrame({"A": [1.0]}, index=pd.to_datetime(["2019-01-02 15:00"])), "midnight"),
    ("descending", pd.DataFrame({"A": [1.0, 2.0]}, index=DATES[:2][::-1]), "ascending"),
    ("repeated-date", pd.DataFrame({"A": [1.0, 2.0]}, index=DATES[[0, 0]]), "ascending"),
    ("nat", pd.DataFrame({"A": [1.0]}, index=pd.DatetimeIndex([pd.NaT])), "NaT"),
    ("int-column", pd.DataFrame({1: [1.0]}, index=DATES[:1]), "order_book_id"),
    ("repeated-column", pd.DataFrame([[1.0, 2.0]], index=DATES[:1], columns=["A", "A"]), "unique"),
    ("text-values", pd.DataFrame({"A": ["high"]}, index=DATES[:1]), "numbers"),
]


@pytest.mark.parametrize("table, message", [c[1:] for c in BAD_TABLES], ids=[c[0] for c in BAD_TABLES])
def test_bad_tables_are_refused_and_nothing_is_written(store, table, message):
    directory, _ = store
    before = sorted(os.listdir(directory))
    with pytest.raises(morlith.InvalidFactorTable, match=message):
        morlith.write_factor("pe_ratio", table)
    assert sorted(os.listdir(directory)) == before
    assert morlith.get_factor("600000.XSHG", "pe_ratio").iloc[0] == 10.0


def test_files_are_parquet_tables_and_byte_identical(store, tmp_path):
    directory, table = store
    first = (directory / "pe_ratio.parquet").read_bytes()
    morlith.write_factor("pe_ratio", table.copy())
    assert (directory / "pe_ratio.parquet").read_bytes() == first
    assert os.listdir(directory) == ["pe_ratio.parquet"]  # no temporary left behind
    # What pandas reads without morlith: date column first, one column per id.
    read = pd.read_parquet(directory / "pe_ratio.parquet").set_index("date")
    assert list(read.columns) == list(table.columns)
    assert [day.isoformat() for day in read.index] == [day.date().isoformat() for day in DATES]
    np.testing.assert_array_equal(read.to_numpy(), table.to_numpy())


def _write_first_format(path, dates, ids, values):
    with zipfile.ZipFile(path, "w") as archive:
        for name, array in (("format_version", np.array(1, dtype=np.int64)), ("dates", dates),
                            ("order_book_ids", ids), ("values", values)):
            with archive.open(name + ".npy", "w") as member:
                np.lib.format.write_array(member, array, allow_pickle=False)


def test_files_of_the_first_format_are_read_then_replaced(tmp_path):
    directory = tmp_path / "old_store"
    directory.mkdir()
    _write_first_format(directory / "pe_ratio.npz", np.array([20190102, 20190104], dtype=np.int64),
                        np.array(["A", "B"]), np.array([[1.0, np.nan], [3.0, 4.0]]))
    morlith.init(directory)
    assert morlith.list_factors() == ["pe_ratio"]
    frame = morlith.get_factor(["B", "A"], "pe_ratio", start_date=20190103)
    assert list(frame.index) == [pd.Timestamp("2019-01-04")]
    assert frame.iloc[0].tolist() == [4.0, 3.0]
    morlith.write_factor("pe_ratio", frame * 10)
    assert os.listdir(directory) == ["pe_ratio.parquet"]
    assert morlith.get_factor("A", "pe_ratio").tolist() == [30.0]


def test_empty_and_extra_files(store):
    directory, _ = store
    morlith.write_factor("empty_one", pd.DataFrame(index=pd.DatetimeIndex([])))
    (directory / "notes.txt").write_text("not a factor")
    (directory / "bad name.parquet").write_bytes(b"")
    assert morlith.list_factors() == ["empty_one", "pe_ratio"]
    frame = morlith.get_factor(["000001.XSHE"], "empty_one")
    assert frame.shape == (0, 1)


@pytest.mark.parametrize("suffix, content", [
    (".npz", b"garbage"),
    (".npz", "object-array"),
    (".npz", "missing-member"),
    (".parquet", b"garbage"),
    (".parquet", "no-date-column"),
    (".parquet", "text-column"),
], ids=["npz-not-a-zip", "npz-pickled-object-array", "npz-missing-member", "parquet-garbage",
        "parquet-no-date", "parquet-text-values"])
def test_corrupt_files_raise(store, suffix, content):
    directory, _ = store
    path = directory / ("broken" + suffix)
    if content == "object-array":
        np.savez(path, format_version=np.array(1), dates=np.array([20190102]),
                 order_book_ids=np.array(["A"], dtype=object), values=np.zeros((1, 1)))
    elif content == "missing-member":
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("dates.npy", b"")
    elif content == "no-date-column":
        pd.DataFrame({"A": [1.0]}).to_parquet(path)
    elif content == "text-column":
        pd.DataFrame({"date": DATES[:1].date, "A": ["high"]}).to_parquet(path)
    else:
        path.write_bytes(content)
    with pytest.raises(morlith.CorruptFactorFile):
        morlith.get_factor(["A"], "broken")


def test_bad_id_arguments(store):
    with pytest.raises(TypeError, match="strings"):
        morlith.get_factor(["000001.XSHE", 600000], "pe_ratio")
    with pytest.raises(TypeError, match="sequence"):
        morlith.get_factor(600000, "pe_ratio")
    frame = morlith.get_factor(("000001.XSHE", "000001.XSHE"), "pe_ratio")
    assert frame.shape == (5, 2)
    assert morlith.get_factor([], "pe_ratio").shape == (5, 0)


# --------------------------------------------------------------------------
# hostile and damaged files: each is refused naming the file, before it
# takes the memory it claims
# --------------------------------------------------------------------------

def _parquet(path, dates, columns):
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.table({"date": dates, **columns}), path)


def _zip_member(path, name, payload, compression=zipfile.ZIP_STORED, members=None):
    """A first-format file whose member `name` is `payload`; the other members are valid."""
    arrays = {"format_version": np.array(1, dtype=np.int64), "dates": np.array([20190102], dtype=np.int64),
              "order_book_ids": np.array(["A"]), "values": np.zeros((1, 1))}
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        for member, array in arrays.items():
            if member == name:
                archive.writestr(member + ".npy", payload)
            else:
                with archive.open(member + ".npy", "w") as handle:
                    np.lib.format.write_array(handle, array, allow_pickle=False)


def _npy_header(shape, dtype="<f8"):
    import io

    out = io.BytesIO()
    np.lib.format.write_array_header_1_0(out, {"descr": dtype, "fortran_order": False, "shape": shape})
    return out.getvalue()


def _bomb(path):
    header = _npy_header((1, 1))
    _zip_member(path, "values", header + b"\0" * 8 + b"\0" * 50_000_000, compression=zipfile.ZIP_DEFLATED)


def _damaged_deflate(path):
    _zip_member(path, "values", _npy_header((1, 1)) + bytes(8) * 1000, compression=zipfile.ZIP_DEFLATED)
    data = bytearray(path.read_bytes())
    info = zipfile.ZipFile(path).getinfo("values.npy")
    start = info.header_offset + 30 + len(info.filename) + len(info.extra)
    data[start:start + 20] = b"\xff" * 20
    path.write_bytes(bytes(data))


HOSTILE = {
    # dates of another form or beyond what a date index holds
    "int-dates-not-days": ("parquet", lambda p: _parquet(p, np.array([20190102, 20190230], np.int32),
                                                        {"A": [1.0, 2.0]}),
                           morlith.CorruptFactorFile, "holds 20190230 at row 2, which is no date yyyymmdd"),
    "int-dates-days-since-1970": ("parquet", lambda p: _parquet(p, np.array([17898, 17899], np.int32),
                                                               {"A": [1.0, 2.0]}),
                                  morlith.CorruptFactorFile, "holds 17898 at row 1, which is no date"),
    "dates-past-the-index": ("parquet", lambda p: _parquet(p, [datetime.date(2019, 1, 2), datetime.date(3000, 1, 1)],
                                                          {"A": [1.0, 2.0]}),
                             morlith.CorruptFactorFile, "holds 3000-01-01 at row 2, outside the years 1678 to 2261"),
    "descending-int-dates": ("parquet", lambda p: _parquet(p, np.array([20190103, 20190102]), {"A": [1.0, 2.0]}),
                             morlith.CorruptFactorFile, "not strictly ascending (row 2 holds 20190102)"),
    # shapes that would take more memory than the limit
    "too-many-cells": ("parquet", lambda p: _parquet(p, [datetime.date(2019, 1, 2)] * 3,
                                                    {f"S{k}": [1.0] * 3 for k in range(40)}),
                       morlith.FactorTooLarge, "3 dates x 40 order_book_ids = 120 values, more than the limit of 100"),
    "npz-claims-a-huge-shape": ("npz", lambda p: _zip_member(p, "values", _npy_header((2 ** 40, 2 ** 20))),
                                morlith.FactorTooLarge, "1,099,511,627,776 dates x 1,048,576 order_book_ids"),
    "npz-claims-more-than-it-holds": ("npz", lambda p: _zip_member(p, "values", _npy_header((5, 5))),
                                      morlith.CorruptFactorFile, "claims 25 values but holds"),
    "npz-compression-bomb": ("npz", _bomb, morlith.FactorTooLarge, "more than 200 times"),
    "npz-damaged-deflate": ("npz", _damaged_deflate, morlith.CorruptFactorFile, "is not a readable factor file"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_files_are_refused_naming_the_file(tmp_path, case):
    suffix, make, error, words = HOSTILE[case]
    path = tmp_path / f"hostile.{suffix}"
    make(path)
    morlith.init(tmp_path)
    previous = morlith.set_limits(max_cells=100)
    try:
        with pytest.raises(error) as info:
            morlith.get_factor(["A"], "hostile")
    finally:
        morlith.set_limits(**previous)
    assert str(path) in str(info.value) and words in str(info.value), str(info.value)


def test_integer_date_keys_are_read_as_dates(tmp_path):
    """A date column of yyyymmdd integers (a common export) means those days, not days since 1970."""
    _parquet(tmp_path / "keyed.parquet", np.array([20190102, 20190104], np.int32), {"A": [1.0, 2.0]})
    morlith.init(tmp_path)
    series = morlith.get_factor("A", "keyed")
    assert list(series.index) == [pd.Timestamp("2019-01-02"), pd.Timestamp("2019-01-04")]
    assert series.tolist() == [1.0, 2.0]


def test_limits_are_options(tmp_path):
    _parquet(tmp_path / "wide.parquet", list(DATES[:3].date), {f"S{k}": [1.0] * 3 for k in range(40)})
    morlith.init(tmp_path)
    previous = morlith.set_limits(max_cells=119)
    try:
        with pytest.raises(morlith.FactorTooLarge):
            morlith.get_factor(["S0"], "wide")
        morlith.set_limits(max_cells=120)
        assert morlith.get_factor(["S0"], "wide").shape == (3, 1)
        with pytest.raises(ValueError, match="positive number"):
            morlith.set_limits(max_expansion=0)
    finally:
        morlith.set_limits(**previous)
    assert previous == {"max_cells": morlith._store.MAX_CELLS, "max_expansion": morlith._store.MAX_EXPANSION}


def test_links_are_followed_only_inside_the_store(store, tmp_path):
    directory, table = store
    outside = tmp_path / "outside"
    written = morlith.write_factor("secret", table, path=outside)
    (directory / "leaked.parquet").symlink_to(written)
    (directory / "alias.parquet").symlink_to(directory / "pe_ratio.parquet")
    (directory / "dangling.parquet").symlink_to(directory / "gone.parquet")
    with pytest.raises(morlith.CorruptFactorFile, match="outside the store"):
        morlith.get_factor(["600000.XSHG"], "leaked")
    with pytest.raises(morlith.CorruptFactorFile, match="which does not exist"):
        morlith.get_factor(["600000.XSHG"], "dangling")
    assert morlith.get_factor("600000.XSHG", "alias").iloc[0] == 10.0


def test_short_processes_that_read_a_factor_exit_cleanly(store):
    """A process that reads a factor (and fails to read a damaged one) and exits at once ends with status 0.

    50 processes, side by side: an exit while pyarrow still held a Python file object aborted some of them.
    """
    import subprocess
    import sys
    from concurrent.futures import ThreadPoolExecutor

    directory, _ = store
    (directory / "broken.parquet").write_bytes((directory / "pe_ratio.parquet").read_bytes()[:-40])
    source = os.path.dirname(os.path.dirname(morlith.__file__))
    code = ("import morlith; morlith.init({!r}); "
            "assert morlith.get_factor('600000.XSHG', 'pe_ratio').iloc[0] == 10.0\n"
            "try:\n    morlith.get_factor(['A'], 'broken')\nexcept morlith.CorruptFactorFile:\n    pass\n"
            "else:\n    raise SystemExit('a damaged file was read')").format(os.fspath(directory))
    environment = dict(os.environ, PYTHONPATH=source)

    def run(_):
        return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True,
                              timeout=120)

    with ThreadPoolExecutor(max_workers=min(16, os.cpu_count() or 4)) as pool:
        results = list(pool.map(run, range(50)))
    failed = [(r.returncode, r.stderr.strip().splitlines()[-1:]) for r in results if r.returncode != 0]
    assert not failed, failed

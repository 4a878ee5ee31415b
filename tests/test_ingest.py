"""Bringing one's own data in: vendor files -> ``vantrel.ingest`` -> dataset.

Protects what a researcher relies on after an ingest: the feed and the data
source answer exactly what the source rows say (bars, suspensions, listing
dates, forward-adjusted windows, factors, dated industries, ST periods,
index membership); CSV, gzipped CSV and Parquet of the same rows give the
same dataset; both adjustment forms give the same adjusted prices; what is
derived is derived soundly and reported; and nothing is written, or
replaced, unless the whole input is valid (a SIGKILL mid-way leaves the
previous dataset usable).
"""

import hashlib
import os
import re
import pathlib
import signal
import subprocess
import sys
import textwrap

import bcolz
import numpy as np
import pandas as pd
import pytest

import morlith
from vantrel.data.datasource import BundleDataSource, read_instruments
from vantrel.execute.market_feed import FactorMarketFeed
from vantrel.ingest import IngestError, ingest
from vantrel.data.sample import random_dataset


@pytest.fixture(autouse=True)
def fresh_client():
    morlith.close()
    yield
    morlith.close()


def _key_text(key):
    return None if key is None or pd.isna(key) else "{:04d}-{:02d}-{:02d}".format(
        int(key) // 10000, int(key) // 100 % 100, int(key) % 100)


def vendor_frames(description):
    """The dataset's content in the column names and shapes a common vendor export uses."""
    market = description.bundle
    daily = []
    for code, bars in market.stock_bars.items():
        events = market.ex_factors.get(code, [])
        keys = np.array([key for key, _ in events], dtype=np.int64)
        factors = np.array([factor for _, factor in events])
        at = np.searchsorted(keys, bars["date"].to_numpy(), side="right") - 1
        adj = np.where(at >= 0, factors[np.maximum(at, 0)], 1.0) if len(keys) else np.ones(len(bars))
        daily.append(pd.DataFrame({
            "ts_code": code, "trade_date": bars["date"].astype(str), "open": bars["open"], "high": bars["high"],
            "low": bars["low"], "close": bars["close"], "vol": bars["volume"], "amount": bars["total_turnover"],
            "adj_factor": adj}))
    index_daily = pd.concat([bars.assign(ts_code=code) for code, bars in market.index_bars.items()]).rename(
        columns={"date": "trade_date", "volume": "vol", "total_turnover": "amount"})
    index_daily["trade_date"] = index_daily["trade_date"].astype(str)
    basic = pd.DataFrame([{
        "ts_code": record["order_book_id"], "name": record["symbol"],
        "type": "stock" if record["type"] == "CS" else "index",
        "list_date": None if record["listed_date"] == "0000-00-00" else record["listed_date"],
        "delist_date": None if record["de_listed_date"] == "0000-00-00" else record["de_listed_date"],
    } for record in market.instruments])
    factors = []
    for name, table in description.factors.items():
        long = table.stack(future_stack=True).rename(name)
        factors.append(long)
    factors = pd.concat(factors, axis=1).dropna(how="all").reset_index()
    factors.columns = ["trade_date", "ts_code"] + list(factors.columns[2:])
    factors["trade_date"] = factors["trade_date"].dt.strftime("%Y%m%d")

    def periods(frame, **names):
        out = frame.rename(columns=names).copy()
        for column in ("in_date", "out_date", "start_date", "end_date"):
            if column in out:
                out[column] = [_key_text(key) for key in out[column]]
        return out

    return {
        "daily": pd.concat(daily, ignore_index=True),
        "index_daily": index_daily,
        "stock_basic": basic,
        "factors": factors,
        "industry": periods(description.industries, code="ts_code", industry="industry_name"),
        "st": periods(description.st, code="ts_code"),
        "index_members": periods(description.index_members, index="index_code", code="con_code",
                                 start_date="in_date", end_date="out_date"),
    }


def write_frames(frames, directory, suffix):
    directory.mkdir(parents=True, exist_ok=True)
    for name, frame in frames.items():
        path = directory / (name + suffix)
        if suffix == ".parquet":
            frame.to_parquet(path, index=False)
        else:
            frame.to_csv(path, index=False)
    return directory


@pytest.fixture(scope="module")
def source_dataset(tmp_path_factory):
    return random_dataset(tmp_path_factory.mktemp("source") / "data", n_stocks=40, n_indexes=2,
                          start="2018-01-02", end="2019-06-28", seed=4, n_industries=6)


@pytest.fixture(scope="module")
def frames(source_dataset):
    return vendor_frames(source_dataset)


@pytest.fixture(scope="module")
def ingested(source_dataset, frames, tmp_path_factory):
    root = tmp_path_factory.mktemp("ingested")
    write_frames(frames, root / "csv", ".csv.gz")
    result = ingest(root / "csv", root / "dataset")
    return result


def test_feed_answers_equal_the_source_rows(source_dataset, ingested):
    original = FactorMarketFeed(str(source_dataset.layout.bundle))
    feed = FactorMarketFeed(str(ingested.path / "bundle"))
    calendar = original.get_trading_dates(pd.Timestamp("2018-01-02"), pd.Timestamp("2019-06-28"))
    assert list(feed.get_trading_dates(calendar[0], calendar[-1])) == list(calendar)
    market = source_dataset.bundle
    for code in list(market.stock_bars) + list(market.index_bars):
        assert feed.listed_date(code) == original.listed_date(code) or original.listed_date(code) is None
        if code in market.stock_bars:
            np.testing.assert_array_equal(feed.is_suspended(code, calendar[0], calendar[-1]),
                                          original.is_suspended(code, calendar[0], calendar[-1]))
        for day in calendar[5::23]:
            for field in ("open", "close", "high", "low", "volume", "total_turnover"):
                try:
                    expected = original.get_market_data(code, field, day, 40)
                except Exception as exc:  # before the first bar: the same refusal
                    with pytest.raises(type(exc)):
                        feed.get_market_data(code, field, day, 40)
                    continue
                np.testing.assert_array_equal(feed.get_market_data(code, field, day, 40), expected)


def test_data_source_answers_equal_the_source_rows(source_dataset, ingested):
    original = BundleDataSource(source_dataset.layout.bundle, source_dataset.layout.factors,
                                meta_dir=source_dataset.layout.meta)
    source = BundleDataSource(ingested.path / "bundle", ingested.path / "factors", meta_dir=ingested.path / "meta")
    stocks = list(source_dataset.bundle.stock_bars)
    changes = source_dataset.industries[source_dataset.industries["end_date"].notna()]
    days = [pd.Timestamp(_key_text(key)) for key in changes["end_date"]][:3] + list(
        original.trading_calendar[::60])
    for day in days:
        pd.testing.assert_series_equal(source.get_industry_tag(stocks, day), original.get_industry_tag(stocks, day))
        pd.testing.assert_series_equal(source.is_st_stock(stocks, day), original.is_st_stock(stocks, day))
        pd.testing.assert_series_equal(source.get_market_cap(stocks, day), original.get_market_cap(stocks, day))
    pd.testing.assert_frame_equal(source.get_price_change_rate(stocks, days[3], days[-1]),
                                  original.get_price_change_rate(stocks, days[3], days[-1]))
    from vantrel.data.metadata import MetaData

    mine, theirs = MetaData(ingested.path / "meta"), MetaData(source_dataset.layout.meta)
    keys = np.array([20180102, 20180702, 20181228, 20190102, 20190628])
    for index in ("000300.XSHG", "000905.XSHG"):
        np.testing.assert_array_equal(mine.index_member_mask(index, keys, stocks),
                                      theirs.index_member_mask(index, keys, stocks))


def test_ingest_reports_what_it_derived(ingested):
    notes = "\n".join(ingested.notes)
    assert "calendar: the union of the index bars' dates" in notes
    assert "adjustment: the per-day factor column" in notes
    # Stocks of listing date 0000-00-00 are written with their first bar as listing date.
    assert "listing date derived from the first bar for" in notes
    assert ingested.counts["factors"] == ["market_cap", "pe_ratio", "turnover_rate"]
    assert ingested.warnings == []


def _dataset_content(root):
    """Everything a reader sees of a dataset, as plain values (bcolz files carry no stable bytes)."""
    content = {"instruments": read_instruments(root / "bundle")}
    for table in ("stocks", "indexes", "ex_cum_factor"):
        ctable = bcolz.open(str(root / "bundle" / (table + ".bcolz")), "r")
        content[table] = ({name: ctable[name][:].tolist() for name in ctable.names}, dict(ctable.attrs["line_map"]))
    content["calendar"] = bcolz.open(str(root / "bundle" / "trading_dates.bcolz"), "r")[:].tolist()
    for folder in ("factors", "meta"):
        for path in sorted((root / folder).iterdir()):
            content[path.name] = hashlib.sha256(path.read_bytes()).hexdigest()
    return content


def test_csv_and_parquet_give_identical_datasets(frames, ingested, tmp_path):
    write_frames(frames, tmp_path / "parquet", ".parquet")
    write_frames(frames, tmp_path / "csv", ".csv")
    from_parquet = ingest(tmp_path / "parquet", tmp_path / "from_parquet")
    from_csv = ingest(tmp_path / "csv", tmp_path / "from_csv")
    expected = _dataset_content(ingested.path)
    assert _dataset_content(from_parquet.path) == expected
    assert _dataset_content(from_csv.path) == expected


def test_both_adjustment_forms_give_the_vendors_adjusted_prices(source_dataset, frames, tmp_path):
    """Forward-adjusted windows = the vendor's back-adjusted prices (close x factor) rescaled to the window's end."""
    daily = frames["daily"]
    step = daily.groupby("ts_code")["adj_factor"].transform(lambda f: f / f.shift())
    events = daily[step.notna() & (step != 1.0)].assign(ratio=step)[["ts_code", "trade_date", "ratio"]]
    by_events = dict(frames, daily=daily.drop(columns="adj_factor"), ex_rights=events)
    write_frames(by_events, tmp_path / "events", ".csv")
    write_frames(frames, tmp_path / "column", ".csv")
    column = FactorMarketFeed(str(ingest(tmp_path / "column", tmp_path / "a").path / "bundle"))
    result = ingest(tmp_path / "events", tmp_path / "b")
    assert "adjustment: the ex-rights events" in "\n".join(result.notes)
    evented = FactorMarketFeed(str(result.path / "bundle"))
    checked = 0
    for code, rows in daily.groupby("ts_code"):
        rows = rows[rows["vol"] > 0]
        if rows["adj_factor"].nunique() < 2:
            continue
        for end in range(30, len(rows), 97):
            window = rows.iloc[end - 30:end]
            day = pd.Timestamp(window["trade_date"].iloc[-1])
            vendor = (window["close"] * window["adj_factor"] / window["adj_factor"].iloc[-1]).to_numpy()
            np.testing.assert_allclose(column.get_market_data(code, "close", day, 30), vendor, rtol=1e-12)
            np.testing.assert_allclose(evented.get_market_data(code, "close", day, 30), vendor, rtol=1e-9)
            checked += 1
    assert checked > 20


# --------------------------------------------------------------------------
# a hand-made market: every rule and every error
# --------------------------------------------------------------------------

DAYS = ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08", "2020-01-09"]


def small_market():
    """Three stocks and one index over six trading days.

    A: a plain stock; B: no bar on 01-06 (a hole inside its life: a suspension) and an
    ex-rights day on 01-07 (factor 1 -> 2, the close halves); C: lists on 01-06, no
    listing date given (derived from its first bar).
    """
    rows = []
    for k, day in enumerate(DAYS):
        rows.append(("A.X", day, 10.0 + k, 10.5 + k, 9.5 + k, 10.2 + k, 1000, 10200.0, 1.0))
        if day != "2020-01-06":
            close = 20.0 if day < "2020-01-07" else 10.0
            rows.append(("B.X", day, close, close + 0.5, close - 0.5, close, 500, 5000.0,
                         1.0 if day < "2020-01-07" else 2.0))
        if day >= "2020-01-06":
            rows.append(("C.X", day, 5.0, 5.2, 4.9, 5.1, 300, 1500.0, 1.0))
    bars = pd.DataFrame(rows, columns=["code", "date", "open", "high", "low", "close", "volume", "amount",
                                       "adj_factor"])
    index = pd.DataFrame({"code": "IDX", "date": DAYS, "open": 3000.0, "high": 3010.0, "low": 2990.0,
                          "close": 3005.0, "volume": 1e9, "amount": 3e12})
    instruments = pd.DataFrame({"code": ["A.X", "B.X", "C.X", "IDX"], "type": ["stock", "stock", "CS", "index"],
                                "list_date": ["2010-05-04", "2012-01-09", None, "2005-01-04"]})
    industry = pd.DataFrame({"code": ["A.X", "A.X", "B.X"], "industry": ["Banks", "Insurance", "Steel"],
                             "start_date": [None, "2020-01-07", None], "end_date": ["2020-01-06", None, None]})
    factors = pd.DataFrame({"date": DAYS * 2, "code": ["A.X"] * 6 + ["B.X"] * 6,
                            "market_cap": np.arange(12, dtype=float) + 1})
    members = pd.DataFrame({"index": ["IDX", "IDX", "IDX"], "code": ["A.X", "B.X", "C.X"],
                            "start_date": ["2020-01-02", "2020-01-02", "2020-01-07"],
                            "end_date": [None, "2020-01-06", None]})
    st = pd.DataFrame({"code": ["B.X"], "start_date": ["2020-01-03"], "end_date": ["2020-01-06"]})
    return {"bars": bars, "index_bars": index, "instruments": instruments, "industry": industry,
            "factors": factors, "index_members": members, "st": st}


def test_hand_made_market(tmp_path):
    result = ingest(write_frames(small_market(), tmp_path / "in", ".csv"), tmp_path / "out")
    notes = "\n".join(result.notes)
    assert "1 missing bar of 1 stock" in notes and "calendar: the union of the index bars' dates (6" in notes
    assert "listing date derived from the first bar for 1 record" in notes
    feed = FactorMarketFeed(str(result.path / "bundle"))
    first, last = pd.Timestamp(DAYS[0]), pd.Timestamp(DAYS[-1])
    assert feed.is_suspended("B.X", first, last).tolist() == [False, False, True, False, False, False]
    assert feed.listed_date("C.X") == pd.Timestamp("2020-01-06")
    # Before the ex-rights day the close was 20 at factor 1; adjusted to 01-08 (factor 2) it reads 10.
    assert feed.get_market_data("B.X", "close", pd.Timestamp("2020-01-08"), 4).tolist() == [10.0, 10.0, 10.0, 10.0]
    source = BundleDataSource(result.path / "bundle", result.path / "factors", meta_dir=result.path / "meta")
    assert source.get_industry_tag(["A.X", "B.X", "C.X"], "2020-01-06").to_dict() == {"A.X": "Banks",
                                                                                      "B.X": "Steel"}
    assert source.get_industry_tag(["A.X"], "2020-01-07").to_dict() == {"A.X": "Insurance"}
    assert source.is_st_stock(["A.X", "B.X"], "2020-01-06").tolist() == [False, True]
    assert source.is_st_stock(["B.X"], "2020-01-07").tolist() == [False]
    assert source.get_market_cap(["A.X", "B.X", "C.X"], "2020-01-03").to_dict() == {"A.X": 2.0, "B.X": 8.0}
    from vantrel.data.metadata import apply_universe_index, universe_index_members

    meta = result.path / "meta"
    assert universe_index_members(meta, "IDX", pd.Timestamp(DAYS[3]), last) == ["A.X", "C.X"]
    values = pd.DataFrame(1.0, index=pd.DatetimeIndex(DAYS), columns=["A.X", "B.X", "C.X"])
    masked = apply_universe_index(values, meta, "IDX")
    assert masked.notna().astype(int).to_numpy().T.tolist() == [
        [1, 1, 1, 1, 1, 1], [1, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]]


def test_calendar_source_given_or_union_of_all_bars(tmp_path):
    market = small_market()
    without_index = {name: frame for name, frame in market.items() if name != "index_bars"}
    without_index["instruments"] = market["instruments"].iloc[:3]
    without_index["index_members"] = market["index_members"].iloc[:0]
    result = ingest(write_frames(without_index, tmp_path / "a", ".csv"), tmp_path / "out_a")
    assert "calendar: the union of all bars' dates (6 trading days" in result.notes[0]
    market["calendar"] = pd.DataFrame({"cal_date": DAYS + ["2020-01-10"]})
    result = ingest(write_frames(market, tmp_path / "b", ".csv"), tmp_path / "out_b")
    assert result.notes[0].startswith("calendar: given by calendar.csv (7 trading days")
    # A stock without delisting date whose bars end before the calendar does shows as holes.
    from vantrel.ingest.info import describe

    assert describe(result.path)["holes"] == {"A.X": 1, "B.X": 1, "C.X": 1}


def _change(role, edit):
    def apply(market):
        market[role] = edit(market[role].copy())
        return market
    return apply


def _set(frame, row, column, value):
    frame[column] = frame[column].astype(object)
    frame.loc[row, column] = value
    return frame


MALFORMED = [
    ("duplicate-row", _change("bars", lambda f: pd.concat([f, f.iloc[[3]]], ignore_index=True)),
     r"bars.csv, line 17: duplicate bar of B.X on 2020-01-03 \(also bars.csv, line 5\)"),
    ("zero-price", _change("bars", lambda f: _set(f, 4, "close", 0.0)),
     r"bars.csv, line 6 \(A.X 2020-01-06\): close price 0.0 is not a positive number"),
    ("missing-price", _change("bars", lambda f: _set(f, 0, "open", None)),
     r"bars.csv, line 2 \(A.X 2020-01-02\): open price nan is not a positive number"),
    ("high-below-low", _change("bars", lambda f: _set(f, 2, "high", 9.0)),
     r"bars.csv, line 4 \(A.X 2020-01-03\): high 9.0 is below low 10.5"),
    ("off-calendar", _change("bars", lambda f: _set(f, 0, "date", "2020-01-04")),
     r"bars.csv, line 2 \(A.X 2020-01-04\): 2020-01-04 is not a trading day of the calendar \(the union of the "
     r"index bars' dates\)"),
    ("unparseable-date", _change("bars", lambda f: _set(f, 5, "date", "2020-13-01")),
     r"bars.csv, line 7: unparseable date '2020-13-01'"),
    ("day-past-the-month", _change("bars", lambda f: _set(f, 5, "date", "2020-02-30")),
     r"bars.csv, line 7: unparseable date '2020-02-30' \(not a calendar date\)"),
    ("unknown-type", _change("instruments", lambda f: _set(f, 1, "type", "bond")),
     r"instruments.csv, line 3: unknown instrument type 'bond' of B.X"),
    ("bars-without-record", _change("instruments", lambda f: f.iloc[[0, 1, 3]]),
     r"bars.csv, line 7 \(C.X 2020-01-06\): C.X has bars but no instrument record"),
    ("mixed-units", _change("bars", lambda f: _set(f, 12, "close", 1520.0).pipe(_set, 12, "high", 1521.0)),
     r"bars.csv, line 14 \(A.X 2020-01-09\): the adjusted close moves from 14.2 on 2020-01-08 to 1520 \(x107\): "
     r"mixed price units"),
    ("cents", _change("bars", lambda f: f.assign(**{name: np.where(f["code"] == "C.X", f[name] * 100, f[name])
                                                    for name in ("open", "high", "low", "close")})),
     r"bars.csv, line 7 \(C.X 2020-01-06\): turnover / \(volume x close\) of C.X is typically 0.009804 against "
     r"0.8044 for the median stock: mixed price units"),
    ("zero-adjustment", _change("bars", lambda f: _set(f, 1, "adj_factor", 0.0)),
     r"bars.csv, line 3 \(B.X 2020-01-02\): adjustment factor 0.0 is zero or negative"),
    ("negative-adjustment", _change("bars", lambda f: _set(f, 1, "adj_factor", -2.0)),
     r"adjustment factor -2.0 is zero or negative"),
    ("negative-volume", _change("bars", lambda f: _set(f, 0, "volume", -5)),
     r"bars.csv, line 2 \(A.X 2020-01-02\): volume -5.0 is not a whole number"),
    ("text-price", _change("bars", lambda f: _set(f, 0, "close", "ten")),
     r"bars.csv, line 2: close 'ten' is not a number"),
    ("missing-column", _change("bars", lambda f: f.drop(columns="low")),
     r"bars.csv: taken for bars by its name, but it has no column for low \(columns: .*\); name it with "
     r"--column low=THEIRS, or give the file's role as ROLE=PATH"),
    ("industry-overlap", _change("industry", lambda f: _set(f, 1, "start_date", "2020-01-06")),
     r"industry.csv, line 3: this industry period of A.X overlaps the one of industry.csv, line 2"),
    ("period-backwards", _change("st", lambda f: _set(f, 0, "end_date", "2020-01-02")),
     r"st.csv, line 2: the period of B.X ends \(2020-01-02\) before it starts \(2020-01-03\)"),
    ("duplicate-factor", _change("factors", lambda f: pd.concat([f, f.iloc[[0]]], ignore_index=True)),
     r"factors.csv, line 14: a second row of A.X on 2020-01-02"),
    ("header-only", _change("bars", lambda f: f.iloc[:0]), r"bars.csv: no bars \(the file holds a header only\)"),
    ("repeated-column", _change("factors", lambda f: f.set_axis(["date", "code", "code"], axis=1)),
     r"factors.csv: the column 'code' appears twice in the header"),
    ("second-record", _change("instruments", lambda f: pd.concat([f, f.iloc[[0]]], ignore_index=True)),
     r"instruments.csv, line 6: a second record of A.X \(also instruments.csv, line 2\)"),
]


def force_threads(monkeypatch, rows: int = 4) -> None:
    """Every step that splits a large table over threads does so from ``rows`` rows on, in blocks of that many."""
    from vantrel.data.bundle import writer
    from vantrel.ingest import build, order

    for module, name, value in ((order, "PARALLEL_ROWS", rows), (build, "PARALLEL_ROWS", rows),
                                (order, "THREADS", 4), (writer, "PARALLEL_WRITE_ROWS", rows)):
        monkeypatch.setattr(module, name, value)


@pytest.fixture(params=[False, True], ids=["one thread", "small blocks on threads"])
def threads(request, monkeypatch):
    if request.param:
        force_threads(monkeypatch)


@pytest.mark.parametrize("spoil, message", [case[1:] for case in MALFORMED], ids=[case[0] for case in MALFORMED])
def test_malformed_input_is_refused_with_one_line_and_nothing_written(tmp_path, threads, spoil, message):
    source = write_frames(spoil(small_market()), tmp_path / "in", ".csv")
    with pytest.raises(IngestError, match=message) as caught:
        ingest(source, tmp_path / "out")
    assert "\n" not in str(caught.value)
    assert sorted(os.listdir(tmp_path)) == ["in"]


@pytest.mark.parametrize("bad_bar, bad_date, message", [
    (True, False, r"bars.csv.gz, line 6 \(A.X 2020-01-06\): close price 0.0 is not a positive number"),
    (False, False, r"factors.csv.gz: cannot read the file"),
    (True, True, r"bars.csv.gz, line 6 \(A.X 2020-01-06\): close price 0.0 is not a positive number"),
    (False, True, r"factors.csv.gz, line 5: unparseable date '2020-13-01'"),
], ids=["bar-error-first", "factor-error", "bar-error-before-a-bad-factor-date", "factor-date-error"])
def test_factor_files_read_ahead_keep_the_order_of_errors(tmp_path, bad_bar, bad_date, message):
    """The factor files are read in the background while the bars are checked: a bar's error is still the one
    reported before a broken factor file's, the factor file's own error comes where it did, and no reading
    thread outlives the ingest."""
    import gzip
    import threading

    market = small_market()
    if bad_bar:
        market = _change("bars", lambda f: _set(f, 4, "close", 0.0))(market)
    source = write_frames(market, tmp_path / "in", ".csv.gz")
    if bad_date:
        # Read in full, its dates are parsed while the bars are checked: the error comes where it did.
        (source / "factors.csv.gz").write_bytes(gzip.compress(
            b"date,code,market_cap\n" + b"2020-01-02,A.X,1.0\n" * 3 + b"2020-13-01,A.X,1.0\n"))
    else:
        # Cut short past its first 64 KB (which the header check reads): the rest does not decompress.
        whole = gzip.compress(b"date,code,market_cap\n" + b"2020-01-02,A.X,1.0\n" * 20_000)
        (source / "factors.csv.gz").write_bytes(whole[:-20])
    with pytest.raises(IngestError, match=message):
        ingest(source, tmp_path / "out")
    assert not [thread.name for thread in threading.enumerate() if thread.name.startswith("vantrel-")]


def test_ex_rights_events_are_checked(tmp_path):
    market = small_market()
    market["bars"] = market["bars"].drop(columns="adj_factor")
    market["ex_rights"] = pd.DataFrame({"code": ["B.X"], "ex_date": ["2020-01-07"], "ratio": [-2.0]})
    with pytest.raises(IngestError, match=r"ex_rights.csv, line 2: ratio -2.0 is zero, negative or missing"):
        ingest(write_frames(market, tmp_path / "in", ".csv"), tmp_path / "out")
    market["ex_rights"]["ratio"] = 2.0
    result = ingest(write_frames(market, tmp_path / "in", ".csv"), tmp_path / "out")
    feed = FactorMarketFeed(str(result.path / "bundle"))
    assert feed.get_market_data("B.X", "close", pd.Timestamp("2020-01-08"), 4).tolist() == [10.0, 10.0, 10.0, 10.0]


def test_column_options_and_warnings(tmp_path):
    market = small_market()
    market["bars"] = market["bars"].rename(columns={"close": "CLOSE_PX", "volume": "Shares"})
    market["instruments"] = pd.concat([market["instruments"], pd.DataFrame({"code": ["D.X"], "type": ["stock"]})])
    source = write_frames(market, tmp_path / "in", ".csv")
    with pytest.raises(IngestError, match="no column for close, volume"):
        ingest(source, tmp_path / "out")
    result = ingest(source, tmp_path / "out", columns=["close=CLOSE_PX", "volume=Shares"])
    assert any("1 records have no bars and are kept without bars (D.X)" in w for w in result.warnings)
    with pytest.raises(IngestError, match="--column price=x: no input file has a column x"):
        ingest(source, tmp_path / "other", columns=["price=x"])
    with pytest.raises(IngestError, match="--column 1price=x: 1price is neither one of our columns"):
        ingest(source, tmp_path / "other", columns=["1price=x"])


def test_an_existing_dataset_is_replaced_only_with_force(tmp_path):
    market = small_market()
    source = write_frames(market, tmp_path / "in", ".csv")
    ingest(source, tmp_path / "out")
    with pytest.raises(IngestError, match="exists; give --force to replace it"):
        ingest(source, tmp_path / "out")
    market["bars"].loc[0, "close"] = 10.3
    write_frames(market, source, ".csv")
    ingest(source, tmp_path / "out", force=True)
    assert FactorMarketFeed(str(tmp_path / "out" / "bundle")).get_market_data(
        "A.X", "close", pd.Timestamp(DAYS[0]), 1).tolist() == [10.3]
    (tmp_path / "mine").mkdir()
    (tmp_path / "mine" / "thesis.tex").write_text("precious")
    with pytest.raises(IngestError, match="is not a dataset; refusing to replace it"):
        ingest(source, tmp_path / "mine", force=True)
    assert (tmp_path / "mine" / "thesis.tex").read_text() == "precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in", "mine", "out"]


def test_a_killed_ingest_leaves_the_previous_dataset_usable(tmp_path):
    market = small_market()
    source = write_frames(market, tmp_path / "in", ".csv")
    ingest(source, tmp_path / "out")
    before = _dataset_content(tmp_path / "out")
    market["bars"]["close"] *= 1.01
    write_frames(market, source, ".csv")
    # The process kills itself while the new dataset is being written.
    script = textwrap.dedent("""
        import os, signal, sys
        import morlith
        from vantrel.ingest import ingest
        morlith.write_factor = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)
        ingest(sys.argv[1], sys.argv[2], force=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script, str(source), str(tmp_path / "out")], env=env)
    assert run.returncode == -signal.SIGKILL
    leftovers = [p.name for p in tmp_path.iterdir() if p.name.startswith(".out.ingest-")]
    assert len(leftovers) == 1 and (tmp_path / leftovers[0] / "factors").is_dir()
    assert _dataset_content(tmp_path / "out") == before
    FactorMarketFeed(str(tmp_path / "out" / "bundle"))
    # The next ingest removes what the killed one left.
    ingest(source, tmp_path / "out", force=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in", "out"]
    assert _dataset_content(tmp_path / "out") != before


def test_files_by_role_name_and_several_files_per_role(tmp_path):
    market = small_market()
    bars = market.pop("bars")
    directory = write_frames(market, tmp_path / "in", ".parquet")
    bars[bars["date"] < "2020-01-06"].to_csv(tmp_path / "early.csv", index=False)
    bars[bars["date"] >= "2020-01-06"].to_parquet(tmp_path / "late.parquet", index=False)
    # Files of one role are read as one table: bars split by year, in any row order, CSV beside Parquet.
    split = ingest([directory, "bars=" + str(tmp_path / "early.csv"), "bars=" + str(tmp_path / "late.parquet")],
                   tmp_path / "split")
    bars.iloc[::-1].to_csv(tmp_path / "bars_2020.csv", index=False)
    result = ingest([directory, tmp_path / "bars_2020.csv"], tmp_path / "out")
    assert result.counts["stock_bars"] == len(bars) + 1  # plus the hole of B.X
    assert _dataset_content(split.path) == _dataset_content(result.path)
    # Parquet files are read one column at a time, codes as dictionaries: the same dataset.
    bars[bars["code"] == "A.X"].to_parquet(tmp_path / "bars_1.parquet", index=False)
    bars[bars["code"] != "A.X"].to_parquet(tmp_path / "bars_2.parquet", index=False)
    columnar = ingest([directory, tmp_path / "bars_1.parquet", tmp_path / "bars_2.parquet"], tmp_path / "columnar")
    assert _dataset_content(columnar.path) == _dataset_content(result.path)
    with pytest.raises(IngestError, match="the file name names no input"):
        ingest([tmp_path / "early.csv"], tmp_path / "other")


def test_index_snapshots_become_periods(tmp_path):
    market = small_market()
    market["index_members"] = pd.DataFrame({"index_code": "IDX", "con_code": ["A.X", "B.X", "A.X", "C.X"],
                                            "trade_date": ["20200102", "20200102", "20200107", "20200107"],
                                            "weight": 0.5})
    result = ingest(write_frames(market, tmp_path / "in", ".csv"), tmp_path / "out")
    table = pd.read_parquet(result.path / "meta" / "index_members.parquet")
    rows = [(code, str(start), None if end is None else str(end))
            for code, start, end in zip(table["code"], table["start_date"], table["end_date"])]
    assert sorted(rows) == [("A.X", "2020-01-02", None), ("B.X", "2020-01-02", "2020-01-06"),
                            ("C.X", "2020-01-07", None)]


# --------------------------------------------------------------------------
# the commands
# --------------------------------------------------------------------------

SAVED_FACTOR = '''
from vantrel.engine import factor


@factor(depends=("rev20",), window=1)
def compute(feed, order_book_id, date):
    values = feed.get_factor(order_book_id, "rev20", date, 1)
    return float(values[-1]) if len(values) else None
'''


def test_vendor_csv_through_ingest_and_report(frames, tmp_path, capsys):
    """A vendor export in its own column names: ingest, report with industry neutralization and an
    index universe as of each date, store the factor, use it as a pre-computed factor."""
    from vantrel.cli import main

    write_frames(frames, tmp_path / "export", ".csv.gz")
    dataset = tmp_path / "dataset"
    assert main(["ingest", str(tmp_path / "export"), "-o", str(dataset)]) == 0
    out = capsys.readouterr().out
    assert "40 stocks, 2 indexes" in out and "calendar: the union of the index bars' dates" in out
    report = ["report", "--bundle", str(dataset), "--start", "2018-06-01", "--workers", "1", "--no-progress",
              "--neutralization", "industry", "--universe-index", "000300.XSHG"]
    assert main(report + ["--output", str(tmp_path / "r.html"), "--save-factor", "rev20"]) == 0
    out = capsys.readouterr().out
    members = pd.read_parquet(dataset / "meta" / "index_members.parquet")
    in_range = members[(members["index"] == "000300.XSHG")
                       & (members["end_date"].isna() | (members["end_date"] >= pd.Timestamp("2018-06-01").date()))]
    assert "on {} stocks".format(in_range["code"].nunique()) in out
    assert (tmp_path / "r.html").stat().st_size > 10000
    morlith.init(dataset / "factors")
    saved = morlith.get_factor(list(frames["daily"]["ts_code"].unique()), "rev20")
    assert saved.index[0] == pd.Timestamp("2018-06-01") and saved.notna().to_numpy().sum() > 1000
    # The stored factor is a pre-computed factor like any other.
    factor_file = tmp_path / "saved.py"
    factor_file.write_text(SAVED_FACTOR)
    assert main(report + ["--output", str(tmp_path / "r2.html"), "--factor", str(factor_file)]) == 0
    assert main(["info", str(dataset)]) == 0
    info = capsys.readouterr().out
    for line in ("2018-01-02 to 2019-06-28", "40 stocks, 2 indexes", "rev20", "market_cap",
                 "index membership: 000300.XSHG", "industry: 40 stocks, 6 labels, dated"):
        assert line in info


@pytest.mark.parametrize("args, message", [
    (["ingest", "{tmp}/none", "-o", "{tmp}/ds"], "vantrel: error: .*none: no such file or directory"),
    (["ingest", "{tmp}", "-o", "{tmp}/ds", "--column", "close"], "--column 'close': expected OURS=THEIRS"),
    (["info", "{tmp}/none"], "vantrel: error: no dataset at"),
    (["report", "--bundle", "{sample}", "--universe-index", "NOPE", "--output", "{tmp}/r.html"],
     "no membership of index NOPE is recorded in .* \\(recorded: 000300.XSHG, 000905.XSHG\\)"),
    (["report", "--bundle", "{sample}", "--save-factor", "1bad", "--output", "{tmp}/r.html"],
     "invalid factor name '1bad'"),
], ids=["missing-input", "bad-column-option", "info-missing", "unknown-index", "bad-factor-name"])
def test_command_errors_are_one_line(tmp_path, capsys, source_dataset, args, message):
    from vantrel.cli import main

    (tmp_path / "bars.csv").write_text("date,code\n")
    status = main([arg.format(tmp=tmp_path, sample=source_dataset.layout.root) for arg in args])
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1
    assert re.search(message, err), err


def test_index_bars_in_the_bars_file_follow_the_instruments(tmp_path):
    market = small_market()
    market["bars"] = pd.concat([market["bars"], market.pop("index_bars").assign(adj_factor=np.nan)],
                               ignore_index=True)
    result = ingest(write_frames(market, tmp_path / "in", ".csv"), tmp_path / "out")
    assert result.counts["indexes"] == 1 and result.counts["stocks"] == 3
    feed = FactorMarketFeed(str(result.path / "bundle"))
    assert feed.get_market_data("IDX", "close", pd.Timestamp(DAYS[-1]), 2).tolist() == [3005.0, 3005.0]
    # Index bars found in the bars file count as index bars for the calendar too.
    assert result.notes[0].startswith("calendar: the union of the index bars' dates")


def test_missing_adjustment_factors_repeat_the_last_known_one(tmp_path):
    market = small_market()
    bars = market["bars"]
    # B.X: the factor is missing on its first bar (the first known one stands in) and on 01-08 (the last one).
    bars.loc[(bars["code"] == "B.X") & bars["date"].isin(["2020-01-02", "2020-01-08"]), "adj_factor"] = np.nan
    bars.loc[bars["code"] == "C.X", "adj_factor"] = np.nan  # none at all: 1.0
    result = ingest(write_frames(market, tmp_path / "in", ".csv"), tmp_path / "out")
    ex = bcolz.open(str(result.path / "bundle" / "ex_cum_factor.bcolz"), "r")
    rows = {code: list(zip((ex["start_date"][begin:end] // 1000000).tolist(), ex["ex_cum_factor"][begin:end].tolist()))
            for code, (begin, end) in ex.attrs["line_map"].items()}
    assert rows == {"A.X": [(20200102, 1.0)], "B.X": [(20200102, 1.0), (20200107, 2.0)], "C.X": [(20200106, 1.0)]}


# --------------------------------------------------------------------------
# bounded memory: a small file that would build a huge table is refused
# with the sizes before anything is allocated
# --------------------------------------------------------------------------

def _sparse_factors(days, codes):
    """One factor row per code, each on another day: a small file whose dense table is days x codes."""
    return pd.DataFrame({"date": [days[k % len(days)] for k in range(len(codes))], "code": codes,
                         "market_cap": 1.0})


def test_a_sparse_factor_file_whose_table_is_too_large_is_refused(tmp_path):
    """20,000 rows (600 KB) spanning 20,000 days x 20,000 codes: 400 million cells, past the default limit."""
    market = small_market()
    days = [day.strftime("%Y-%m-%d") for day in pd.bdate_range("1950-01-02", periods=20_000)]
    market["calendar"] = pd.DataFrame({"cal_date": sorted(set(days) | set(DAYS))})
    market["factors"] = _sparse_factors(days, ["S{:05d}".format(k) for k in range(20_000)])
    source = write_frames(market, tmp_path / "in", ".csv")
    with pytest.raises(IngestError, match=r"factors.csv: the factor rows span 20,000 dates x 20,000 codes = "
                                          r"400,000,000 cells per factor \(3.2 GB each\), more than the limit of "
                                          r"250,000,000; .* --max-factor-cells"):
        ingest(source, tmp_path / "out")
    assert sorted(os.listdir(tmp_path)) == ["in"]


@pytest.mark.parametrize("role, frame", [
    pytest.param("factors", pd.DataFrame({"date": DAYS * 2, "code": ["A.X"] * 6 + ["B.X"] * 6, "market_cap": 1.0}),
                 id="long"),
    pytest.param("factor_market_cap", pd.DataFrame({"date": DAYS, "A.X": 1.0, "B.X": 2.0}), id="wide"),
])
def test_the_factor_limit_is_an_option(tmp_path, role, frame):
    market = small_market()
    del market["factors"]
    market[role] = frame
    source = write_frames(market, tmp_path / "in", ".csv")
    with pytest.raises(IngestError, match=r"6 dates x 2 codes = 12 cells per factor .* limit of 11") as caught:
        ingest(source, tmp_path / "out", max_factor_cells=11)
    assert caught.value.option == "max_factor_cells" and caught.value.path.name.startswith(role)
    assert ingest(source, tmp_path / "out", max_factor_cells=12).counts["factors"] == ["market_cap"]


def test_a_compressed_file_that_expands_too_far_is_refused(tmp_path):
    import gzip

    market = small_market()
    source = write_frames(market, tmp_path / "in", ".csv.gz")
    line = b"2020-01-02,A.X,1.0\n"
    with gzip.open(source / "factors.csv.gz", "wb") as handle:
        handle.write(b"date,code,market_cap\n" + line * 1_000_000)   # 19 MB in about 40 KB
    with pytest.raises(IngestError, match=r"factors.csv.gz: the compressed file of [\d,]+ bytes expands to more "
                                          r"than [\d,]+ bytes \(200 times its size\); .* --max-expansion"):
        ingest(source, tmp_path / "out")
    with pytest.raises(IngestError, match=r"a second row of A.X on 2020-01-02"):
        ingest(source, tmp_path / "out", max_expansion=10_000)   # read, then refused for what it holds


@pytest.mark.parametrize("options, message", [
    ({"max_factor_cells": 0}, "--max-factor-cells 0: expected a positive whole number"),
    ({"max_factor_cells": 1.5}, "--max-factor-cells 1.5: expected a positive whole number"),
    ({"max_expansion": "lots"}, "--max-expansion lots: expected a positive number"),
    ({"max_expansion": -1}, "--max-expansion -1: expected a positive number"),
])
def test_limit_options_are_checked(tmp_path, options, message):
    with pytest.raises(IngestError, match=message):
        ingest(tmp_path, tmp_path / "out", **options)


def test_info_counts_equal_the_stored_tables(ingested):
    """What ``describe`` takes from the feed equals a count of the stored columns (suspended rows included)."""
    from vantrel.ingest.info import describe

    bundle = ingested.path / "bundle"
    stocks, indexes = (bcolz.open(str(bundle / name), "r") for name in ("stocks.bcolz", "indexes.bcolz"))
    ex_map = bcolz.open(str(bundle / "ex_cum_factor.bcolz"), "r").attrs["line_map"]
    facts = describe(ingested.path)
    volume = stocks["volume"][:]
    assert (volume == 0).sum() > 0 and facts["ex_rights_events"] > 0
    assert facts["stock_bars"] == len(stocks) and facts["index_bars"] == len(indexes)
    assert facts["suspended_days"] == int((volume == 0).sum())
    assert facts["stocks"] == len(stocks.attrs["line_map"]) and facts["indexes"] == len(indexes.attrs["line_map"])
    assert facts["ex_rights_events"] == sum(max(0, end - begin - 1) for begin, end in ex_map.values())

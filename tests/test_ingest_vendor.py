"""A vendor's export in as shipped: its file names, column names and units, no file edited by hand.

Protects what a researcher with such an export relies on: the documented
options (``--skip``, ``--scale``, ``--column`` for factor columns,
``--period-end``, ``--encoding``) turn it into a dataset whose every fact is
the export's truth in our units (adjusted windows across ex-rights days,
volumes in shares, amounts and market caps in yuan, suspensions, industries,
ST periods and index members by date, index records derived from the index
bars); nothing in a folder is left out without a message, and each usual
mistake gets one line that says how to fix it; the report runs on the fresh
dataset with its defaults.
"""

import re
import shutil

import bcolz
import numpy as np
import pandas as pd
import pytest

import morlith
from test_ingest import _dataset_content, force_threads
from vantrel.cli import main
from vantrel.data.bundle_reader import read_instruments
from vantrel.data.datasource import BundleDataSource
from vantrel.data.metadata import MetaData
from vantrel.execute.market_feed import FactorMarketFeed
from vantrel.ingest import IngestError, ingest
from vantrel.ingest.columns import role_of_file
from vendor_export import INDUSTRIES, OPTIONS, make_export, write_export


@pytest.fixture(autouse=True)
def fresh_client():
    morlith.close()
    yield
    morlith.close()


@pytest.fixture(scope="module")
def export(tmp_path_factory):
    tables, truth = make_export()
    return write_export(tmp_path_factory.mktemp("vendor") / "export", tables, gbk=True), tables, truth


@pytest.fixture(scope="module")
def dataset(export, tmp_path_factory):
    folder = export[0]
    target = tmp_path_factory.mktemp("dataset") / "ds"
    import contextlib
    import io

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = main(["ingest", str(folder), "-o", str(target), *OPTIONS, "--encoding", "gbk"])
    assert status == 0, err.getvalue()
    assert err.getvalue() == ""  # no warning: the units are stated
    morlith.close()
    return target, out.getvalue()


def _filled(truth):
    """The truth on every day of each stock's life, a suspended day carrying the last traded close and factor."""
    bars = truth.bars.copy()
    for column in ("close", "adj"):
        bars[column] = bars[column].where(~bars["suspended"])
        bars[column] = bars.groupby("code")[column].ffill()
    return bars


def test_the_dataset_holds_the_exports_truth_in_our_units(export, dataset):
    _, tables, truth = export
    path, out = dataset
    assert "calendar: given by trade_cal.csv, its open days ({} trading days".format(len(truth.days)) in out
    assert "adjustment: the per-day factors of adj_factor.csv" in out
    assert "2 index records derived from the index bars (000300.SH, 399001.SZ)" in out
    feed = FactorMarketFeed(str(path / "bundle"))
    assert list(feed.get_trading_dates(truth.days[0], truth.days[-1])) == list(truth.days)

    filled = _filled(truth)
    stored = bcolz.open(str(path / "bundle" / "stocks.bcolz"), "r")
    windows = 0
    for code, rows in filled.groupby("code"):
        rows = rows.reset_index(drop=True)
        first, last = rows["date"].iloc[0], rows["date"].iloc[-1]
        assert feed.listed_date(code) == truth.listed[code]
        np.testing.assert_array_equal(feed.is_suspended(code, first, last), rows["suspended"].to_numpy())
        # Stored volumes in shares, amounts in yuan (a suspended day: 0).
        begin, finish = stored.attrs["line_map"][code]
        traded = ~rows["suspended"].to_numpy()
        np.testing.assert_array_equal(stored["volume"][begin:finish], np.where(traded, rows["volume"], 0))
        np.testing.assert_allclose(stored["total_turnover"][begin:finish], np.where(traded, rows["turnover"], 0),
                                   rtol=1e-12)
        # Forward-adjusted windows across every ex-rights day: close x factor, rescaled to the window's end.
        steps = np.flatnonzero(np.diff(rows["adj"].to_numpy()) != 0) + 1
        for step in steps:
            stop = min(step + 3, len(rows) - 1)
            while rows["suspended"].iloc[stop] and stop > step:
                stop -= 1
            # A window holds the last traded days up to its end.
            window = rows.iloc[:stop + 1][~rows["suspended"].iloc[:stop + 1]].iloc[-11:]
            expected = (window["close"] * window["adj"] / window["adj"].iloc[-1]).to_numpy()
            np.testing.assert_allclose(feed.get_market_data(code, "close", window["date"].iloc[-1], len(window)),
                                       expected, rtol=1e-9)
            windows += 1
    assert windows > 10

    index = tables["index_daily"][tables["index_daily"]["ts_code"] == "000300.SH"]
    # An index's fractional volume (in lots) is stored in shares, rounded; its amount in yuan.
    indexes = bcolz.open(str(path / "bundle" / "indexes.bcolz"), "r")
    begin, finish = indexes.attrs["line_map"]["000300.SH"]
    np.testing.assert_array_equal(indexes["volume"][begin:finish], np.rint(index["vol"].to_numpy() * 100))
    np.testing.assert_allclose(indexes["total_turnover"][begin:finish], index["amount"].to_numpy() * 1000,
                               rtol=1e-12)
    records = {record["order_book_id"]: record for record in read_instruments(path / "bundle")}
    assert records["000300.SH"]["type"] == "INDX" and records["000300.SH"]["listed_date"] == "2020-01-02"

    source = BundleDataSource(path / "bundle", path / "factors", meta_dir=path / "meta")
    codes = sorted(truth.listed)
    for day in truth.days[::37]:
        caps = source.get_market_cap(codes, day)
        expected = truth.market_cap.loc[day].dropna()
        pd.testing.assert_series_equal(caps.sort_index(), expected.rename(caps.name).rename_axis(None),
                                       check_exact=False, rtol=1e-12, check_names=False)
    held = morlith.list_factors(str(path / "factors"))
    assert {"market_cap", "pe_ratio", "pb", "turnover_rate"} <= set(held)
    # The daily basics' close would shadow nothing readable: left out, and said.
    assert "close" not in held and "factors: close of daily_basic.csv left out" in out


def test_periods_hold_by_date_as_the_export_means_them(export, dataset):
    _, _, truth = export
    path, _ = dataset
    source = BundleDataSource(path / "bundle", path / "factors", meta_dir=path / "meta")
    # Industries end on the day before the next one starts (out_date is exclusive); labels come from the GBK file.
    changed = truth.industry[truth.industry["end"].notna()]
    assert len(changed) >= 5
    for row in changed.itertuples():
        after = truth.industry[(truth.industry["code"] == row.code) & truth.industry["start"].notna()].iloc[0]
        last_day = truth.days[truth.days.searchsorted(after.start) - 1]
        assert source.get_industry_tag([row.code], last_day).tolist() == [INDUSTRIES[row.industry]]
        assert source.get_industry_tag([row.code], after.start).tolist() == [INDUSTRIES[after.industry]]
    # ST periods: both ends inclusive.
    for row in truth.st.itertuples():
        start = truth.days.get_loc(row.start)
        assert source.is_st_stock([row.code], truth.days[start - 1]).tolist() == [False]
        assert source.is_st_stock([row.code], row.start).tolist() == [True]
        if not pd.isna(row.end):
            end = truth.days.get_loc(row.end)
            assert source.is_st_stock([row.code], row.end).tolist() == [True]
            assert source.is_st_stock([row.code], truth.days[end + 1]).tolist() == [False]
    # Monthly snapshots: each holds from its day to the trading day before the next one.
    meta = MetaData(path / "meta")
    snapshots = sorted(truth.members)
    codes = sorted(truth.listed)
    for day, following in zip(snapshots, snapshots[1:]):
        before_next = truth.days[truth.days.searchsorted(following) - 1]
        keys = np.array([int(d.strftime("%Y%m%d")) for d in (day, before_next)])
        mask = meta.index_member_mask("000300.SH", keys, codes)
        expected = [code in truth.members[day] for code in codes]
        assert mask[0].tolist() == expected and mask[1].tolist() == expected


def test_csv_and_parquet_bars_give_the_same_dataset(export, dataset, tmp_path):
    folder, _, _ = export
    # The same options from Python; the Parquet bars in place of the CSV ones.
    from_parquet = ingest(folder, tmp_path / "pq", skip=["daily.csv"], encoding="gbk",
                          scale={"volume": 100, "total_turnover": 1000, "market_cap": 10000},
                          columns={"market_cap": "total_mv", "pe_ratio": "pe"},
                          period_end={"industry": "exclusive"})
    assert _dataset_content(from_parquet.path) == _dataset_content(dataset[0])


def test_the_threaded_steps_give_the_dataset_of_the_one_threaded_ones(export, dataset, tmp_path, monkeypatch,
                                                                    capsys):
    force_threads(monkeypatch, rows=7)
    status = main(["ingest", str(export[0]), "-o", str(tmp_path / "threaded"), *OPTIONS, "--encoding", "gbk"])
    assert status == 0, capsys.readouterr().err
    assert _dataset_content(tmp_path / "threaded") == _dataset_content(dataset[0])


def test_the_report_runs_with_its_defaults_on_the_fresh_dataset(dataset, tmp_path, capsys):
    path, _ = dataset
    report = tmp_path / "r.html"
    assert main(["report", "--bundle", str(path), "--no-progress", "--output", str(report)]) == 0
    out = capsys.readouterr().out
    # reversal_20d has its first values after 20 days; the stocks then listed stay new until day 60.
    reason = ("left out the next 39 trading days (2020-02-07 to 2020-04-01): every stock is within 60 trading "
              "days of its listing (new-stock filter)")
    assert reason in out
    assert "2020-04-02 to 2021-12-31" in out
    assert reason in report.read_text()


def test_the_study_runs_with_its_defaults_on_the_fresh_dataset(dataset):
    from vantrel import Study

    result = Study(dataset=dataset[0]).run()
    assert result.values["reversal_20d"].index[0] == pd.Timestamp("2020-04-02")
    assert any("left out the next 39 trading days (2020-02-07 to 2020-04-01): every stock is within 60 trading days "
               "of its listing (new-stock filter)" in note for note in result.notes)


def _copy(export, tmp_path):
    return shutil.copytree(export[0], tmp_path / "export")


def _rewrite(name, edit, **read):
    def apply(folder):
        path = folder / name
        frame = pd.read_csv(path, dtype=str, **read)
        edit(frame).to_csv(path, index=False, **read)
    return apply


def _add(name, text):
    def apply(folder):
        (folder / name).write_text(text)
    return apply


def _gbk_past_the_first_block(folder):
    """The industry table in UTF-8, and a GBK name deep inside the bars."""
    industry = pd.read_csv(folder / "sw_industry.csv", encoding="gbk", dtype=str)
    industry.to_csv(folder / "sw_industry.csv", index=False)
    with open(folder / "daily.csv", "ab") as stream:
        stream.write("000099.SZ银,20200102,1,1,1,1,1,1,1\n".encode("gbk"))


def _integer_codes(folder):
    frame = pd.read_parquet(folder / "daily.parquet")
    frame["ts_code"] = frame["ts_code"].str[:6].astype(int)
    frame.to_parquet(folder / "daily.parquet")


def _without(*options):
    """The documented options less the given ones (each an option and its value)."""
    kept, pairs = [], list(zip(OPTIONS[::2], OPTIONS[1::2]))
    for option, value in pairs:
        if (option, value) not in options:
            kept += [option, value]
    return kept + ["--encoding", "gbk"]


NO_SKIP = ("--skip", "daily.parquet")
MISTAKES = [
    ("file-without-role", _add("namechange.csv", "ts_code,name,start_date\n"), _without(),
     r"export: no role for namechange.csv \(roles: adj_factor, bars, .*\); give one as ROLE=PATH .* or leave the "
     r"file out with --skip namechange.csv"),
    ("folder-inside", lambda folder: (folder / "2019").mkdir(), _without(),
     r"export: no role for 2019/ \(roles: .*\); .* --skip 2019;"),
    ("two-formats-of-one-role", None, _without(NO_SKIP),
     r"two files for the role bars in different formats \(daily.csv, daily.parquet\): .* --skip daily.parquet"),
    ("calendar-without-its-open-flag", _rewrite("trade_cal.csv", lambda f: f.rename(columns={"is_open": "flag"})),
     _without(), r"the calendar \(given by trade_cal.csv\) has 230 days between the first and the last bar on which "
     r"no instrument has a bar \(2020-01-04, 2020-01-05, 2020-01-11, ...\): a calendar of every day without its "
     r"open flag\? name the flag with --column is_open=THEIRS"),
    ("industry-ends-on-the-next-start", None, _without(("--period-end", "industry=exclusive")),
     r"sw_industry.csv, line \d+: this industry period of \S+ overlaps the one of sw_industry.csv, line \d+; it "
     r"starts on \S+, the day the other ends: .* give --period-end industry=exclusive"),
    ("gbk-without-its-encoding", None, _without()[:-2],
     r"sw_industry.csv: the text is not UTF-8 \(byte 0x\w\w at 0\); give its encoding with --encoding, for "
     r"example --encoding gbk"),
    ("not-utf8-past-the-first-block", _gbk_past_the_first_block, _without()[:-2],
     r"daily.csv: the text is not UTF-8 \(.*\); give its encoding with --encoding, for example --encoding gbk"),
    ("codes-that-lost-their-zeros", _rewrite("stock_basic.csv", lambda f: f.assign(
        ts_code=f["ts_code"].str[:6].astype(int).astype(str))), _without(),
     r"stock_basic.csv, line 3: the code '2' has fewer digits than the column's others \(6, as '600000'\)"),
    ("codes-stored-as-numbers", _integer_codes, _without(NO_SKIP) + ["--skip", "daily.csv"],
     r"daily.parquet, row 1: the code 2 is a number, not text: codes stored as numbers lose their leading zeros"),
    ("columns-that-do-not-fit-the-name", _rewrite("index_weight.csv", lambda f: f.rename(
        columns={"con_code": "stock"})), _without(),
     r"index_weight.csv: taken for index_members by its name, but it has no column for code \(columns: index_code, "
     r"stock, trade_date, weight\); name it with --column code=THEIRS"),
    ("two-adjustment-forms", _rewrite("daily.csv", lambda f: f.assign(adj_factor="1.0")), _without(),
     r"both an adjustment factor column in the bars \(daily.csv\) and an adjustment factor file \(adj_factor.csv\) "
     r"are given; give one of them"),
    ("skip-of-no-file", None, _without() + ["--skip", "daily.csv.gz"], r"--skip daily.csv.gz: no such file in"),
    ("scale-of-no-column", None, _without() + ["--scale", "free_mv=10000"],
     r"--scale free_mv=10000: no input file has a column free_mv"),
    ("scale-not-a-number", None, _without() + ["--scale", "volume=lots"],
     r"--scale volume=lots: the factor must be a positive number"),
    ("column-of-no-file", None, _without() + ["--column", "pb_ratio=PB"],
     r"--column pb_ratio=PB: no input file has a column PB"),
    ("period-end-of-no-period-table", None, _without() + ["--period-end", "bars=exclusive"],
     r"--period-end bars=exclusive: bars has no periods; use one of industry, st, index_members"),
    ("unknown-encoding", None, _without()[:-2] + ["--encoding", "klingon"],
     r"--encoding klingon: unknown text encoding"),
]


@pytest.mark.parametrize("edit, options, message", [case[1:] for case in MISTAKES], ids=[c[0] for c in MISTAKES])
def test_each_mistake_gets_one_line_that_says_how_to_fix_it(export, tmp_path, capsys, edit, options, message):
    folder = _copy(export, tmp_path)
    if edit is not None:
        edit(folder)
    status = main(["ingest", str(folder), "-o", str(tmp_path / "ds"), *options])
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1, err
    assert re.search(message, err), err
    assert not (tmp_path / "ds").exists()


@pytest.mark.parametrize("edit, options, warning", [
    (None, _without(("--scale", "volume=100"), ("--scale", "total_turnover=1000")),
     r"turnover / \(volume x close\) is typically 0.1, not about 1: .*likely --scale volume=100 --scale "
     r"total_turnover=1000"),
    (_rewrite("adj_factor.csv", lambda f: f[f["ts_code"] != "000002.SZ"]), _without(),
     r"adj_factor: no row for 1 stock with bars \(000002.SZ\); prices taken as they are"),
], ids=["units-unstated", "stock-without-adjustment-rows"])
def test_input_kept_but_likely_unintended_is_warned_about(export, tmp_path, capsys, edit, options, warning):
    folder = _copy(export, tmp_path)
    if edit is not None:
        edit(folder)
    assert main(["ingest", str(folder), "-o", str(tmp_path / "ds"), *options]) == 0
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.search(warning, err), err


@pytest.mark.parametrize("name, role", [
    ("daily.csv", "bars"), ("daily_2020.csv.gz", "bars"), ("daily_basic.csv", "factors"),
    ("index_daily.parquet", "index_bars"), ("adj_factor.csv", "adj_factor"), ("adj_factors.pq", "adj_factor"),
    ("index_weight.csv", "index_members"), ("index_weights_2021.csv", "index_members"),
    ("trade_cal.csv", "calendar"), ("stock_basic.csv", "instruments"), ("sw_industry.csv", "industry"),
    ("industries.csv", "industry"), ("st_periods.csv", "st"), ("namechange.csv", None), ("stock.csv", None),
])
def test_vendor_file_names_announce_their_roles(name, role):
    found = role_of_file(name)
    assert (found[0] if found else None) == role


def test_a_dataset_written_inside_the_export_folder_is_not_taken_for_input(export, tmp_path):
    folder = _copy(export, tmp_path)
    for extra in ([], ["--force"]):
        assert main(["ingest", str(folder), "-o", str(folder / "ds"), *_without(), *extra]) == 0


def test_exclusive_period_ends_give_the_inclusive_periods_of_the_day_before(tmp_path):
    """Each period table states its own convention: ends moved to the next day and read as exclusive are the same."""
    from test_ingest import small_market, write_frames

    market = small_market()
    inclusive = ingest(write_frames(market, tmp_path / "inclusive", ".csv"), tmp_path / "a")
    for role in ("industry", "st", "index_members"):
        frame = market[role]
        ends = pd.to_datetime(frame["end_date"])
        frame["end_date"] = (ends + pd.Timedelta(days=1)).dt.strftime("%Y-%m-%d").where(ends.notna(), None)
    exclusive = ingest(write_frames(market, tmp_path / "exclusive", ".csv"), tmp_path / "b",
                       period_end=["industry=exclusive", "st=exclusive", "index_members=exclusive"])
    assert _dataset_content(exclusive.path) == _dataset_content(inclusive.path)
    # Read as inclusive, the moved industry end meets the next period's start.
    with pytest.raises(IngestError, match=r"starts on 2020-01-07, the day the other ends: .*--period-end "
                                          r"industry=exclusive"):
        ingest(tmp_path / "exclusive", tmp_path / "c")


@pytest.mark.parametrize("given", [
    dict(columns="market_cap=total_mv", scale="volume=100", period_end="st=exclusive", skip="daily.parquet"),
    dict(columns=["market_cap=total_mv"], scale=["volume=100"], period_end=["st=exclusive"], skip=["daily.parquet"]),
    dict(columns={"market_cap": "total_mv"}, scale={"volume": 100}, period_end={"st": "exclusive"},
         skip=("daily.parquet",)),
], ids=["one-text-each", "lists", "dicts"])
def test_the_python_options_take_a_text_a_list_or_a_dict(given):
    from vantrel.ingest.options import read_options

    options = read_options(**given)
    assert (options.columns, options.scale, options.period_end, options.skip) == (
        {"market_cap": "total_mv"}, {"volume": 100.0}, {"st": "exclusive"}, ("daily.parquet",))

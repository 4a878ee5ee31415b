"""Random datasets, the embedded sample data and its cache.

Protects three contracts.  ``build_sample``: one seed gives byte-identical
files; the bundle, the three factors and the metadata agree with each other
(same stocks, factor dates = the bundle's calendar, market cap = close x
shares changing only on ex-rights days, zero turnover exactly on suspended
days, index members = the largest stocks by market cap at each rebalance,
industry changes answered by date).  ``ensure_sample``: a finished cache is
reused, an unfinished, outdated or failed one is rebuilt, a folder with
foreign files is refused and left alone, build folders of dead processes are
removed, and the default location follows ``$XDG_CACHE_HOME``.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys

import bcolz
import numpy as np
import pandas as pd
import pytest

import morlith
from vantrel.data import sample
from vantrel.data.datasource import BundleDataSource
from vantrel.data.sample import SampleCacheError, SampleLayout, build_sample, ensure_sample


def _digests(root):
    return {str(path.relative_to(root)): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in sorted(root.rglob("*")) if path.is_file()}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    return build_sample(tmp_path_factory.mktemp("sample") / "root")


@pytest.fixture(autouse=True)
def fresh_client():
    morlith.close()
    yield
    morlith.close()


def _factor(layout, name):
    morlith.init(layout.factors)
    stocks = list(bcolz.open(str(layout.bundle / "stocks.bcolz"), "r").attrs["line_map"])
    return morlith.get_factor(stocks, name)


def test_same_seed_gives_identical_files(built, tmp_path):
    again = build_sample(tmp_path / "again")
    first = _digests(built.root)
    assert first == _digests(again.root)
    assert {"bundle/instruments.pk", "factors/pe_ratio.parquet", "meta/industry.parquet", "meta/st.parquet",
            "meta/index_members.parquet", "dataset.json"} <= set(first)
    other = build_sample(tmp_path / "other", seed=7)
    assert _digests(other.root)["bundle/instruments.pk"] != first["bundle/instruments.pk"]


def test_bundle_shape(built):
    calendar = list(bcolz.open(str(built.bundle / "trading_dates.bcolz"), "r"))
    assert calendar[-1] == 20231229 and calendar[0] == 20190102
    assert 1150 <= len(calendar) <= 1260
    stocks = bcolz.open(str(built.bundle / "stocks.bcolz"), "r")
    assert len(stocks.attrs["line_map"]) == 300
    assert (stocks["volume"][:] == 0).any()
    indexes = bcolz.open(str(built.bundle / "indexes.bcolz"), "r")
    assert list(indexes.attrs["line_map"]) == ["000300.XSHG", "000905.XSHG"]


def _periods(layout, name):
    frame = pd.read_parquet(layout.meta / name)
    for column in ("start_date", "end_date"):
        frame[column] = [None if day is None else day.year * 10000 + day.month * 100 + day.day
                         for day in frame[column]]
    return frame


def test_meta_tables_cover_the_stocks(built):
    stocks = list(bcolz.open(str(built.bundle / "stocks.bcolz"), "r").attrs["line_map"])
    calendar = set(bcolz.open(str(built.bundle / "trading_dates.bcolz"), "r"))
    industries = _periods(built, "industry.parquet")
    assert set(industries["code"]) == set(stocks) and industries["industry"].nunique() == 20
    changed = industries[industries["code"].duplicated(keep=False)]
    assert 4 <= changed["code"].nunique() <= 30  # a few stocks change industry once
    st = _periods(built, "st.parquet")
    assert 5 <= st["code"].nunique() <= 60 and set(st["code"]) <= set(stocks)
    for start, end in zip(st["start_date"], st["end_date"]):
        assert start <= end and start in calendar and end in calendar
    description = json.loads((built.root / "dataset.json").read_text())
    assert description["seed"] == sample.SAMPLE_SEED and description["stocks"] == 300
    assert description["sample_version"] == sample.SAMPLE_VERSION


def test_industry_changes_are_answered_by_date(built):
    source = BundleDataSource(built.bundle, built.factors, meta_dir=built.meta)
    industries = _periods(built, "industry.parquet")
    changed = industries[industries["code"].duplicated(keep=False)]
    for code, rows in changed.groupby("code"):
        before, after = rows.sort_values("end_date", na_position="last").itertuples()
        assert before.end_date < after.start_date
        assert source.get_industry_tag([code], int(before.end_date)).tolist() == [before.industry]
        assert source.get_industry_tag([code], int(after.start_date)).tolist() == [after.industry]
        assert before.industry != after.industry


def test_index_members_are_the_largest_stocks_at_each_rebalance(built):
    """Oracle: at each rebalance day, rank by market cap with pandas and cut into index tiers."""
    members = _periods(built, "index_members.parquet")
    cap = _factor(built, "market_cap")
    keys = cap.index.year * 10000 + cap.index.month * 100 + cap.index.day
    rebalances = sorted(set(members["start_date"]))
    assert keys[0] in rebalances and len(rebalances) >= 8
    for day in rebalances:
        ranked = cap.iloc[int(np.searchsorted(keys, day))].dropna().sort_values(ascending=False, kind="stable")
        for tier, index in enumerate(["000300.XSHG", "000905.XSHG"]):
            rows = members[members["index"] == index]
            valid = rows[(rows["start_date"] <= day) & (rows["end_date"].fillna(99991231) >= day)]
            assert set(valid["code"]) == set(ranked.index[tier * 100:(tier + 1) * 100])


def test_factors_align_with_the_calendar(built):
    morlith.init(built.factors)
    assert morlith.list_factors() == sorted(sample.SAMPLE_FACTORS)
    calendar = np.array(list(bcolz.open(str(built.bundle / "trading_dates.bcolz"), "r")))
    for name in sample.SAMPLE_FACTORS:
        table = _factor(built, name)
        assert table.shape == (len(calendar), 300)
        keys = table.index.year * 10000 + table.index.month * 100 + table.index.day
        np.testing.assert_array_equal(keys, calendar)


def _stock_columns(layout):
    stocks = bcolz.open(str(layout.bundle / "stocks.bcolz"), "r")
    columns = {name: stocks[name][:] for name in ("date", "close", "volume")}
    return stocks.attrs["line_map"], columns


def test_market_cap_and_turnover_follow_the_bars(built):
    cap, turnover = _factor(built, "market_cap"), _factor(built, "turnover_rate")
    line_map, columns = _stock_columns(built)
    ex = bcolz.open(str(built.bundle / "ex_cum_factor.bcolz"), "r")
    ex_dates = ex["start_date"][:] // 1000000
    calendar = np.array(list(bcolz.open(str(built.bundle / "trading_dates.bcolz"), "r")))
    for order_book_id, (begin, end) in line_map.items():
        dates = columns["date"][begin:end]
        rows = np.searchsorted(calendar, dates)
        stock_cap = cap[order_book_id].to_numpy()
        # values exactly on the stock's bar days
        outside = np.ones(len(calendar), dtype=bool)
        outside[rows] = False
        assert np.isnan(stock_cap[outside]).all() and not np.isnan(stock_cap[rows]).any()
        # implied shares change only on ex-rights days
        shares = stock_cap[rows] / (columns["close"][begin:end] / 10000.0)
        changed = dates[1:][~np.isclose(shares[1:], shares[:-1], rtol=1e-6)]
        if order_book_id in ex.attrs["line_map"]:
            ex_begin, ex_end = ex.attrs["line_map"][order_book_id]
            assert set(changed.tolist()) <= set(ex_dates[ex_begin:ex_end].tolist())
        volume = columns["volume"][begin:end]
        stock_turnover = turnover[order_book_id].to_numpy()[rows]
        assert ((stock_turnover == 0) == (volume == 0)).all()
        assert (stock_turnover >= 0).all()


def test_pe_ratio_is_realistic(built):
    pe = _factor(built, "pe_ratio").to_numpy()
    present = pe[~np.isnan(pe)]
    assert np.isfinite(present).all()
    assert (present < 0).mean() > 0.02  # loss makers
    assert 5 < np.median(present) < 60
    assert np.isnan(pe).all(axis=0).any()  # a few stocks without earnings data


# --------------------------------------------------------------------------
# the cache
# --------------------------------------------------------------------------

@pytest.fixture()
def counted_builds(monkeypatch):
    """Replace the expensive build by a tiny one that counts its calls."""
    calls = []

    def fake_build(path, seed=sample.SAMPLE_SEED):
        calls.append(path)
        layout = SampleLayout(path)
        for directory in (layout.bundle, layout.factors, layout.meta):
            directory.mkdir(parents=True, exist_ok=True)
        (layout.root / "dataset.json").write_text(json.dumps({"build": len(calls)}))
        return layout

    monkeypatch.setattr(sample, "build_sample", fake_build)
    return calls


def _build_number(root):
    return json.loads((root / "dataset.json").read_text())["build"]


def test_cache_is_built_once_and_reused(tmp_path, counted_builds):
    root = ensure_sample(tmp_path / "cache")
    assert root == tmp_path / "cache"
    assert ensure_sample(tmp_path / "cache") == root
    assert len(counted_builds) == 1
    layout = SampleLayout(root)
    assert layout.is_complete() and layout.bundle.is_dir() and layout.factors.is_dir()
    # nothing but the sample is left next to it
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache"]


@pytest.mark.parametrize("spoil", [
    lambda root: (root / sample.MARKER_FILE).unlink(),
    lambda root: (root / sample.MARKER_FILE).write_text("{not json"),
    lambda root: (root / sample.MARKER_FILE).write_text(json.dumps({"sample_version": "0.0.0-0", "seed": 1})),
    lambda root: shutil.rmtree(root / "factors"),
], ids=["no-marker", "broken-marker", "old-version", "part-missing"])
def test_unfinished_or_outdated_cache_is_rebuilt(tmp_path, counted_builds, spoil):
    root = ensure_sample(tmp_path / "cache")
    spoil(root)
    assert ensure_sample(tmp_path / "cache") == root
    assert len(counted_builds) == 2 and _build_number(root) == 2
    assert SampleLayout(root).is_complete()


def test_other_seed_rebuilds(tmp_path, counted_builds):
    root = ensure_sample(tmp_path / "cache")
    ensure_sample(root, seed=5)
    assert SampleLayout(root).is_complete(seed=5) and not SampleLayout(root).is_complete()
    assert len(counted_builds) == 2


def test_failed_build_leaves_nothing_and_is_retried(tmp_path, monkeypatch, counted_builds):
    working = sample.build_sample

    def failing_build(path, seed=sample.SAMPLE_SEED):
        working(path, seed)
        raise KeyboardInterrupt

    monkeypatch.setattr(sample, "build_sample", failing_build)
    with pytest.raises(KeyboardInterrupt):
        ensure_sample(tmp_path / "cache")
    assert list(tmp_path.iterdir()) == []
    monkeypatch.setattr(sample, "build_sample", working)
    root = ensure_sample(tmp_path / "cache")
    assert SampleLayout(root).is_complete()


def test_folder_with_foreign_files_is_refused(tmp_path, counted_builds):
    root = tmp_path / "mine"
    root.mkdir()
    (root / "thesis.tex").write_text("precious")
    with pytest.raises(SampleCacheError, match="thesis.tex"):
        ensure_sample(root)
    assert (root / "thesis.tex").read_text() == "precious"
    assert counted_builds == []


@pytest.mark.parametrize("xdg, expected", [
    ("{tmp}/xdg", "{tmp}/xdg/vantrel/sample-{version}"),
    ("relative/xdg", "{home}/.cache/vantrel/sample-{version}"),
    ("", "{home}/.cache/vantrel/sample-{version}"),
], ids=["absolute-xdg", "relative-xdg-ignored", "unset"])
def test_default_location(tmp_path, monkeypatch, counted_builds, xdg, expected):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CACHE_HOME", xdg.format(tmp=tmp_path))
    expected_path = expected.format(tmp=tmp_path, home=home, version=sample.SAMPLE_VERSION)
    assert str(sample.default_cache_dir()) == expected_path
    assert str(ensure_sample()) == expected_path
    assert SampleLayout(sample.default_cache_dir()).is_complete()


def test_sample_root_serves_morlith_and_the_layout(tmp_path, built):
    layout = SampleLayout(built.root)
    morlith.init(layout.factors)
    series = morlith.get_factor("000300.XSHG", "market_cap")  # an index: no column, all NaN
    assert series.isna().all()
    stocks = list(bcolz.open(str(layout.bundle / "stocks.bcolz"), "r").attrs["line_map"])
    frame = morlith.get_factor(stocks[:3], "market_cap",
                               start_date="2023-12-01", end_date="2023-12-29")
    assert frame.index[-1] == pd.Timestamp("2023-12-29") and frame.shape[1] == 3


def test_build_folders_of_dead_processes_are_removed(tmp_path, counted_builds):
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True)
    dead_pid = int(dead.stdout)
    stale = tmp_path / ".cache.building-{}-x1".format(dead_pid)
    live = tmp_path / ".cache.building-{}-x2".format(os.getppid())
    foreign = tmp_path / ".other.building-{}-x3".format(dead_pid)
    for folder in (stale, live, foreign):
        (folder / "bundle").mkdir(parents=True)
    ensure_sample(tmp_path / "cache")
    assert not stale.exists()
    assert live.exists() and foreign.exists()

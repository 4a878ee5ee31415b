"""Exports of analysis results, and the command that writes a report with them.

Protects what a researcher loads into their own tools: every table of every
factor and period, in CSV and in Parquet with the same rows and the
documented column names, holding the result's own numbers; ``summary.json``
with the report's summary figures; and the command
``vantrel report --periods 1,5,10 --benchmark 000300.XSHG --export DIR`` on
the sample, whose exported numbers are checked against an analysis run here.
"""

import json
import math

import numpy as np
import pandas as pd
import pytest

from vantrel import cli
from vantrel.report import TABLES, export, measures

from test_report_browser import synthetic_result

COLUMNS = {
    "ic": ["factor", "period", "date", "ic"],
    "ic_decay": ["factor", "period", "lag", "holding_periods", "ic", "dates"],
    "quantile_returns": ["factor", "period", "date", "group", "group_name", "return"],
    "quantile_turnover": ["factor", "period", "date", "group", "group_name", "turnover"],
    "weighted_returns": ["factor", "period", "date", "return"],
    "industry_ic": ["factor", "period", "date", "industry", "ic"],
    "market_cap_ic": ["factor", "period", "date", "bucket", "ic"],
    "industry_factor": ["factor", "period", "date", "industry", "median"],
    "market_cap_factor": ["factor", "period", "date", "bucket", "median"],
    "autocorrelation": ["factor", "period", "lag", "correlation"],
    "factor_values": ["factor", "period", "date", "stock", "value"],
    "quantile_statistics": ["factor", "period", "group", "group_name", "min", "max", "mean", "std", "count"],
    "quantile_summary": ["factor", "period", "group", "group_name", "mean", "std_error", "t", "annualised", "dates",
                         "min", "q1", "median", "q3", "max", "turnover"],
    "industry_quantile_returns": ["factor", "period", "industry", "group", "group_name", "return"],
    "spread": ["factor", "period", "date", "spread", "std_error"],
    "rank_autocorrelation": ["factor", "period", "date", "correlation"],
    "ic_normal_quantiles": ["factor", "period", "normal", "ic", "fit"],
}


def _read(directory, table):
    """The CSV and the Parquet file of a table, with dates as Timestamps in both."""
    csv = pd.read_csv(directory / (table + ".csv"), dtype={"group": str, "industry": str, "bucket": str,
                                                           "stock": str, "factor": str})
    parquet = pd.read_parquet(directory / (table + ".parquet"), engine="pyarrow")
    if "date" in csv:
        csv["date"] = pd.to_datetime(csv["date"])
        parquet["date"] = pd.to_datetime(parquet["date"]).astype(csv["date"].dtype)
    return csv, parquet


@pytest.fixture(scope="module")
def results():
    return {"alpha": {5: synthetic_result(seed=1), 10: synthetic_result(seed=2)},
            "beta": {5: synthetic_result(seed=3)}}


def test_every_table_is_written_twice_with_the_results_numbers(results, tmp_path):
    written = export(results, tmp_path / "out", ascending=False, basis="000300.XSHG")
    assert [path.name for path in written] == [
        name + suffix for name in TABLES for suffix in (".csv", ".parquet")] + ["summary.json"]
    tables = {}
    for table in TABLES:
        csv, parquet = _read(tmp_path / "out", table)
        assert list(csv.columns) == COLUMNS[table], table
        pd.testing.assert_frame_equal(csv, parquet, check_dtype=False, check_exact=False, rtol=1e-15)
        tables[table] = parquet
    result = results["alpha"][10]
    ic = tables["ic"].query("factor == 'alpha' and period == 10").set_index("date")["ic"]
    pd.testing.assert_series_equal(ic, result.ic_series, check_names=False, check_freq=False,
                                   check_index_type=False)
    quantiles = tables["quantile_returns"].query("factor == 'alpha' and period == 10")
    pivot = quantiles.pivot(index="group", columns="date", values="return")
    pd.testing.assert_frame_equal(pivot, result.quantile_factor_returns, check_names=False, check_freq=False)
    # Long high: q0 holds the highest values.
    assert dict(zip(quantiles["group"], quantiles["group_name"]))["q0"] == "Q5 highest"
    values = tables["factor_values"].query("factor == 'beta'")
    assert len(values) == results["beta"][5].factor_value.count().sum()
    assert set(tables["ic"]["period"]) == {5, 10}


def test_tear_sheet_tables_hold_the_sheets_numbers(tmp_path):
    """The worked example of the tear-sheet tests, exported with its groups."""
    from test_report_tear_sheet import worked_example

    result, groups = worked_example()
    sheet = measures.tear_sheet(result, 1, groups)
    export({"f": {1: result}}, tmp_path, sheets={"f": {1: sheet}}, ascending=True)
    statistics, _ = _read(tmp_path, "quantile_statistics")
    assert statistics["group_name"].tolist() == ["Q1 lowest", "Q2 highest"]
    np.testing.assert_allclose(statistics[["min", "max", "mean", "std", "count"]],
                               sheet.quantile_statistics.to_numpy())
    summary, _ = _read(tmp_path, "quantile_summary")
    np.testing.assert_allclose(summary["std_error"], sheet.quantile_returns["std_error"])
    np.testing.assert_allclose(summary["t"], summary["mean"] / summary["std_error"])
    np.testing.assert_allclose(summary["turnover"], [0.5, 0.5])
    industry, _ = _read(tmp_path, "industry_quantile_returns")
    cells = industry.set_index(["industry", "group"])["return"]
    assert cells[("tech", "q1")] == pytest.approx(0.025)
    assert len(cells) == 4
    spread, _ = _read(tmp_path, "spread")
    np.testing.assert_allclose(spread["std_error"], sheet.spread["std_error"])
    autocorrelation, _ = _read(tmp_path, "rank_autocorrelation")
    np.testing.assert_allclose(autocorrelation["correlation"], [1.0, -1.0])
    figures = json.loads((tmp_path / "summary.json").read_text(encoding="utf-8"))["factors"]["f"]["1"]
    assert figures["alpha_beta_against"] == "the universe mean" and figures["beta"] is None  # a flat market
    assert figures["alpha_beta_dates"] == 3


def test_summary_json_holds_the_summary_figures(results, tmp_path):
    export(results, tmp_path, ascending=True)
    document = json.loads((tmp_path / "summary.json").read_text(encoding="utf-8"))
    assert document["direction"] == "long low" and document["basis"] is None
    assert list(document["factors"]) == ["alpha", "beta"]
    figures = document["factors"]["alpha"]["10"]
    for key, value in measures.period_summary(results["alpha"][10], 10).items():
        if isinstance(value, float) and math.isnan(value):
            assert figures[key] is None, key
        elif isinstance(value, str):
            assert figures[key] == value, key
        else:
            assert figures[key] == pytest.approx(value, rel=1e-15), key
    assert figures["long_group_name"] == "Q1 lowest"
    assert list(figures["quantiles"]) == ["Q1 lowest", "Q2", "Q3", "Q4", "Q5 highest"]


def test_export_replaces_files_without_following_links(results, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    out = tmp_path / "out"
    out.mkdir()
    (out / "ic.csv").symlink_to(victim)
    export(results["beta"][5], out, period=5)
    assert victim.read_text() == "keep me"
    assert not (out / "ic.csv").is_symlink()
    assert not [path for path in out.iterdir() if path.name.endswith(".partial")]
    with pytest.raises(FileNotFoundError, match="no directory"):
        export(results, tmp_path / "missing" / "out")


# ---------------------------------------------------------------------------
# The command on the sample


@pytest.fixture(scope="module")
def sample_run(tmp_path_factory):
    """``vantrel report --periods 1,5,10 --benchmark 000300.XSHG --export out/`` on the sample data."""
    root = tmp_path_factory.mktemp("done-when")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("XDG_CACHE_HOME", str(root / "cache"))
        patch.chdir(root)
        status = cli.main(["report", "--periods", "1,5,10", "--benchmark", "000300.XSHG", "--export", "out/",
                           "--no-progress"])
        from vantrel.data.sample import ensure_sample

        sample = ensure_sample()
    assert status == 0
    return root, sample


def test_command_exports_match_an_analysis_of_the_same_run(sample_run):
    from vantrel import engine
    from vantrel.analysis.analysis import factor_analysis
    from vantrel.data.datasource import BundleDataSource
    from vantrel.examples import example_path

    root, sample = sample_run
    bundle = str(sample) + "/bundle"
    source = BundleDataSource(bundle, str(sample) + "/factors", meta_dir=str(sample) + "/meta")
    calendar = source.trading_calendar
    end = calendar[-1]
    values = engine.evaluate(example_path("reversal_20d"), bundle, end - pd.DateOffset(years=2), end,
                             workers=1, progress=False)
    result = factor_analysis(source, values, 5, ascending=False)

    # The index's return over each window, by pandas from its closes.
    feed = engine.get_feed(bundle)
    bars = feed.get_market_data("000300.XSHG", "close", end, len(calendar))
    closes = pd.Series(bars, index=calendar[len(calendar) - len(bars):])
    daily = closes.pct_change()
    window = {date: (1 + daily.loc[date:].iloc[:5]).prod() - 1 for date in result.factor_value.index}

    exported = pd.read_parquet(root / "out" / "quantile_returns.parquet").query("period == 5")
    pivot = exported.pivot(index="group", columns="date", values="return")
    expected = result.quantile_factor_returns - pd.Series(window).to_numpy()[None, :]
    expected.index = expected.index.astype(str)
    pd.testing.assert_frame_equal(pivot, expected, check_names=False, check_freq=False, rtol=1e-10)

    ic = pd.read_parquet(root / "out" / "ic.parquet").query("period == 5").set_index("date")["ic"]
    np.testing.assert_allclose(ic.to_numpy(), result.ic_series.to_numpy(), rtol=1e-12)   # IC unchanged
    summary = json.loads((root / "out" / "summary.json").read_text())
    assert summary["basis"] == "000300.XSHG" and summary["direction"] == "long high"
    assert list(summary["factors"]["reversal_20d"]) == ["1", "5", "10"]
    figures = summary["factors"]["reversal_20d"]["5"]
    assert figures["spread_mean"] == pytest.approx(
        measures.period_summary(result, 5)["spread_mean"], rel=1e-10)   # the benchmark cancels out

    page = (root / "vantrel-report.html").read_text(encoding="utf-8")
    assert "in excess of 000300.XSHG" in page and "Long the highest factor values" in page
    assert measures.format_figure(figures["ic_mean"], "decimal") in page

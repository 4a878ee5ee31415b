"""The study: the command's job from Python, with the command's defaults, and the errors both share.

A study and ``vantrel report`` on the same options must give the same
tables and summary to the last bit (the command is a parser over the
study); ``engine.evaluate`` takes what the command takes; each class of
error maps to one exit status.
"""

import dataclasses
import json
import math

import numpy as np
import pandas as pd
import pytest

from vantrel import Study, cli, engine
from vantrel.exception import (AnalysisDateError, UsageError, VantrelDataError, VantrelDataUnavailable,
                               VantrelInternalError, VantrelUserException)


@pytest.fixture(scope="module")
def sample_root(tmp_path_factory):
    from vantrel.data.sample import build_sample

    root = tmp_path_factory.mktemp("study-sample")
    build_sample(root, seed=5)
    return root


def test_study_defaults_are_the_commands():
    parsed = cli.study_of(cli.build_parser().parse_args(["report"]))
    # The command shows a progress bar; nothing else differs.
    assert dataclasses.replace(parsed, progress=False) == Study()
    assert Study().long == "high" and Study().neutralization is None


@pytest.mark.parametrize("extra, options", [
    pytest.param([], {}, id="defaults"),
    pytest.param(["--periods", "1,5", "--demean", "--neutralization", "industry", "--long", "low"],
                 {"periods": (1, 5), "demean": True, "neutralization": "industry", "long": "low"},
                 id="periods-demean-industry-low"),
    pytest.param(["--factor", "reversal_20d", "--factor", "value_ep_panel", "--benchmark", "000300.XSHG"],
                 {"factors": ["reversal_20d", "value_ep_panel"], "benchmark": "000300.XSHG"}, id="two-factors"),
])
def test_study_and_command_give_the_same_tables_and_summary(capsys, sample_root, tmp_path, extra, options):
    base = ["report", "--bundle", str(sample_root), "--start", "2023-01-01", "--universe-size", "60",
            "--workers", "1", "--output", str(tmp_path / "r.html"), "--export", str(tmp_path / "out")]
    assert cli.main(base + extra) == 0, capsys.readouterr().err
    printed = capsys.readouterr().out
    result = Study(dataset=sample_root, start="2023-01-01", universe_size=60, workers=1, **options).run()

    document = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert document["direction"] == "long " + result.study.long
    for (factor, period), row in result.summary.iterrows():
        stored = document["factors"][factor][str(period)]
        for name, value in row.items():
            if isinstance(value, float) and math.isnan(value):
                assert stored[name] is None, name
            else:
                assert stored[name] == value, name
        ic = result.results[factor][period].ic_summary
        assert "IC mean {:.4f}  IR {:.4f}".format(ic["mean"], ic["ir"]) in printed
    for name, table in result.tables.items():
        pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out" / (name + ".parquet")), table,
                                      check_dtype=False, obj=name)


def test_result_shows_itself_briefly_and_writes_its_files(sample_root, tmp_path):
    result = Study(dataset=sample_root, start="2019-01-01", end="2019-06-30", universe_size=40, workers=1).run()
    text = repr(result)
    assert len(text) < 200 and "long high" in text and "IC mean" in text
    assert "<table" in result._repr_html_()
    assert result.write_html(tmp_path / "r.html").stat().st_size > 100_000
    assert (tmp_path / "out" / "summary.json") in result.export(tmp_path / "out")
    assert set(result.timings) >= {"feed", "evaluation", "analysis", "report"}
    assert result.notes[0].startswith("left out the first 20 trading days")
    # The tear sheet of each result, with the measures that need its groups, and in the tables.
    sheet = result.sheets["reversal_20d"][5]
    assert sheet.quantile_statistics["count"].sum() == (result.tables["quantile_statistics"]["count"]).sum() > 0
    assert sheet.alpha_beta["against"] == "the universe mean" and sheet.rank_autocorrelation.notna().any()
    assert len(result.tables["industry_quantile_returns"]) > 0


@pytest.mark.parametrize("options, error, attributes", [
    pytest.param({"neutralization": "sideways"}, UsageError, {"option": "neutralization"}, id="neutralization"),
    pytest.param({"periods": (5, 0)}, UsageError, {"option": "periods"}, id="period-zero"),
    pytest.param({"quantile": 1}, UsageError, {"option": "quantile"}, id="one-group"),
    pytest.param({"start": "2023-06-01", "end": "2023-01-01"}, UsageError, {"option": "start"}, id="reversed"),
    pytest.param({"factors": "reversal20"}, VantrelUserException, {"option": "factor"}, id="factor-typo"),
    pytest.param({"factors": "def compute(f, i, d):\n    return None if d.month == 6 else 1.0 * d.day\n",
                  "start": "2023-01-01"}, AnalysisDateError, {"date": lambda d: d.month == 6}, id="june-empty"),
])
def test_study_errors_carry_what_is_wrong(sample_root, options, error, attributes):
    with pytest.raises(error) as caught:
        Study(dataset=sample_root, universe_size=40, workers=1, **options).run()
    for name, expected in attributes.items():
        value = getattr(caught.value, name)
        assert expected(value) if callable(expected) else value == expected, (name, value)


def test_a_damaged_factor_store_is_damaged_data(sample_root, tmp_path):
    import shutil

    store = tmp_path / "factors"
    shutil.copytree(sample_root / "factors", store)
    path = store / "pe_ratio.parquet"
    path.write_bytes(path.read_bytes()[:40])
    with pytest.raises(VantrelDataError, match="cannot read the factor store") as caught:
        Study(dataset=sample_root, factor_store=store, factors="value_ep", universe_size=40, workers=1).run()
    assert caught.value.path == str(store)


def test_a_study_stops_its_workers_once_the_last_factor_is_evaluated(sample_root, monkeypatch):
    """One pool serves every factor; its processes (and what they hold) are gone before the analysis."""
    from vantrel import study
    from vantrel.engine import workers

    workers.discard_pool()
    started, alive_at_analysis = [], []
    pool_class, analyse = workers.WarmPool, study._Run.analyse
    monkeypatch.setattr(workers, "WarmPool", lambda *args: started.append(args) or pool_class(*args))
    monkeypatch.setattr(study._Run, "analyse",
                        lambda run, *args: alive_at_analysis.append(workers._POOL is not None) or analyse(run, *args))
    Study(dataset=sample_root, start="2023-01-01", universe_size=60, workers=2,
          factors=["reversal_20d_panel", "value_ep_panel"]).run()
    assert len(started) == 1
    assert alive_at_analysis == [False, False]  # one period each


def _table(dates=130, stocks=4, ranks_on=None, per_date=False):
    """Every stock the same value on each date (1, or the date's number), but for date ``ranks_on``."""
    cells = np.tile(np.arange(dates, dtype=float)[:, None] if per_date else np.ones((dates, 1)), (1, stocks))
    cells[::7, 0] = np.nan
    cells[3, 1] = np.inf    # not a value: the rest of its date is still the same
    if ranks_on is not None:
        cells[ranks_on, 2] += 0.5
    return cells


@pytest.mark.parametrize("cells, said", [
    pytest.param(_table(), "1 everywhere", id="one-level"),
    pytest.param(_table(per_date=True), "one value per date", id="a-level-per-date"),
    pytest.param(_table(ranks_on=0), None, id="ranks-on-the-first-date"),
    pytest.param(_table(ranks_on=129), None, id="ranks-on-the-last-date-only"),
    pytest.param(np.where(np.eye(5, 4) > 0, 1.0, np.nan), None, id="never-two-values-on-a-date"),
])
def test_tables_that_rank_no_stock_are_told_apart(cells, said):
    from vantrel.study import _uniform_cross_sections

    found = _uniform_cross_sections(cells)
    if said is None:
        assert found is None
    else:
        assert found.startswith("the factor gives every stock the same value on each date ({})".format(said))
    assert _uniform_cross_sections(np.asfortranarray(cells)) == found


def test_evaluate_takes_names_datasets_and_bundles(sample_root):
    codes = engine.default_universe(sample_root / "bundle", "2023-12-29")[:20]
    by_name = engine.evaluate("value_ep", sample_root, "2023-06-01", "2023-07-31", universe=codes, workers=1)
    from vantrel.examples import example_path

    by_file = engine.evaluate(example_path("value_ep"), sample_root / "bundle", "2023-06-01", "2023-07-31",
                              universe=codes, workers=1, factor_store=sample_root / "factors")
    pd.testing.assert_frame_equal(by_name, by_file)
    assert np.isfinite(by_name.to_numpy()).any()


@pytest.mark.parametrize("error, status", [
    (UsageError("--quantile: ..."), 2),
    (VantrelUserException("compute failed"), 1),
    (AnalysisDateError("the analysis cannot proceed", date=pd.Timestamp("2023-06-01")), 1),
    (VantrelDataUnavailable("no pe_ratio"), 1),
    (VantrelDataError("cannot read", path="/x"), 1),
    (FileNotFoundError("no data bundle"), 1),
    (VantrelInternalError("a fault"), None),
    (KeyError("a fault"), None),
])
def test_each_error_class_has_one_exit_status(error, status):
    assert cli.exit_status(error) == status


@pytest.mark.parametrize("make", [
    lambda: __import__("vantrel.ingest.errors", fromlist=["IngestError"]).IngestError("bars.csv line 3: ..."),
    lambda: __import__("vantrel.data.bundle", fromlist=["BundleWriteError"]).BundleWriteError("bad"),
    lambda: __import__("vantrel.data.sample", fromlist=["SampleCacheError"]).SampleCacheError("foreign"),
    lambda: __import__("morlith").CorruptFactorFile("x.parquet"),
], ids=["ingest", "bundle-write", "sample-cache", "factor-store"])
def test_the_packages_errors_are_input_errors(make):
    error = make()
    assert cli.exit_status(error) == 1


def test_errors_keep_their_attributes_across_processes():
    import pickle

    error = pickle.loads(pickle.dumps(AnalysisDateError("on 2023-06-01", date=pd.Timestamp("2023-06-01"))))
    assert str(error) == "on 2023-06-01" and error.date == pd.Timestamp("2023-06-01") and error.option is None

"""The report options of ``vantrel report``: direction, periods, benchmark, exports, several factors.

Protects what a person at a terminal sees: each option's bad values give one
line and exit status 2 before anything is evaluated; a good run reports
every factor and period, says which end it holds long and what returns are
measured against, and writes the exports it was asked for.
"""

import json

import pytest

from vantrel import cli


@pytest.fixture(scope="module")
def sample_root(tmp_path_factory):
    from vantrel.data.sample import build_sample

    root = tmp_path_factory.mktemp("report-cli-sample")
    build_sample(root, seed=7)
    return root


def _args(sample_root, tmp_path, *extra):
    return ["report", "--bundle", str(sample_root / "bundle"), "--factor-store", str(sample_root / "factors"),
            "--meta", str(sample_root / "meta"), "--start", "2023-06-01", "--end", "2023-12-29",
            "--universe-size", "40", "--workers", "1", "--no-progress", "--output", str(tmp_path / "r.html"),
            *extra]


@pytest.mark.parametrize("extra, message", [
    pytest.param(["--long", "up"], "--long: invalid choice: 'up'", id="long-unknown"),
    pytest.param(["--periods", "1,x"], "--periods: expected an integer, got 'x'", id="periods-text"),
    pytest.param(["--periods", ","], "expected holding periods such as 1,5,10", id="periods-empty"),
    pytest.param(["--benchmark", "000300.XSHG", "--demean"], "not allowed with argument", id="benchmark-and-demean"),
    pytest.param(["--benchmark", "NOT.AN.INDEX"], "--benchmark: the bundle has no index 'NOT.AN.INDEX'",
                 id="unknown-benchmark"),
    pytest.param(["--quantile", "1"], "--quantile: a spread needs at least 2 groups, got 1", id="one-group"),
    pytest.param(["--factor", "reversal_20d", "--factor", "reversal_20d"], "two factors are named 'reversal_20d'",
                 id="factor-twice"),
])
def test_bad_report_options_exit_2_with_one_line(capsys, sample_root, tmp_path, extra, message):
    status = cli.main(_args(sample_root, tmp_path, *extra))
    captured = capsys.readouterr()
    assert status == 2, captured.err
    assert captured.err.count("\n") == 1 and message in captured.err
    assert "Traceback" not in captured.err
    assert not (tmp_path / "r.html").exists()


def test_two_factors_two_periods_demeaned_with_exports(capsys, sample_root, tmp_path):
    status = cli.main(_args(sample_root, tmp_path, "--factor", "reversal_20d", "--factor", "value_ep",
                            "--periods", "1,5", "--demean", "--long", "low", "--export", str(tmp_path / "out")))
    out = capsys.readouterr().out
    assert status == 0
    for name in ("reversal_20d", "value_ep"):
        for period in (1, 5):
            assert "{} on 40 stocks".format(name) in out and "period {}\n".format(period) in out
    assert "exports: {}".format(tmp_path / "out") in out
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    assert "Long the lowest factor values" in page
    assert "in excess of the universe mean" in page
    assert 'id="compare"' in page and "reversal_20d · 5 days" in page
    assert '<th scope="row">periods</th><td>1, 5</td>' in page
    assert '<th scope="row">held long</th><td>lowest values</td>' in page
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert summary["direction"] == "long low" and summary["basis"] == "the universe mean"
    assert {name: list(periods) for name, periods in summary["factors"].items()} == {
        "reversal_20d": ["1", "5"], "value_ep": ["1", "5"]}
    (pair,) = summary["factor_correlations"]  # over the evaluated trading days both factors hold
    assert pair["factors"] == ["reversal_20d", "value_ep"] and pair["reason"] is None
    assert pair["dates"] == pair["shared_dates"] > 100 and -1 <= pair["rank_correlation"] <= 1
    assert "reversal_20d and value_ep: mean over {:,} of the".format(pair["dates"]) in page

"""The HTML report: what it holds, and that a real browser draws all of it.

Protects the report a user opens: one self-contained file (no network:
bokeh's code is inlined, nothing is fetched), the run's parameters and the
IC summary as tables, the fourteen charts in the order of ``plot.CHARTS``.
The ``browser`` tests open reports in headless chromium (Debian's package)
and check that every chart renders and that the page meets no script error,
both for a report of a real run and for one whose measures are degenerate
(NaN IC, empty tables); the real run's screenshot goes to
``artifacts/report.png``.
"""

import collections
import html
import json
import os
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest

from vantrel.analysis import plot
from vantrel.report import RENDER_STATUS_ID, render_report, write_report

ARTIFACTS = pathlib.Path(__file__).resolve().parent.parent / "artifacts"

FIELDS = ["factor_value", "factor_industrial_distribution", "factor_market_value_distribution",
          "factor_correlation", "ic_series", "ic_summary", "ic_decay", "ic_industrial_distribution",
          "ic_market_value_distribution", "weighted_factor_returns", "quantile_factor_returns",
          "quantile_turnover"]
Result = collections.namedtuple("Result", FIELDS)
CAPS = ["smallest", "small", "medium", "large", "largest"]
QUANTILES = ["q0", "q1", "q2", "q3", "q4"]


def synthetic_result(degenerate=False, n_dates=24, n_stocks=30, seed=1):
    """A result with the shapes of a real one; ``degenerate``: NaN IC, empty tables."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2021-01-04", periods=n_dates, freq="5B")
    codes = ["S{:03d}".format(i) for i in range(n_stocks)]
    industries = ["Banks", "Steel", "Media"]

    def by_date(rows, low=-1.0, high=1.0, columns=dates):
        return pd.DataFrame(rng.uniform(low, high, (len(rows), len(columns))), index=rows, columns=columns)

    ic = pd.Series(rng.normal(0.02, 0.1, n_dates), index=dates)
    if degenerate:
        ic[:] = np.nan
    summary = {"mean": float(ic.mean()), "std": float(ic.std()), "positive": int((ic >= 0).sum()),
               "negative": int((ic < 0).sum()), "ir": float(ic.mean() / ic.std())}
    return Result(
        factor_value=pd.DataFrame(rng.normal(size=(n_dates, n_stocks)), index=dates, columns=codes),
        factor_industrial_distribution=by_date(industries),
        factor_market_value_distribution=by_date(CAPS),
        factor_correlation=[np.nan] * n_dates if degenerate else list(np.linspace(1.0, 0.2, n_dates)),
        ic_series=ic,
        ic_summary=summary,
        ic_decay=pd.Series(np.nan if degenerate else rng.normal(0.01, 0.01, 20), index=range(20)),
        ic_industrial_distribution=by_date(industries) * (np.nan if degenerate else 1.0),
        ic_market_value_distribution=by_date(CAPS) * (np.nan if degenerate else 1.0),
        weighted_factor_returns=pd.Series(rng.normal(0, 0.01, n_dates), index=dates),
        quantile_factor_returns=by_date(QUANTILES, -0.02, 0.02),
        quantile_turnover=pd.DataFrame(index=QUANTILES, columns=pd.DatetimeIndex([]), dtype=float)
        if degenerate else by_date(QUANTILES, 0.0, 1.0, dates[1:]),
    )


PARAMS = {"factor": "reversal <20d> & co", "first date": pd.Timestamp("2021-01-04"), "period": 5,
          "rank IC": True, "stocks": 30}


@pytest.fixture(scope="module")
def page():
    return render_report(synthetic_result(), title="Report <of> test", params=PARAMS)


def test_report_is_self_contained(page):
    # No external script, style sheet or image is referenced by the page.
    assert not re.search(r"<script[^>]+src=", page)
    assert not re.search(r"<link[^>]+href=", page)
    assert not re.search(r"<img[^>]+src=[\"']https?:", page)
    assert "Bokeh.embed.embed_items" in page or "embed_items" in page
    assert len(page) > 500_000  # bokeh's library itself is in the file


def test_charts_are_in_drawing_order(page):
    ids = re.findall(r'<section class="chart" id="chart-([a-z_]+)">', page)
    assert ids == [name for name, _, _ in plot.CHARTS]
    status = re.search(r'<div id="{}" hidden data-roots="([^"]*)">'.format(RENDER_STATUS_ID), page)
    assert len(json.loads(html.unescape(status.group(1)))) == len(plot.CHARTS) == 14
    for title in ("因子行业分布", "因子市值分布", "IC 行业分布", "IC 市值分布"):
        # bokeh embeds its JSON as a JavaScript string: the title is escaped twice
        assert json.dumps(title)[1:-1].replace("\\", "\\\\") in page


def test_parameters_and_summary_tables(page):
    assert "<title>Report &lt;of&gt; test</title>" in page
    assert "<th scope=\"row\">factor</th><td>reversal &lt;20d&gt; &amp; co</td>" in page
    assert "<td>2021-01-04</td>" in page
    assert '<th scope="row">rank IC</th><td>yes</td>' in page
    assert '<th scope="row">IC mean</th><td class="number">' in page
    assert '<th scope="row">IR (mean / standard deviation)</th>' in page


def test_write_report_replaces_the_file_whole(tmp_path):
    target = tmp_path / "r.html"
    target.write_text("old")
    written = write_report(synthetic_result(), target, title="t", params={})
    assert written == target.absolute()
    assert target.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.html"]
    with pytest.raises(FileNotFoundError, match="no directory"):
        write_report(synthetic_result(), tmp_path / "missing" / "r.html", title="t", params={})


# ---------------------------------------------------------------------------
# In a real browser


def _chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    pytest.fail("headless chromium is needed for the browser tests: install Debian's package "
                "'chromium' (apt-get install -y chromium)")


def _chromium_run(profile, *arguments):
    command = [_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
               "--no-first-run", "--user-data-dir={}".format(profile), *arguments]
    return subprocess.run(command, capture_output=True, text=True, timeout=180)


def _render_status(report, profile):
    """The page's own record of drawn charts and script errors, after it settled."""
    done = _chromium_run(profile, "--virtual-time-budget=30000", "--dump-dom", report.as_uri())
    assert done.returncode == 0, done.stderr[-2000:]
    match = re.search(r'<div id="{}"[^>]*>([^<]*)</div>'.format(RENDER_STATUS_ID), done.stdout)
    assert match, "the report's status element is missing from the rendered page"
    text = html.unescape(match.group(1))
    assert text, "the report's check script never ran"
    return json.loads(text)


@pytest.fixture(scope="module")
def real_report(tmp_path_factory):
    """The report of a real run: sample data, the default example, 60 stocks over a year."""
    from vantrel import engine
    from vantrel.analysis.analysis import factor_analysis
    from vantrel.datasource import BundleDataSource
    from vantrel.examples import example_path
    from vantrel.sample import build_sample

    root = tmp_path_factory.mktemp("browser")
    build_sample(root / "sample", seed=3)
    bundle = str(root / "sample" / "bundle")
    universe = engine.default_universe(bundle, "2023-12-29")[:60]
    values = engine.evaluate(example_path("reversal_20d"), bundle, "2023-01-01", "2023-12-29",
                             universe=universe, workers=1, progress=False)
    source = BundleDataSource(bundle, root / "sample" / "factors", meta_dir=root / "sample" / "meta")
    result = factor_analysis(source, values, 5)
    return write_report(result, root / "report.html", title="Factor report: reversal_20d",
                        params={"factor": "reversal_20d", "stocks": len(universe), "period": 5})


@pytest.mark.browser
def test_real_report_renders_every_chart(real_report, tmp_path):
    status = _render_status(real_report, tmp_path / "profile")
    assert status["errors"] == []
    assert status["expected"] == 14
    assert len(status["rendered"]) == 14
    ARTIFACTS.mkdir(exist_ok=True)
    screenshot = ARTIFACTS / "report.png"
    if screenshot.exists():
        screenshot.unlink()
    done = _chromium_run(tmp_path / "profile", "--hide-scrollbars", "--virtual-time-budget=30000",
                         "--window-size=1280,6800", "--screenshot={}".format(screenshot), real_report.as_uri())
    assert done.returncode == 0, done.stderr[-2000:]
    assert screenshot.is_file() and screenshot.stat().st_size > 50_000


@pytest.mark.browser
def test_degenerate_report_renders_without_errors(tmp_path):
    report = write_report(synthetic_result(degenerate=True), tmp_path / "r.html", title="degenerate", params={})
    status = _render_status(report, tmp_path / "profile")
    assert status["errors"] == []
    assert len(status["rendered"]) == status["expected"] == 14

"""The HTML report: what it holds, and that a real browser draws all of it.

Protects the report a user opens: one self-contained file (no network:
bokeh's code is inlined, nothing is fetched), the direction and the basis of
returns stated, the run's parameters and the summary figures as tables, the
charts of ``plot.CHARTS`` in their order with English captions, one tab per
factor and period, written whole without following a planted link.  The
``browser`` tests open reports in headless chromium (Debian's package) and
check that every chart renders, that the page meets no script error and that
its tables hold the results' numbers, for a two-factor, two-period report in
excess of an index and for one whose measures are degenerate (NaN IC, empty
tables); the real run's screenshot goes to ``artifacts/report.png``.
"""

import collections
import html
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from vantrel.analysis import plot
from vantrel.report import RENDER_STATUS_ID, _files, _render, measures, render_report, write_report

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


def _roots(page):
    status = re.search(r'<div id="{}" hidden data-roots="([^"]*)">'.format(RENDER_STATUS_ID), page)
    return json.loads(html.unescape(status.group(1)))


def _drawn_without_groups():
    """The charts of a page whose tear sheets were computed from the results alone."""
    return [chart for chart in plot.CHARTS if chart.field not in WITHOUT_GROUPS]


WITHOUT_GROUPS = {"industry_quantile_returns", "rank_autocorrelation"}
"""The tear-sheet fields that need each stock's group (None without them)."""


def test_charts_follow_the_registry_with_english_captions(page):
    sections = re.findall(r'<section class="chart" id="tab-0-([a-z_]+)" aria-label="([^"]+)">', page)
    assert sections == [(chart.function, html.escape(chart.caption)) for chart in _drawn_without_groups()]
    assert len(_roots(page)) == len(_drawn_without_groups())
    # No heading of the page repeats the title its chart draws.
    headings = {html.unescape(text) for text in re.findall(r"<h[1-4][^>]*>([^<]+)</h[1-4]>", page)}
    assert not headings & {chart.caption for chart in plot.CHARTS}
    # result.show() titles its distribution charts in Chinese; the report does not.
    for chart in plot.CHARTS:
        if chart.title:
            assert json.dumps(chart.title)[1:-1].replace("\\", "\\\\") not in page


def test_parameters_summary_and_direction(page):
    assert "<title>Report &lt;of&gt; test</title>" in page
    assert "<th scope=\"row\">factor</th><td>reversal &lt;20d&gt; &amp; co</td>" in page
    assert "<td>2021-01-04</td>" in page
    assert '<th scope="row">rank IC</th><td>yes</td>' in page
    # The analysis' default direction: q0 holds the lowest values and is held long.
    assert "Long the lowest factor values (group Q1 lowest)" in page
    assert "Returns are absolute" in page
    figures = measures.period_summary(synthetic_result(), 5)
    assert '<th scope="row">IC mean</th><td class="number">{}</td>'.format(
        measures.format_figure(figures["ic_mean"], "decimal")) in page
    assert '<th scope="row">spread</th><td class="number">Q1 lowest − Q5 highest</td>' in page


def test_rendering_leaves_bokehs_settings_as_they_were(page):
    from bokeh.settings import settings

    assert settings.perform_document_validation() is True


def test_several_periods_and_factors_share_one_page():
    result = synthetic_result()
    page = render_report({"a": {1: result, 5: result}, "b": {1: result, 5: result}}, title="t", params={},
                         ascending=False, basis="000300.XSHG")
    tabs = re.findall(r'<button type="button" data-tab="(tab-\d+)"[^>]*>([^<]+)</button>', page)
    assert [label for _, label in tabs] == ["a: values", "a · 1 day", "a · 5 days",
                                            "b: values", "b · 1 day", "b · 5 days"]
    charts = _drawn_without_groups()
    per_period = [chart for chart in charts if chart.per_period]
    assert len(_roots(page)) == 2 * (len(charts) - len(per_period)) + 4 * len(per_period) + 2
    assert page.count('id="compare"') == 1
    assert "in excess of 000300.XSHG" in page and "Long the highest factor values" in page
    header = re.search(r'<table id="summary"><thead><tr><th></th>(.*?)</tr></thead>', page).group(1)
    assert re.findall(r">([^<]+)</th>", header) == ["a · 1 day", "a · 5 days", "b · 1 day", "b · 5 days"]


@pytest.mark.parametrize("planted", ["r.html", "r.html.partial"])
def test_write_report_replaces_the_file_whole_and_follows_no_link(tmp_path, planted):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    target = tmp_path / "r.html"
    (tmp_path / planted).symlink_to(victim)

    written = write_report(synthetic_result(), target, title="t", params={"period": 5})

    assert written == target.absolute()
    assert victim.read_text() == "precious"
    assert not target.is_symlink()
    assert target.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"r.html", planted, "victim.txt"})
    with pytest.raises(FileNotFoundError, match="no directory"):
        write_report(synthetic_result(), tmp_path / "missing" / "r.html", title="t", params={"period": 5})


def test_a_failing_report_leaves_the_old_file_and_no_partial_file(tmp_path, monkeypatch):
    target = tmp_path / "r.html"
    target.write_text("old")
    good = synthetic_result()
    broken = good._replace(quantile_factor_returns=good.quantile_factor_returns.rename(index={"q0": "top"}))
    with pytest.raises(ValueError, match="labelled q0"):
        write_report(broken, target, title="t", params={"period": 5})
    assert target.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.html"]

    def no_rename(source, destination):
        raise OSError("disk full")

    monkeypatch.setattr(_files.os, "replace", no_rename)
    with pytest.raises(OSError, match="disk full"):
        write_report(good, target, title="t", params={"period": 5})
    assert target.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.html"]


# ---------------------------------------------------------------------------
# Charts drawn on forked processes

_MODEL_ID = re.compile(r"(?<![\w-])(p\d{4,}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})(?![\w-])")


def _without_ids(page):
    """The page with every model, document and element id renamed in the order they first appear."""
    names = {}
    page = re.sub(r"generated \d{4}-\d\d-\d\d \d\d:\d\d", "generated", page)
    return _MODEL_ID.sub(lambda match: names.setdefault(match.group(1), "id{}".format(len(names))), page)


FORKING_TESTS = ["test_charts_drawn_on_forked_children_are_those_drawn_in_one_process",
                 "test_the_charts_of_a_failed_child_are_drawn_here",
                 "test_an_error_of_a_chart_is_raised_here_and_no_child_is_left",
                 "test_an_error_here_stops_the_children_at_once",
                 "test_a_process_running_other_threads_draws_alone"]
"""The tests that need this process to fork: where other tests left threads running (a Dask client's),
:func:`test_forking_in_a_fresh_interpreter` runs them in one of their own."""


@pytest.fixture
def forks(monkeypatch):
    """The pids of the children the report forks (none where this process may not fork)."""
    if threading.active_count() > 1:
        pytest.skip("threads other tests left running keep this process from forking (run in a fresh "
                    "interpreter by test_forking_in_a_fresh_interpreter)")
    pids = []
    fork = _render._Child.fork.__func__

    def recorded(cls, *arguments):
        child = fork(cls, *arguments)
        pids.append(child.pid)
        return child

    monkeypatch.setattr(_render._Child, "fork", classmethod(recorded))
    return pids


def _assert_reaped(pids):
    for pid in pids:
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)


def _several_periods(**options):
    result = synthetic_result()
    return render_report({"a": {1: result, 5: result}, "b": {5: result}}, title="t", params={}, **options)


def test_charts_drawn_on_forked_children_are_those_drawn_in_one_process(forks):
    alone = _several_periods(workers=1)
    assert not forks
    forked = _several_periods(workers=4)
    assert len(forks) == 3  # and this process draws a share
    _assert_reaped(forks)
    assert _without_ids(forked) == _without_ids(alone)
    roots = _roots(forked)
    assert len(set(roots)) == len(roots) == len(_roots(alone))
    # Every model of the page has an id of its own, whichever process drew it.
    definitions = re.findall(r'"type":"object","name":"\w+","id":"([^"]+)"', forked)
    assert len(definitions) > 100 * len(roots) / 10 and len(set(definitions)) == len(definitions)


def _in_child_only(action, parent=os.getpid()):
    """A drawing of the IC chart that, in a forked child only, first does ``action``."""

    def draw():
        if os.getpid() != parent:
            action()
        return plot.ic_series(synthetic_result().ic_series)

    return draw


def _raise():
    raise RuntimeError("broken in the child")


@pytest.mark.parametrize("action", [_raise, lambda: os.kill(os.getpid(), signal.SIGKILL), lambda: os._exit(0)],
                         ids=["raises", "killed", "exits without answering"])
def test_the_charts_of_a_failed_child_are_drawn_here(forks, action):
    charts = [("ic_series", lambda: plot.ic_series(synthetic_result(seed=k).ic_series)) for k in range(7)]
    charts.insert(3, ("ic_series", _in_child_only(action)))
    assert 3 in _render._shares([1.0] * len(charts), 2, _render.OWN_HEAD_START)[1]  # the child's share
    resources, rendered, _ = _render.render(charts, workers=2)
    assert len(forks) == 1
    _assert_reaped(forks)
    assert "<script" in resources and all(chart.div and chart.script for chart in rendered)
    _, alone, _ = _render.render(charts, workers=1)
    assert [_without_ids(chart.script) for chart in rendered] == [_without_ids(chart.script) for chart in alone]


def test_an_error_of_a_chart_is_raised_here_and_no_child_is_left(forks):
    def broken():
        raise ValueError("no such column")

    charts = [("ic_series", lambda: plot.ic_series(synthetic_result().ic_series))] * 7 + [("ic_series", broken)]
    with pytest.raises(ValueError, match="no such column"):
        _render.render(charts, workers=2)
    assert len(forks) == 1
    _assert_reaped(forks)


def test_an_error_here_stops_the_children_at_once(forks):
    import time

    def broken_here(parent=os.getpid()):
        if os.getpid() == parent:
            raise KeyboardInterrupt
        return plot.ic_series(synthetic_result().ic_series)

    charts = [("ic_series", _in_child_only(lambda: time.sleep(60)))] * 7
    charts.insert(4, ("ic_series", broken_here))
    shares = _render._shares([1.0] * len(charts), 2, _render.OWN_HEAD_START)
    assert 4 in shares[0] and shares[1]  # the error here, sleeping charts in the child
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        _render.render(charts, workers=2)
    assert time.monotonic() - started < 30
    assert len(forks) == 1
    _assert_reaped(forks)


def test_a_process_running_other_threads_draws_alone(forks):
    stop = threading.Event()
    thread = threading.Thread(target=stop.wait)
    thread.start()
    try:
        assert _render.render_workers(80, workers=8) == 1
        page = _several_periods(workers=4)
    finally:
        stop.set()
        thread.join()
    assert not forks and len(_roots(page)) > 8
    assert _render.render_workers(80, workers=8) == 8
    # Fewer charts than make a child worth forking: this process alone.
    assert _render.render_workers(_render.CHARTS_PER_WORKER * 2 - 1, workers=8) == 1


def test_forking_in_a_fresh_interpreter():
    if threading.active_count() == 1:
        pytest.skip("this process may fork: the forking tests ran here")
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs",
         *["{}::{}".format(pathlib.Path(__file__).resolve(), name) for name in FORKING_TESTS]],
        cwd=ARTIFACTS.parent, capture_output=True, text=True, timeout=600)
    assert completed.returncode == 0, completed.stdout[-4000:] + completed.stderr[-2000:]
    assert "skipped" not in completed.stdout and " passed" in completed.stdout, completed.stdout[-2000:]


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


WINDOW_WIDTH = 1280


def _rendered_page(report, profile):
    """The page's DOM after it settled in a 1,280 px window, and its own record of drawn charts,
    script errors and widths."""
    done = _chromium_run(profile, "--virtual-time-budget=30000", "--window-size={},1000".format(WINDOW_WIDTH),
                         "--dump-dom", report.as_uri())
    assert done.returncode == 0, done.stderr[-2000:]
    match = re.search(r'<div id="{}"[^>]*>([^<]*)</div>'.format(RENDER_STATUS_ID), done.stdout)
    assert match, "the report's status element is missing from the rendered page"
    text = html.unescape(match.group(1))
    assert text, "the report's check script never ran"
    return done.stdout, json.loads(text)


def _table_cells(dom, table_id):
    """Row label -> cell texts of a table of the rendered page."""
    table = re.search(r'<table id="{}">(.*?)</table>'.format(table_id), dom, re.S).group(1)
    rows = {}
    for row in re.findall(r"<tr>(.*?)</tr>", table.split("</thead>")[1], re.S):
        label = html.unescape(re.search(r"<th[^>]*>(.*?)</th>", row).group(1))
        rows[label] = [html.unescape(cell) for cell in re.findall(r"<td[^>]*>(.*?)</td>", row)]
    return rows


PERIODS = (1, 5)
FACTORS = ("reversal_20d", "value_ep")


@pytest.fixture(scope="module")
def real_run(tmp_path_factory):
    """Two factors at two periods over a year of the sample, long high, in excess of an index."""
    from vantrel import engine
    from vantrel.analysis.membership import factor_analysis_with_groups
    from vantrel.data.datasource import BundleDataSource
    from vantrel.examples import example_path
    from vantrel.report import relative
    from vantrel.data.sample import build_sample

    root = tmp_path_factory.mktemp("browser")
    build_sample(root / "sample", seed=3)
    bundle = str(root / "sample" / "bundle")
    factors = str(root / "sample" / "factors")
    universe = engine.default_universe(bundle, "2023-12-29")[:60]
    source = BundleDataSource(bundle, factors, meta_dir=root / "sample" / "meta")
    feed = engine.get_feed(bundle)
    results, sheets = {}, {}
    for name in FACTORS:
        values = engine.evaluate(example_path(name), bundle, "2023-01-01", "2023-12-29", universe=universe,
                                 workers=1, progress=False, factor_store=factors)
        results[name], sheets[name] = {}, {}
        for period in PERIODS:
            result, groups = factor_analysis_with_groups(source, values, period, ascending=False)
            benchmark = relative.benchmark_returns(feed, "000300.XSHG", source.trading_calendar, result, period)
            results[name][period] = relative.relative_result(result, benchmark)
            sheets[name][period] = measures.tear_sheet(results[name][period], period, groups,
                                                       market_returns=benchmark, market="000300.XSHG",
                                                       basis_returns=benchmark)
    path = write_report(results, root / "report.html", title="Factor report: two factors",
                        params={"factor": ", ".join(FACTORS), "stocks": len(universe)},
                        ascending=False, basis="000300.XSHG", sheets=sheets)
    return path, results


def _assert_fits_the_window(status):
    """The page is no wider than the window, and every chart takes more than 80 % of its card."""
    layout = status["layout"]
    assert layout["window"] == WINDOW_WIDTH
    assert layout["page"] <= WINDOW_WIDTH
    assert len(layout["charts"]) == len(status["rendered"])
    narrow = [chart for chart in layout["charts"] if not chart["width"] > 0.8 * chart["card"]]
    assert narrow == []


@pytest.mark.browser
def test_real_report_renders_every_chart_and_holds_the_results_numbers(real_run, tmp_path):
    report, results = real_run
    dom, status = _rendered_page(report, tmp_path / "profile")
    assert status["errors"] == []
    _assert_fits_the_window(status)
    per_period = sum(chart.per_period for chart in plot.CHARTS)
    expected = len(FACTORS) * (len(plot.CHARTS) - per_period + len(PERIODS) * per_period) + len(PERIODS)
    assert status["expected"] == expected
    assert len(status["rendered"]) == expected

    summary = _table_cells(dom, "summary")
    columns = [(name, period) for name in FACTORS for period in PERIODS]
    for key, label, kind in measures.SUMMARY_FIGURES:
        wanted = [measures.format_figure(measures.period_summary(results[name][period], period)[key], kind)
                  for name, period in columns]
        assert summary[label] == wanted, label
    quantiles = _table_cells(dom, "quantile-returns")
    table = measures.quantile_table(results["value_ep"][5], 5)
    assert quantiles["Q5 highest"][6] == measures.format_figure(table.loc["q0", "mean"], "percent")
    assert quantiles["Q1 lowest"][7] == measures.format_figure(table.loc["q4", "annualised"], "percent")

    ARTIFACTS.mkdir(exist_ok=True)
    screenshot = ARTIFACTS / "report.png"
    if screenshot.exists():
        screenshot.unlink()
    done = _chromium_run(tmp_path / "profile", "--hide-scrollbars", "--virtual-time-budget=30000",
                         "--window-size=1280,4200", "--screenshot={}".format(screenshot), report.as_uri())
    assert done.returncode == 0, done.stderr[-2000:]
    assert screenshot.is_file() and screenshot.stat().st_size > 50_000


@pytest.mark.browser
def test_degenerate_report_renders_without_errors(tmp_path):
    report = write_report(synthetic_result(degenerate=True), tmp_path / "r.html", title="degenerate",
                          params={"period": 5})
    _, status = _rendered_page(report, tmp_path / "profile")
    assert status["errors"] == []
    assert len(status["rendered"]) == status["expected"] == len(_drawn_without_groups())
    _assert_fits_the_window(status)


@pytest.mark.browser
def test_a_wide_comparison_keeps_its_tables_inside_the_window(tmp_path):
    """Four factors at two periods: sixteen columns of quantile returns scroll inside their card."""
    results = {name: {1: synthetic_result(seed=seed), 5: synthetic_result(seed=seed + 10)}
               for seed, name in enumerate(("first factor", "second factor", "third factor", "fourth factor"))}
    report = write_report(results, tmp_path / "wide.html", title="wide", params={}, ascending=False)
    dom, status = _rendered_page(report, tmp_path / "profile")
    assert status["errors"] == []
    assert len(re.search(r'<table id="quantile-returns"><thead><tr><th></th>(.*?)</tr>', dom).group(1)
               .split("</th>")) - 1 == 16
    _assert_fits_the_window(status)

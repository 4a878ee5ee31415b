"""The report stage against bokeh's own serialisation, and several periods end to end.

Two comparisons on the sample data (300 stocks, the two years ``vantrel
report`` runs by default, the example factor ``reversal_20d``, long high):

1. The report stage: ``render_report`` of the analysis at one holding
   period (the charts built, the tear sheet's among them, serialised one
   document each, the summary and tear-sheet tables, the page assembled)
   against bokeh's own ``file_html`` of the same
   figures, freshly built for each repeat and left out of the time, in one
   standalone page.  Also for four periods in one report.
2. End to end: the command ``vantrel report --periods 1,5,10,20`` against
   ``vantrel report --period 5`` in a fresh interpreter each (start-up,
   imports, evaluation, analyses and report all counted).

Each case runs once to warm up and then ``--repeat`` times; the best time
is kept.

Run: ``PYTHONPATH=src python bench/bench_report.py [--repeat N]``.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import pandas as pd

from vantrel import engine
from vantrel.analysis.membership import factor_analysis_with_groups
from vantrel.data.datasource import BundleDataSource
from vantrel.examples import example_path
from vantrel.report import measures, page
from vantrel.data.sample import ensure_sample

PERIODS = (1, 5, 10, 20)


def best_time(run, repeat, prepare=None):
    """Best wall time of ``run(prepare())`` over ``repeat`` runs after one warm-up."""
    times = []
    for attempt in range(repeat + 1):
        argument = prepare() if prepare else None
        started = time.perf_counter()
        run(argument)
        if attempt:
            times.append(time.perf_counter() - started)
    return min(times)


def analyses(root):
    bundle = os.path.join(root, "bundle")
    source = BundleDataSource(bundle, os.path.join(root, "factors"), meta_dir=os.path.join(root, "meta"))
    end = source.trading_calendar[-1]
    values = engine.evaluate(example_path("reversal_20d"), bundle, end - pd.DateOffset(years=2),
                             end, workers=1, progress=False)
    analysed = {period: factor_analysis_with_groups(source, values, period, ascending=False) for period in PERIODS}
    return ({period: result for period, (result, _) in analysed.items()},
            {period: measures.tear_sheet(result, period, groups) for period, (result, groups) in analysed.items()})


def report_stage(results, sheets, repeat):
    from bokeh.embed import file_html
    from bokeh.resources import INLINE

    print("report stage (best of {}):".format(repeat))
    print("  {:<26} {:>10} {:>14} {:>7}".format("periods", "report", "bokeh file_html", "ratio"))
    for periods in ((5,), PERIODS):
        studies = {"reversal_20d": {period: results[period] for period in periods}}
        study_sheets = {"reversal_20d": {period: sheets[period] for period in periods}}

        def figures(_=None):
            return [figure for _, charts, _ in page._chart_sets(studies, study_sheets, False, None)
                    for _, figure in charts]

        ours = best_time(lambda _: page.render_report(studies, title="t", params={}, ascending=False,
                                                      sheets=study_sheets), repeat)
        bokeh = best_time(lambda built: file_html(built, INLINE), repeat, prepare=figures)
        count = len(figures())
        print("  {:<26} {:>8.2f} s {:>12.2f} s {:>6.2f}x   ({} figures)".format(
            ", ".join(map(str, periods)), ours, bokeh, ours / bokeh, count))


def end_to_end(repeat):
    print("end to end, `vantrel report` in a fresh interpreter (best of {}):".format(repeat))
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.join(os.path.dirname(__file__), "..", "src"),
                                                              environment.get("PYTHONPATH")]))
    times = {}
    with tempfile.TemporaryDirectory() as scratch:
        for label, options in (("--period 5", ["--period", "5"]),
                               ("--periods 1,5,10,20", ["--periods", ",".join(map(str, PERIODS))])):
            command = [sys.executable, "-m", "vantrel", "report", "--no-progress", "--long", "high",
                       "--output", os.path.join(scratch, "r.html"), *options]

            def run(_):
                subprocess.run(command, check=True, capture_output=True, env=environment)

            times[label] = best_time(run, repeat)
            print("  {:<26} {:>8.2f} s".format(label, times[label]))
    print("  four periods / one period: {:.2f}x".format(times["--periods 1,5,10,20"] / times["--period 5"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    root = ensure_sample()
    results, sheets = analyses(root)
    report_stage(results, sheets, args.repeat)
    end_to_end(args.repeat)


if __name__ == "__main__":
    main()

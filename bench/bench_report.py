"""The report stage against bokeh's own serialisation, and several periods end to end.

Two comparisons, by default on the sample data (300 stocks, the two years
``vantrel report`` runs by default, the example factor ``reversal_20d``,
long high); ``--dataset`` runs the first at a realistic size (a dataset of
``vantrel ingest``, a factor file, ``--start``, ``--benchmark``):

1. The report stage: ``render_report`` of the analysis at one holding
   period and at four (the charts built, the tear sheet's among them,
   serialised one document each, the summary and tear-sheet tables, the
   page assembled), drawn on forked processes as the command does and in
   one process (``workers=1``), against bokeh's own ``file_html`` of the
   same figures, freshly built for each repeat and left out of its time,
   in one standalone page.  The charts' building is in the report's time:
   the ratio is our whole page against bokeh's serialisation alone.
2. End to end (the sample only): the command ``vantrel report --periods
   1,5,10,20`` against ``vantrel report --period 5`` in a fresh interpreter
   each (start-up, imports, evaluation, analyses and report all counted).

Each case runs once to warm up and then ``--repeat`` times; the best time
is kept.

Run: ``PYTHONPATH=src python bench/bench_report.py [--repeat N]``, or at
the headline size ``... --dataset DIR --factor corr20_panel.py --start
2009-01-01 --benchmark 000300.SH --repeat 1``.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from vantrel import Study
from vantrel.report import measures, page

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


def analyses(args):
    """The study's results and tear sheets at every period of :data:`PERIODS`."""
    study = Study(dataset=args.dataset, factors=args.factor, start=args.start, periods=PERIODS, long="high",
                  benchmark=args.benchmark, workers=args.workers)
    started = time.perf_counter()
    result = study.run()
    from vantrel.engine.workers import discard_pool

    discard_pool()  # as the command does once it has evaluated
    (name, results), = result.results.items()
    stocks = len(results[PERIODS[0]].factor_value.columns)
    dates = len(results[PERIODS[0]].factor_value.index)
    print("study: {} over {:,} stocks x {:,} sampled dates at period {}, {} to {} ({:.1f} s)".format(
        name, stocks, dates, PERIODS[0], results[PERIODS[0]].factor_value.index[0].date(),
        results[PERIODS[0]].factor_value.index[-1].date(), time.perf_counter() - started))
    return name, result


def report_stage(name, result, repeat):
    from bokeh.embed import file_html
    from bokeh.resources import INLINE

    print("report stage (best of {}):".format(repeat))
    print("  {:<12} {:>9} {:>14} {:>16} {:>7} {:>9}".format("periods", "report", "one process", "bokeh file_html",
                                                          "ratio", "figures"))
    for periods in ((5,), PERIODS):
        studies = {name: {period: result.results[name][period] for period in periods}}
        sheets = {name: {period: result.sheets[name][period] for period in periods}}

        def figures(_=None):
            return [draw() for _, charts, _ in page._chart_sets(studies, sheets, result.ascending, result.basis)
                    for _, draw in charts]

        def ours(workers):
            return best_time(lambda _: page.render_report(
                studies, title="t", params={}, ascending=result.ascending, basis=result.basis, sheets=sheets,
                workers=workers), repeat)

        forked, alone = ours(None), ours(1)
        bokeh = best_time(lambda built: file_html(built, INLINE), repeat, prepare=figures)
        print("  {:<12} {:>7.2f} s {:>12.2f} s {:>14.2f} s {:>6.2f}x {:>9}".format(
            ", ".join(map(str, periods)), forked, alone, bokeh, forked / bokeh, len(figures())))
    print("  (report: drawn on up to {} forked processes; ratio: report / bokeh file_html)".format(
        len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()))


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
    parser.add_argument("--dataset", help="a dataset directory (default: the sample)")
    parser.add_argument("--factor", default="reversal_20d", help="a factor file or example (default reversal_20d)")
    parser.add_argument("--start", help="first date (default: two years before the dataset's end)")
    parser.add_argument("--benchmark", help="an index code: quantile returns in excess of it")
    parser.add_argument("--workers", type=int, help="the evaluation's workers")
    args = parser.parse_args()
    name, result = analyses(args)
    report_stage(name, result, args.repeat)
    if args.dataset is None:
        end_to_end(args.repeat)


if __name__ == "__main__":
    main()

"""Panels: building a date x stock table natively, and panel factors against per-cell factors.

Two measurements, each printed with the absolute times its ratios come from:

1. Building one forward-adjusted close panel of ``--build-stocks`` stocks x
   about ``--build-days`` trading days (default 3,000 x 2,500) from a feed:

   - ``floor``: copying the same number of float64 values out of the feed's
     records with numpy (the "close" field of the record array into a
     contiguous array): what memory bandwidth allows;
   - ``native``: ``Panel(feed, codes, start, end).close``, DataFrame included;
   - ``pandas``: the obvious way, from the feed's per-stock windows: one
     ``get_market_data`` window of dates and one of closes per stock (the
     closes adjusted to the stock's last bar), a Series each, one DataFrame
     reindexed to the calendar.

   The native table must equal the pandas one exactly.

2. Evaluating three factors over ``--stocks`` stocks x ``--years`` years of a
   random bundle (default 5,000 x 15) with ``--workers`` workers (1: in the
   calling process; more: one warm process pool used by both contracts, so
   pool start-up is not timed): the two built-in examples (``reversal_20d``,
   ``value_ep``, the latter over a random "pe_ratio" in a factor store) and
   the 10-day volume-price correlation, each per cell (``compute``) and as
   its panel twin (``compute_panel``).  The tables must agree to 1e-12.

3. The first run of a panel factor (``--first-run``: a built-in example or a
   factor file; default the headline benchmark's 20-day close-volume
   correlation, ``bench_headline.FACTOR``) in a fresh process that has built its feed:
   in that process, and on ``--first-run-workers`` workers (default 8) of the
   engine's own pool, forked when the evaluation starts (their start is
   timed), each ``--repeat`` times alternately, the best.  A second run of
   each is given beside it; both tables must be identical.  ``--cpus`` pins the fresh processes to a set of cores;
   ``--compare-with SRC`` runs another build's (its ``src`` directory) beside this one's, alternately.

Every fast run is warmed up once and timed as the best of ``--repeat``; each
per-cell evaluation, which takes tens of seconds, runs once, after the panel
runs of the same factor have loaded the feed and the imports.  Random bundles are written once into ``--data``
(default: a folder under the system's temporary directory) and reused.

Run: ``PYTHONPATH=src python bench/bench_panel.py [--workers N] [--stocks N] [--years N] [--data DIR]
[--only first-run --bundle DIR --cpus 0-7]`` (``--bundle``: a dataset or bundle to evaluate over instead of
a random one).
"""

import argparse
import concurrent.futures
import gc
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from vantrel import engine
from vantrel.data import bundle_reader
from vantrel.data.bundle import random_bundle
from vantrel.examples import example_path
from vantrel.data.panel import Panel


def best_time(run, repeat):
    run()  # warm-up
    best, result = None, None
    for _ in range(repeat):
        started = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def bundle_at(data, stocks, start, end, seed=11):
    """A random bundle of these sizes under ``data``, written on first use."""
    path = os.path.join(data, "bundle-{}-{}-{}".format(stocks, start, end))
    if not os.path.isfile(os.path.join(path, "instruments.pk")):
        print("writing a random bundle of {} stocks, {} to {} ...".format(stocks, start, end), flush=True)
        random_bundle(path, n_stocks=stocks, start=start, end=end, seed=seed)
        gc.collect()
    return path


def factor_store_at(data, bundle, feed):
    """A store with a random "pe_ratio" and a "market_cap" for every stock and date of the bundle
    (the market cap lets ``vantrel report`` analyse the bundle too)."""
    import morlith

    path = os.path.join(data, os.path.basename(bundle) + "-factors")
    os.makedirs(path, exist_ok=True)
    stored = morlith.list_factors(path)
    codes = list(feed._stocks._index)
    dates = pd.DatetimeIndex(feed._trading_dates)
    rng = np.random.default_rng(3)
    if "pe_ratio" not in stored:
        pe = np.round(np.exp(rng.normal(3.0, 0.6, size=(len(dates), len(codes)))), 4)
        pe[rng.random(pe.shape) < 0.02] = np.nan
        morlith.write_factor("pe_ratio", pd.DataFrame(pe, index=dates, columns=pd.Index(codes, dtype=object)),
                             path=path)
    if "market_cap" not in stored:
        close = Panel(feed, codes, dates[0], dates[-1]).field("close", adjust="none")
        shares = np.exp(rng.uniform(np.log(1e8), np.log(1e10), size=len(codes)))
        morlith.write_factor("market_cap", close * shares, path=path)
    return path


def pandas_close_panel(feed, codes, dates):
    """The close panel built the obvious way from the feed's per-stock windows."""
    first, last = dates[0], dates[-1]
    first_key = first.year * 10000 + first.month * 100 + first.day
    last_key = last.year * 10000 + last.month * 100 + last.day
    columns = {}
    for code in codes:
        start, end = feed._stocks._index[code]
        if start == end:
            columns[code] = pd.Series(dtype=np.float64)
            continue
        # the stock's last bar on or before the panel's end: its window keeps that price level
        keys = feed._stocks._table["date"][start:end]
        position = int(np.searchsorted(keys, last_key, side="right"))
        if position == 0:
            columns[code] = pd.Series(dtype=np.float64)
            continue
        last_bar = pd.Timestamp(str(keys[position - 1]))
        bar_dates = feed.get_market_data(code, "date", last_bar, position)
        closes = feed.get_market_data(code, "close", last_bar, position)
        keep = bar_dates >= first_key
        columns[code] = pd.Series(closes[keep], index=pd.to_datetime(bar_dates[keep].astype(str), format="%Y%m%d"))
    return pd.DataFrame(columns, columns=codes).reindex(dates)


def bench_building(data, stocks, days, repeat):
    years = days // 240 + 1
    bundle = bundle_at(data, stocks, "{}-01-01".format(2024 - years), "2023-12-31")
    feed = engine.get_feed(bundle)
    calendar = pd.DatetimeIndex(feed._trading_dates)
    dates = calendar[-days:] if len(calendar) >= days else calendar
    codes = list(feed._stocks._index)[:stocks]
    cells_count = len(dates) * len(codes)

    table = feed._stocks._table
    floor_out = np.empty(cells_count)

    def floor():
        # the close field of the records, as many values as the panel holds
        done = 0
        while done < cells_count:
            take = min(len(table), cells_count - done)
            np.copyto(floor_out[done:done + take], table["close"][:take])
            done += take
        return floor_out

    floor_time, _ = best_time(floor, repeat)
    native_time, native = best_time(lambda: Panel(feed, codes, dates[0], dates[-1]).close, repeat)
    pandas_time, baseline = best_time(lambda: pandas_close_panel(feed, codes, dates), 1)
    np.testing.assert_array_equal(native.to_numpy(), baseline.to_numpy())
    print("close panel {} dates x {} stocks ({:.1f} M values, forward-adjusted):".format(
        len(dates), len(codes), cells_count / 1e6))
    print("  floor  (numpy copy of as many float64 out of the records) {:8.4f} s".format(floor_time))
    print("  native Panel(...).close                                   {:8.4f} s   {:.2f} x the floor".format(
        native_time, native_time / floor_time))
    print("  pandas from the feed's per-stock windows                  {:8.4f} s   native is {:.0f} x faster".format(
        pandas_time, pandas_time / native_time))
    bundle_reader.forget()


def bench_evaluation(data, stocks, years, workers, repeat, factors):
    bundle = bundle_at(data, stocks, "{}-01-01".format(2024 - years), "2023-12-31")
    feed = engine.get_feed(bundle)
    store = factor_store_at(data, bundle, feed)
    calendar = pd.DatetimeIndex(feed._trading_dates)
    start, end = calendar[0], calendar[-1]
    stock_count = len(feed._stocks._index)
    cells_count = len(calendar) * stock_count
    if workers > 1:
        del feed
        bundle_reader.forget()  # the workers hold the feeds; this process needs none
        gc.collect()
    pool = None
    if workers > 1:
        pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))
    where = {"workers": 1} if pool is None else {"executor": pool}

    def run(name):
        return engine.evaluate(example_path(name), bundle, start, end, progress=False, factor_store=store, **where)

    print("evaluation over {} trading days x {} stocks ({:.1f} M stock-days), {} worker(s):".format(
        len(calendar), stock_count, cells_count / 1e6, workers))
    try:
        for name in factors:
            panel_time, panel = best_time(lambda: run(name + "_panel"), repeat)
            # once, untimed warm-up left out: the panel runs have loaded the feed and the imports
            started = time.perf_counter()
            per_cell = run(name)
            per_cell_time = time.perf_counter() - started
            np.testing.assert_array_equal(panel.isna().to_numpy(), per_cell.isna().to_numpy())
            difference = np.nanmax(np.abs(panel.to_numpy() - per_cell.to_numpy()))
            assert difference <= 1e-12, difference
            print("  {:<22} per cell {:8.2f} s ({:5.2f} us/stock-day) | panel {:7.3f} s | {:6.0f} x faster "
                  "| max difference {:.1e}".format(name, per_cell_time, per_cell_time / cells_count * 1e6,
                                                    panel_time, per_cell_time / panel_time, difference))
            del panel, per_cell
            gc.collect()
    finally:
        if pool is not None:
            pool.shutdown()


# One evaluation after another in a fresh process that has built its feed: the first one forks the
# pool's workers when it has any.  Prints the seconds of each; the last table is saved.
FIRST_RUN = r"""
import json, sys, time
import numpy as np
from vantrel import engine

bundle, factor, store, workers, saved = sys.argv[1], sys.argv[2], sys.argv[3] or None, int(sys.argv[4]), sys.argv[5]
calendar = engine.get_feed(bundle)._trading_dates
seconds = []
for _ in range(2):
    started = time.perf_counter()
    values = engine.evaluate(factor, bundle, calendar[0], calendar[-1], workers=workers, progress=False,
                             factor_store=store)
    seconds.append(time.perf_counter() - started)
np.save(saved, values.to_numpy())
print(json.dumps({"seconds": seconds, "shape": list(values.shape)}))
"""


def bench_first_run(bundle, store, factor, workers, cpus, repeat, compare_with=None):
    """A panel factor's first evaluation in one process and on ``workers`` forked workers, fresh processes
    (``repeat`` of each, alternately; the best first and second runs); with ``compare_with`` (another build's
    ``src`` directory), that build's beside this one's, alternately."""
    prefix = ["taskset", "-c", cpus] if cpus and shutil.which("taskset") else []
    scratch = tempfile.mkdtemp(prefix="bench-panel-first-")
    builds = {"this build": dict(os.environ)}
    if compare_with is not None:
        builds[os.path.abspath(compare_with)] = dict(os.environ, PYTHONPATH=os.path.abspath(compare_with))
    runs = {name: {} for name in builds}
    if factor is None:
        from bench_headline import FACTOR

        factor, factor_file = "corr20_panel.py", os.path.join(scratch, "corr20_panel.py")
        with open(factor_file, "w") as stream:
            stream.write(FACTOR)
    else:
        factor_file = factor if os.path.isfile(factor) else example_path(factor)
    try:
        for _ in range(repeat):
            for name, env in builds.items():
                for count in (1, workers):
                    saved = os.path.join(scratch, "values{}.npy".format(count))
                    done = subprocess.run(prefix + [sys.executable, "-c", FIRST_RUN, bundle, factor_file,
                                                    store or "", str(count), saved], capture_output=True, text=True,
                                          env=env)
                    if done.returncode != 0:
                        raise SystemExit("the evaluation on {} worker(s) failed:\n{}".format(count, done.stderr))
                    run = json.loads(done.stdout.strip().splitlines()[-1])
                    best = runs[name].setdefault(count, run)
                    best["seconds"] = [min(a, b) for a, b in zip(best["seconds"], run["seconds"])]
                    best["values"] = np.load(saved)
                np.testing.assert_array_equal(runs[name][1]["values"], runs[name][workers]["values"])
        for name in builds:
            np.testing.assert_array_equal(runs[name][1]["values"], runs["this build"][1]["values"])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    (dates, stocks) = runs["this build"][1]["shape"]
    print("{} over {} trading days x {} stocks, first run in a fresh process{}, best of {}{}:".format(
        factor, dates, stocks, "" if not prefix else " (cores {})".format(cpus), repeat,
        "" if len(builds) == 1 else ", the builds alternately"))
    for name in builds:
        one, many = runs[name][1]["seconds"], runs[name][workers]["seconds"]
        if len(builds) > 1:
            print(" {}:".format(name))
        print("  in one process      first {:7.2f} s   second {:7.2f} s".format(*one))
        print("  on {} workers        first {:7.2f} s   second {:7.2f} s   (the first forks them)".format(
            workers, *many))
        print("  {} workers are {:.2f} x faster on the first run, {:.2f} x on the second; tables identical{}".format(
            workers, one[0] / many[0], one[1] / many[1], "" if len(builds) == 1 else " to this build's"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--build-stocks", type=int, default=3000)
    parser.add_argument("--build-days", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--years", type=int, default=15)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "vantrel-bench-panel"))
    parser.add_argument("--only", choices=("building", "evaluation", "first-run"))
    parser.add_argument("--first-run", metavar="FACTOR",
                        help="the panel factor (a built-in example or a factor file) of the first-run measurement "
                        "(default: the headline benchmark's corr20_panel.py)")
    parser.add_argument("--first-run-workers", type=int, default=8)
    parser.add_argument("--bundle", help="a dataset or bundle for the first-run measurement (default: a random "
                        "bundle of --stocks x --years)")
    parser.add_argument("--cpus", help="taskset's core list for the first-run processes (default: any core)")
    parser.add_argument("--compare-with", metavar="SRC",
                        help="another build's src directory: its first runs beside this build's, alternately")
    parser.add_argument("--factors", default="reversal_20d,value_ep,volume_price_corr_10d",
                        help="comma-separated per-cell examples to compare with their panel twins")
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    if args.only in (None, "building"):
        bench_building(args.data, args.build_stocks, args.build_days, args.repeat)
    if args.only in (None, "evaluation"):
        bench_evaluation(args.data, args.stocks, args.years, args.workers, args.repeat, args.factors.split(","))
    if args.only in (None, "first-run"):
        if args.bundle is not None:
            from vantrel.data.dataset import resolve_dataset

            bundle, store, _ = resolve_dataset(os.path.abspath(args.bundle), None)
        else:
            bundle = bundle_at(args.data, args.stocks, "{}-01-01".format(2024 - args.years), "2023-12-31")
            store = factor_store_at(args.data, bundle, engine.get_feed(bundle))
            bundle_reader.forget()
        bench_first_run(bundle, store, args.first_run, args.first_run_workers, args.cpus, args.repeat,
                        args.compare_with)


if __name__ == "__main__":
    main()

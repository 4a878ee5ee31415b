"""The per-cell engine: its own cost per cell, its workers' speed and memory.

On a random bundle of ``--stocks`` stocks over ``--years`` years (default
3,000 x 10, about 7 M stock-days; a feed of about 0.4 GB):

1. **Cost per cell beyond compute.**  For two factors (``trivial``, which
   returns 1.0 and reads nothing, and the built-in ``reversal_20d``, one feed
   call per cell) over ``--cell-stocks`` stocks of the whole span, in this
   process:

   - *compute alone*: a plain loop that calls ``compute(feed, code, date)``
     on exactly the cells the engine computes (listed, with a bar) and keeps
     nothing: the cost of the user's code and its feed calls;
   - *engine*: ``engine.evaluate(..., workers=1)``;
   - *per-cell check*: the same loop preceded, in every cell, by the bar
     check the engine made before it read one bar mask per chunk
     (``get_market_data(code, "date", date, 1)``), and storing the value as
     a checked float: the engine's earlier cost, as a reference.

   The engine's cost per cell is (engine - compute alone) / cells.

2. **Workers.**  ``reversal_20d`` over the whole universe on 1 process and
   on 8 workers: a first evaluation (the pool forked from this process once
   its feed is built) and a second one on the warm pool; equal tables.

3. **Memory of the process tree** (proportional set size, so shared pages
   count once), each in a fresh process that builds the feed and evaluates
   the whole universe: in itself, against itself plus its 8 warm workers.

Run: ``PYTHONPATH=src python bench/bench_engine.py [--stocks N] [--years N] [--repeat N]``.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from vantrel import engine
from vantrel.data.bundle import random_bundle
from vantrel.engine import workers as engine_workers
from vantrel.examples import example_path
from vantrel.exception import VantrelDataUnavailable

TRIVIAL = "def compute(feed, order_book_id, date):\n    return 1.0\n"


def best_time(run, repeat):
    result = run()  # warm-up
    best = math.inf
    for _ in range(repeat):
        started = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - started)
    return best, result


def compute_alone(compute, feed, codes, dates):
    """The user's compute on the cells the engine computes, nothing kept."""
    mask = engine.bar_mask(feed, codes, dates)
    cells = [(code, [dates[row] for row in np.flatnonzero(mask[:, column])]) for column, code in enumerate(codes)]

    def run():
        for code, days in cells:
            for date in days:
                try:
                    compute(feed, code, date)
                except VantrelDataUnavailable:
                    pass

    return run, sum(len(days) for _, days in cells)


def per_cell_check(compute, feed, codes, dates):
    """The engine as it was: a bar check through the feed in every cell, values checked."""
    from vantrel.engine.cells import _as_factor_value

    keys = [d.year * 10000 + d.month * 100 + d.day for d in dates]
    stamps = np.asarray(dates, dtype="datetime64[ns]")

    def run():
        values = np.full((len(dates), len(codes)), np.nan)
        for column, code in enumerate(codes):
            listed = feed.listed_date(code)
            first = 0 if listed is None else int(np.searchsorted(stamps, np.datetime64(listed, "ns")))
            for row in range(first, len(dates)):
                date = dates[row]
                try:
                    bar = feed.get_market_data(code, "date", date, 1)
                except VantrelDataUnavailable:
                    continue
                if len(bar) == 0 or bar[-1] != keys[row]:
                    continue
                try:
                    value = compute(feed, code, date)
                except VantrelDataUnavailable:
                    continue
                values[row, column] = _as_factor_value(value, code, date)
        return values

    return run


def cost_per_cell(bundle, codes, dates, repeat):
    feed = engine.get_feed(bundle)
    print("cost per cell, {} stocks x {} dates, in this process (best of {}):".format(
        len(codes), len(dates), repeat))
    for name, factor in (("trivial", TRIVIAL), ("reversal_20d", example_path("reversal_20d"))):
        compute = engine.load_factor(factor)
        alone_run, cells = compute_alone(compute, feed, codes, dates)
        alone, _ = best_time(alone_run, repeat)
        evaluated, table = best_time(lambda: engine.evaluate(factor, bundle, dates[0], dates[-1], universe=codes,
                                                             workers=1, progress=False), repeat)
        checked, old = best_time(per_cell_check(compute, feed, codes, dates), repeat)
        np.testing.assert_array_equal(table.to_numpy(), old)
        print("  {:<13} {:>9,} cells | compute alone {:6.3f} us/cell | engine {:6.3f} us/cell, its own cost "
              "{:6.3f} us/cell | per-cell check {:6.3f} us/cell, its own cost {:6.3f} us/cell".format(
                  name, cells, alone / cells * 1e6, evaluated / cells * 1e6, (evaluated - alone) / cells * 1e6,
                  checked / cells * 1e6, (checked - alone) / cells * 1e6))


def tree_pss(pid):
    """Proportional set size of a process and its children, in bytes."""
    import psutil

    root = psutil.Process(pid)
    return sum(process.memory_full_info().pss for process in [root] + root.children(recursive=True))


def workers_and_speed(bundle, codes, dates, count):
    factor = example_path("reversal_20d")

    def run(**options):
        return engine.evaluate(factor, bundle, dates[0], dates[-1], universe=codes, progress=False, **options)

    cells = len(codes) * len(dates)
    started = time.perf_counter()
    one = run(workers=1)
    single = time.perf_counter() - started
    started = time.perf_counter()
    first = run(workers=count)
    cold = time.perf_counter() - started
    started = time.perf_counter()
    second = run(workers=count)
    warm = time.perf_counter() - started
    pd.testing.assert_frame_equal(first, one)
    pd.testing.assert_frame_equal(second, one)
    shares = engine_workers._POOL.shares_feed
    engine_workers.discard_pool()
    print("reversal_20d over {} stocks x {} dates ({:,} cells):".format(len(codes), len(dates), cells))
    print("  1 process {:7.2f} s | {} workers, first evaluation {:7.2f} s (x{:.2f}) | warm pool {:7.2f} s (x{:.2f})"
          " | workers forked after the feed: {}".format(single, count, cold, single / cold, warm, single / warm,
                                                         shares))


def memory(bundle, count):
    """PSS of a fresh process that evaluates in itself, against one with ``count`` warm workers."""
    figures = []
    for workers in (1, count):
        done = subprocess.run([sys.executable, __file__, "--measure-memory", bundle, str(workers)],
                              capture_output=True, text=True, check=True)
        figures.append(int(done.stdout.split()[-1]))
    print("  memory (PSS, fresh processes): one process {:7.1f} MB | process tree at {} workers {:7.1f} MB, "
          "ratio {:.2f}".format(figures[0] / 2**20, count, figures[1] / 2**20, figures[1] / figures[0]))


def measure_memory(bundle, workers):
    """In a child: evaluate the whole universe, then print the tree's PSS in bytes."""
    dates = engine.trading_calendar(bundle)
    engine.evaluate(example_path("reversal_20d"), bundle, dates[0], dates[-1],
                    universe=engine.default_universe(bundle, dates[-1]), workers=workers, progress=False)
    print(tree_pss(os.getpid()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--years", type=int, default=10)
    parser.add_argument("--cell-stocks", type=int, default=300, help="stocks of the cost-per-cell runs")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--measure-memory", nargs=2, metavar=("BUNDLE", "WORKERS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure_memory:
        measure_memory(args.measure_memory[0], int(args.measure_memory[1]))
        return

    with tempfile.TemporaryDirectory() as tmp:
        bundle = os.path.join(tmp, "bundle")
        started = time.perf_counter()
        random_bundle(bundle, n_stocks=args.stocks, start="{}-01-04".format(2024 - args.years), end="2023-12-29",
                      seed=7)
        built = time.perf_counter() - started
        started = time.perf_counter()
        engine.get_feed(bundle)
        feed_seconds = time.perf_counter() - started
        dates = engine.trading_calendar(bundle)
        codes = engine.default_universe(bundle, dates[-1])
        print("random bundle: {} stocks x {} trading days (written in {:.1f} s, feed built in {:.2f} s), {} CPUs"
              .format(len(codes), len(dates), built, feed_seconds, os.cpu_count()))
        cost_per_cell(bundle, codes[::max(1, len(codes) // args.cell_stocks)][:args.cell_stocks], list(dates),
                      args.repeat)
        workers_and_speed(bundle, codes, dates, args.workers)
        memory(bundle, args.workers)


if __name__ == "__main__":
    main()

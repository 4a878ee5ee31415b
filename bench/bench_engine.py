"""Evaluation of the example factors over the sample data: 1 vs 2 worker processes.

Measures ``vantrel.engine.evaluate`` for the two built-in examples over the
sample bundle (300 stocks; the same two years ``vantrel report`` uses by
default):

- ``workers=1``: in the calling process, the baseline;
- ``workers=2``: a new pool of two processes per call, as ``evaluate``
  creates it (pool start-up and the feed built in each worker included);
- a warm pool of two: one ``ProcessPoolExecutor`` passed as ``executor`` and
  kept across repeats, so only the evaluation itself is timed.

At the sample's size the pool's start-up dominates, so the same three runs
are repeated for ``reversal_20d`` on a random bundle of ``--stocks`` stocks
over five years (default 1,500), where the evaluation itself dominates.

Each configuration runs once to warm up and then ``--repeat`` times; the
best time is kept.  All tables are checked equal to the baseline before any
ratio is printed.

Run: ``PYTHONPATH=src python bench/bench_engine.py [--repeat N] [--sample DIR] [--stocks N]``.
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import tempfile
import time

import pandas as pd

from vantrel import engine
from vantrel.bundle import random_bundle
from vantrel.datasource import read_trading_dates
from vantrel.examples import example_path
from vantrel.sample import ensure_sample


def best_time(run, repeat):
    run()  # warm-up
    best, result = None, None
    for _ in range(repeat):
        started = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def compare(label, run, cells, warm_pool, repeat):
    """Time `run` in-process, with a new pool of two and with a warm pool; print the ratios."""
    one, baseline = best_time(lambda: run(workers=1), repeat)
    two, table = best_time(lambda: run(workers=2), repeat)
    pd.testing.assert_frame_equal(table, baseline)
    warm, table = best_time(lambda: run(executor=warm_pool), repeat)
    pd.testing.assert_frame_equal(table, baseline)
    print("{:<22} workers=1 {:7.3f} s ({:5.2f} us/stock-day) | workers=2 {:7.3f} s, ratio {:.2f} "
          "| warm pool of 2 {:7.3f} s, ratio {:.2f}".format(
              label, one, one / cells * 1e6, two, one / two, warm, one / warm))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sample", help="sample root (default: the cached sample, built if needed)")
    parser.add_argument("--stocks", type=int, default=1500, help="stocks of the large random bundle")
    args = parser.parse_args()

    root = ensure_sample(args.sample)
    bundle, store = os.path.join(root, "bundle"), os.path.join(root, "factors")
    calendar = read_trading_dates(bundle)
    end = calendar[-1]
    start = end - pd.DateOffset(years=2)
    universe = engine.default_universe(bundle, end)
    cells = len(universe) * int(((calendar >= start) & (calendar <= end)).sum())
    print("sample {}: {} stocks, {} to {}, {} stock-days, {} CPUs".format(
        root, len(universe), start.date(), end.date(), cells, os.cpu_count()))

    started = time.perf_counter()
    engine.get_feed(bundle)
    print("feed construction: {:.3f} s".format(time.perf_counter() - started))

    context = multiprocessing.get_context("forkserver")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as warm_pool:
        for name in ("reversal_20d", "value_ep"):
            def run(name=name, **options):
                return engine.evaluate(example_path(name), bundle, start, end, universe=universe,
                                       progress=False, factor_store=store, **options)

            compare(name + " (sample)", run, cells, warm_pool, args.repeat)

        with tempfile.TemporaryDirectory() as tmp:
            large = random_bundle(os.path.join(tmp, "bundle"), n_stocks=args.stocks, start="2019-01-02",
                                  end="2023-12-29", seed=7)
            large_path = os.path.join(tmp, "bundle")
            days = len(large.trading_dates)
            large_universe = engine.default_universe(large_path, pd.Timestamp(str(large.trading_dates[-1])))
            large_cells = len(large_universe) * days

            def run_large(**options):
                return engine.evaluate(example_path("reversal_20d"), large_path,
                                       pd.Timestamp(str(large.trading_dates[0])),
                                       pd.Timestamp(str(large.trading_dates[-1])), universe=large_universe,
                                       progress=False, **options)

            print("random bundle: {} stocks, {} trading days, {} stock-days".format(
                len(large_universe), days, large_cells))
            compare("reversal_20d (large)", run_large, large_cells, warm_pool, max(1, args.repeat - 2))


if __name__ == "__main__":
    main()

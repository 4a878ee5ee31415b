"""Benchmark of the analysis stage as ``vantrel report`` runs it, beside alphalens on the same dates.

The data: a random dataset of ``--stocks`` stocks over ``--years`` years
(:func:`vantrel.data.sample.random_dataset`: bundle, factor store, dated
industries and ST periods), written once into ``--data`` (reused when it is
there).  The factor table is what the engine
hands the analysis: the last ``--dates`` trading dates x the stocks listed
by then, random values where the stock traded, NaN elsewhere.

The stage, timed as the command runs it (best of ``--repeat``): a fresh
:class:`vantrel.data.datasource.BundleDataSource` over the bundle whose feed the
evaluation already built in this process, then ``factor_analysis`` at
period 1 with mad winsorization and industry neutralization, ST and new
stocks left out.  The figure is the stage's time per sampled date.  One more
run through a timing proxy splits it into the data source's questions (its
answer arrays, asked once, and the price changes) and the native pipeline
itself.  A last run hides the answer arrays, as a data source offering only
the per-date questions would: the pipeline then asks them date by date and
calls ``winsorize`` and ``neutralize`` (timed too; the proxy adds well under
a microsecond per call), with identical results.  The report's stage adds
the tear sheet: ``factor_analysis_with_groups`` (the same pipeline with the
measures that need each stock's group) and ``measures.tear_sheet``, timed
alternately with the plain stage; the figure is the share it adds.

Then alphalens-reloaded, when importable (it is not a dependency), on the
same sampled dates (the lagged, sampled table the analysis returns) and the
same prices: forward returns and the cleaned factor
(``get_clean_factor_and_forward_returns``, reported apart), IC per date,
mean return per quantile and date, the turnover of each quantile and the
factor rank autocorrelation, without plotting.  The ratio is alphalens' time
per date over the stage's.

Usage: ``PYTHONPATH=src python bench/bench_datasource.py [--stocks 3000] [--years 10]
[--dates 1250] [--repeat 3] [--data DIR] [--skip-alphalens]``
"""

import argparse
import collections
import contextlib
import json
import pathlib
import tempfile
import time

import numpy as np
import pandas as pd

from vantrel import engine
from vantrel.analysis import analysis, membership
from vantrel.data import bundle_reader
from vantrel.data.datasource import BundleDataSource
from vantrel.report import measures


def build_dataset(root, stocks, years, seed=5):
    """Write a random dataset (:func:`vantrel.data.sample.random_dataset`) into ``root`` unless it is there already."""
    from vantrel.data.sample import random_dataset

    wanted = {"stocks": stocks, "years": years, "seed": seed}
    manifest = root / "dataset.json"
    if manifest.exists() and json.loads(manifest.read_text()).get("bench_datasource") == wanted:
        return
    end = pd.Timestamp("2024-12-31")
    start = end - pd.DateOffset(years=years) + pd.Timedelta(days=1)
    random_dataset(root, n_stocks=stocks, n_indexes=2, start=start.date(), end=end.date(), seed=seed,
                   manifest={"bench_datasource": wanted})


def factor_values(paths, dates):
    """The engine's table for the last ``dates`` trading dates: random values where a stock traded."""
    bundle = paths["bundle"]
    calendar = bundle_reader.read_trading_dates(bundle)[-dates:]
    universe = engine.default_universe(bundle, calendar[-1])
    changes = BundleDataSource(bundle, None).get_price_change_rate(universe, calendar[0], calendar[-1])
    rng = np.random.default_rng(11)
    values = rng.standard_normal(changes.shape)
    values[np.isnan(changes.to_numpy())] = np.nan
    return pd.DataFrame(values, index=calendar, columns=universe)


def analysis_stage(paths, values, wrap=None):
    """One stage as the command runs it (``wrap`` stands around the data source); returns (seconds, result)."""
    start = time.perf_counter()
    source = BundleDataSource(paths["bundle"], paths["factors"], meta_dir=paths["meta"])
    if wrap is not None:
        source = wrap(source)
    result = analysis.factor_analysis(source, values, 1, winzorization="mad", neutralization="industry")
    return time.perf_counter() - start, result


def tear_sheet_stage(paths, values):
    """The same stage with the groups and the tear sheet the report adds; returns (seconds, result)."""
    start = time.perf_counter()
    source = BundleDataSource(paths["bundle"], paths["factors"], meta_dir=paths["meta"])
    result, groups = membership.factor_analysis_with_groups(source, values, 1, winzorization="mad",
                                                            neutralization="industry")
    measures.tear_sheet(result, 1, groups)
    return time.perf_counter() - start, result


class TimedSource:
    """Forwards every method of a data source, adding up the seconds and calls of each."""

    def __init__(self, source):
        self._source = source
        self.seconds = collections.defaultdict(float)
        self.calls = collections.Counter()

    def __getattr__(self, name):
        method = getattr(self._source, name)
        if name.startswith("_") or not callable(method):
            return method
        timed = _timed(method, name, self.seconds, self.calls)
        setattr(self, name, timed)
        return timed


def _timed(function, name, seconds, calls):
    clock = time.perf_counter

    def timed(*args):
        start = clock()
        try:
            return function(*args)
        finally:
            seconds[name] += clock() - start
            calls[name] += 1
    return timed


class PerDateSource:
    """A data source offering only the eight questions (and new_stock_flags): no answer arrays."""

    def __init__(self, source):
        self._source = source

    def __getattr__(self, name):
        if name == "analysis_arrays":
            raise AttributeError(name)
        return getattr(self._source, name)


def breakdown(paths, values, per_date=False):
    """Seconds per data-source question (and, per date, collaborator) in one stage run through timing proxies.

    ``per_date``: the data source hides its answer arrays, so the pipeline
    asks its questions date by date and calls winsorize and neutralize (timed
    too); otherwise it answers with arrays and the dates are prepared natively.
    """
    sources = []

    def proxied(source):
        sources.append(TimedSource(PerDateSource(source) if per_date else source))
        return sources[-1]

    seconds, calls = collections.defaultdict(float), collections.Counter()
    winsorize, neutralize = analysis.winsorize, analysis.neutralize
    if per_date:
        analysis.winsorize = _timed(winsorize, "winsorize", seconds, calls)
        analysis.neutralize = _timed(neutralize, "neutralize", seconds, calls)
    try:
        total, result = analysis_stage(paths, values, proxied)
    finally:
        analysis.winsorize, analysis.neutralize = winsorize, neutralize
    seconds.update(sources[0].seconds)
    calls.update(sources[0].calls)
    return total, result, seconds, calls


def print_split(title, total, seconds, calls, sampled):
    print(f"  {title} ({total:.3f} s, {1000 * total / sampled:.3f} ms per date):")
    for name, spent in sorted(seconds.items(), key=lambda item: -item[1]):
        print(f"    {name:<26} {1000 * spent / sampled:7.3f} ms per date  ({calls[name]} calls)")
    outside = sum(seconds.values())
    print(f"    {'native pipeline itself':<26} {1000 * (total - outside) / sampled:7.3f} ms per date")


def alphalens_measures(sampled, changes, period=1):
    """alphalens' comparable measures on the sampled table; (cleaning seconds, measure seconds)."""
    from bench_analysis import time_alphalens

    prices = (changes + 1).cumprod()
    stacked = sampled.stack()  # drops the missing cells
    stacked.index = stacked.index.set_names(["date", "asset"])
    return time_alphalens(stacked, prices, period)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--years", type=int, default=10)
    parser.add_argument("--dates", type=int, default=1250, help="trading dates of the factor table")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--data", help="dataset directory (default: a new temporary one)")
    parser.add_argument("--skip-alphalens", action="store_true")
    args = parser.parse_args()

    with contextlib.ExitStack() as stack:
        if args.data is None:
            root = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="bench-datasource-")))
        else:
            root = pathlib.Path(args.data)
        started = time.perf_counter()
        build_dataset(root, args.stocks, args.years)
        paths = {name: str(root / name) for name in ("bundle", "factors", "meta")}
        print(f"dataset {root}: {args.stocks} stocks x {args.years} years (ready in "
              f"{time.perf_counter() - started:.1f} s)")
        run(paths, args)


def run(paths, args):
    started = time.perf_counter()
    feed = bundle_reader.open_feed(paths["bundle"])  # the evaluation builds it in the command
    print(f"feed construction (once per process, shared with the engine): {time.perf_counter() - started:.2f} s, "
          f"{len(feed._trading_dates)} trading dates")
    values = factor_values(paths, args.dates)
    print(f"factor table: {values.shape[0]} dates x {values.shape[1]} stocks, "
          f"{int(values.notna().to_numpy().sum())} values")

    analysis_stage(paths, values)  # warm-up: imports, first-touch pages
    best, result = np.inf, None
    for _ in range(args.repeat):
        seconds, result = analysis_stage(paths, values)
        best = min(best, seconds)
    sampled = len(result.factor_value)
    per_date = best / sampled
    print(f"analysis stage (fresh BundleDataSource, mad, industry, period 1): {best:.3f} s for "
          f"{sampled} sampled dates = {1000 * per_date:.3f} ms per date (best of {args.repeat})")

    # The tear sheet's measures, timed alternately with the plain stage (machine drift hits both alike).
    plain, extended = [], []
    for _ in range(max(args.repeat, 3)):
        plain.append(analysis_stage(paths, values)[0])
        seconds, extended_result = tear_sheet_stage(paths, values)
        extended.append(seconds)
    same = all(np.array_equal(np.asarray(getattr(result, field), dtype=float),
                              np.asarray(getattr(extended_result, field), dtype=float), equal_nan=True)
               for field in ("ic_series", "quantile_factor_returns", "quantile_turnover"))
    print(f"with the groups and the tear sheet (factor_analysis_with_groups + measures.tear_sheet): "
          f"{min(extended):.3f} s against {min(plain):.3f} s, {100 * (min(extended) / min(plain) - 1):+.1f} % "
          f"(best of {len(plain)} each, results {'identical' if same else 'DIFFERENT'})")

    total, _, seconds, calls = breakdown(paths, values)
    print_split("split of one run through timing proxies", total, seconds, calls, sampled)
    total, per_date_result, seconds, calls = breakdown(paths, values, per_date=True)
    same = all(np.array_equal(np.asarray(getattr(result, field), dtype=float),
                              np.asarray(getattr(per_date_result, field), dtype=float), equal_nan=True)
               for field in ("ic_series", "weighted_factor_returns", "quantile_factor_returns", "quantile_turnover"))
    print_split("the per-date route of a data source without analysis_arrays, one run (results "
                f"{'identical' if same else 'DIFFERENT'})", total, seconds, calls, sampled)

    if args.skip_alphalens:
        return
    try:
        import alphalens
    except ImportError:
        print("alphalens is not importable: its comparison is skipped")
        return
    source = BundleDataSource(paths["bundle"], None)
    calendar = source.trading_calendar
    changes = source.get_price_change_rate(list(values.columns), calendar[0], calendar[-1])
    clean, measures = alphalens_measures(result.factor_value, changes)
    print(f"alphalens {alphalens.__version__} on the same {sampled} sampled dates, period 1:")
    print(f"  clean factor and forward returns {clean:7.2f} s ({1000 * clean / sampled:6.2f} ms per date)")
    print(f"  measures                         {measures:7.2f} s ({1000 * measures / sampled:6.2f} ms per date)")
    print(f"  analysis stage / alphalens: {measures / best:5.1f}x faster than its measures, "
          f"{(clean + measures) / best:5.1f}x than measures and cleaning")


if __name__ == "__main__":
    main()

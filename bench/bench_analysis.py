"""Benchmark of ``factor_analysis``: native module against the pandas/scipy transcription.

A factor table of 3,000 stocks over 1,250 trading dates (10% missing cells),
a vectorised data source (every answer is an array lookup; ``is_new_stock``
a set lookup) and cheap collaborators (``winsorize`` and ``neutralize``
return their input), so the figures show the analysis itself.  The baseline
is ``tests/analysis_oracle.factor_analysis``, the straightforward pandas/scipy
transcription the differential tests compare against.

For each holding period (1 and 5 trading days) the script times the native
call (best of ``--repeat`` after a warm-up) and the transcription (once: it
takes minutes at period 1), checks that both give the same result, and prints
the ratio.  Both make exactly the same calls to the data source and the
collaborators; one extra native run with timing wrappers measures how long
those calls take, so the split "analysis itself" = total - that time.

Usage: ``PYTHONPATH=src python bench/bench_analysis.py [--stocks N] [--dates N] [--repeat N]
[--periods 1,5] [--skip-oracle]``
"""

import argparse
import pathlib
import sys
import time
from collections import defaultdict

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import analysis_oracle as oracle  # noqa: E402

from vantrel.analysis import analysis  # noqa: E402


class Stopwatch:
    """Accumulates the time spent in wrapped callables (about 0.2 us of overhead per call)."""

    def __init__(self):
        self.seconds = defaultdict(float)

    def wrap(self, name, function):
        def timed(*args):
            start = time.perf_counter()
            try:
                return function(*args)
            finally:
                self.seconds[name] += time.perf_counter() - start
        return timed

    def outside(self):
        return sum(self.seconds.values())


class BenchDataSource:
    """Answers every question of the analysis from precomputed arrays.

    With a ``watch`` every method is timed; without one the methods are the
    plain functions (the figures of the headline runs).
    """

    def __init__(self, calendar, changes, industry, caps, st, new_by_date, watch=None):
        self.calendar = calendar
        self.changes = changes
        self.industry = industry
        self.caps = caps
        self.st = st
        self.new_by_date = new_by_date
        self.row = {date: k for k, date in enumerate(calendar)}
        for name in ("get_trading_dates", "get_previous_trading_date", "get_price_change_rate", "is_st_stock",
                     "is_new_stock", "get_industry_tag", "get_market_cap"):
            method = getattr(self, "_" + name)
            setattr(self, name, watch.wrap(name, method) if watch else method)

    def _get_trading_dates(self, start, end):
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        return self.calendar[self.calendar.searchsorted(start):self.calendar.searchsorted(end, side="right")]

    def _get_previous_trading_date(self, day):
        return self.calendar[self.calendar.searchsorted(pd.Timestamp(day)) - 1]

    def _get_price_change_rate(self, universe, start_date, end_date):
        return self.changes.loc[start_date:end_date, universe]

    def _is_st_stock(self, stocks, date):
        return self.st.iloc[self.row[date]][stocks]

    def _is_new_stock(self, code, date):
        return code in self.new_by_date[date]

    def _get_industry_tag(self, stocks, date):
        return self.industry.reindex(stocks)

    def _get_market_cap(self, stocks, date):
        return self.caps.iloc[self.row[date]][stocks]


def build_case(stocks, dates, seed=1):
    rng = np.random.default_rng(seed)
    calendar = pd.bdate_range(end="2024-12-31", periods=dates + 30)
    codes = ["{:06d}.XSHE".format(k) for k in range(stocks)]
    values = rng.standard_normal((dates, stocks))
    values[rng.random(values.shape) < 0.1] = np.nan
    factor = pd.DataFrame(values, index=calendar[:dates], columns=codes)
    changes = pd.DataFrame(rng.normal(0.0003, 0.02, (len(calendar), stocks)), index=calendar, columns=codes)
    industry = pd.Series(["industry{:02d}".format(k % 31) for k in range(stocks)], index=codes)
    caps = pd.DataFrame(rng.lognormal(22, 1, (len(calendar), stocks)), index=calendar, columns=codes)
    st = pd.DataFrame(rng.random((len(calendar), stocks)) < 0.03, index=calendar, columns=codes)
    listed = rng.integers(-2000, dates, stocks)
    new_by_date = {date: {code for code, day in zip(codes, listed) if 0 <= k - day < 60}
                   for k, date in enumerate(calendar)}
    return factor, (calendar, changes, industry, caps, st, new_by_date)


def identity_winsorize(series, method):
    return series


def identity_neutralize(series, method, industry_tag, style_exposures):
    return series


def use_collaborators(winsorize, neutralize):
    analysis.winsorize = winsorize
    analysis.neutralize = neutralize


def run_native(factor, tables, period, repeat):
    """Best time of `repeat` plain runs, and the result."""
    source = BenchDataSource(*tables)
    use_collaborators(identity_winsorize, identity_neutralize)
    analysis.factor_analysis(source, factor.iloc[:40], period)  # warm-up
    best, result = np.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = analysis.factor_analysis(source, factor, period)
        best = min(best, time.perf_counter() - start)
    return best, result


def outside_time(factor, tables, period):
    """Seconds spent in the data source and the collaborators (the same calls for both runs)."""
    watch = Stopwatch()
    source = BenchDataSource(*tables, watch)
    use_collaborators(watch.wrap("winsorize", identity_winsorize), watch.wrap("neutralize", identity_neutralize))
    analysis.factor_analysis(source, factor, period)
    use_collaborators(identity_winsorize, identity_neutralize)
    return watch.outside(), dict(watch.seconds)


def run_oracle(factor, tables, period):
    source = BenchDataSource(*tables)
    start = time.perf_counter()
    result = oracle.factor_analysis(source, factor, period, winsorize=identity_winsorize,
                                    neutralize=identity_neutralize)
    return time.perf_counter() - start, result


def same_result(native, expected):
    for field in analysis.FactorAnalysisResult._fields:
        got, want = getattr(native, field), expected[field]
        if isinstance(want, dict):
            got, want = list(got.values()), list(want.values())
        elif isinstance(want, pd.DataFrame) and field != "factor_value":
            got = got.set_axis([str(v) for v in got.index], axis=0).sort_index()
            want = want.set_axis([str(v) for v in want.index], axis=0).sort_index()
        got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
        if got.shape != want.shape or not np.allclose(got, want, rtol=1e-9, atol=1e-12, equal_nan=True):
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--dates", type=int, default=1250)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--periods", default="1,5")
    parser.add_argument("--skip-oracle", action="store_true")
    args = parser.parse_args()

    factor, tables = build_case(args.stocks, args.dates)
    print(f"factor table: {args.stocks} stocks x {args.dates} trading dates")
    for period in [int(p) for p in args.periods.split(",")]:
        native_time, native = run_native(factor, tables, period, args.repeat)
        outside, split = outside_time(factor, tables, period)
        print(f"period {period}: {len(native.factor_value)} sampled dates")
        print(f"  data source + collaborators (same calls for both): {outside:6.2f} s  "
              + ", ".join(f"{name} {seconds:.2f}" for name, seconds in split.items() if seconds >= 0.01))
        print(f"  native  {native_time:8.2f} s  (analysis itself {native_time - outside:6.2f} s)")
        if args.skip_oracle:
            continue
        oracle_time, expected = run_oracle(factor, tables, period)
        print(f"  pandas  {oracle_time:8.2f} s  (analysis itself {oracle_time - outside:6.2f} s)")
        print(f"  same result: {same_result(native, expected)}")
        print(f"  speed-up: {oracle_time / native_time:6.1f}x overall, "
              f"{(oracle_time - outside) / (native_time - outside):6.1f}x on the analysis itself")


if __name__ == "__main__":
    main()

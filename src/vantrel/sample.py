"""The embedded sample data: a small realistic market to try vantrel on.

:func:`build_sample` writes, from one seed, everything the engine and the
analysis need; :func:`ensure_sample` builds it once into a cache folder and
reuses it afterwards.

Layout of a sample root (names in :class:`SampleLayout`)::

    bundle/            data bundle written by vantrel.bundle.random_bundle:
                       about 300 stocks in 20 industries, two indexes
                       (000300.XSHG, 000905.XSHG), the trading days from
                       2019-01-02 to 2023-12-29 (weekdays minus holidays),
                       listings spread over the span, suspensions, ex-rights
                       events
    factors/           morlith factor store, trading dates x stocks:
        pe_ratio.npz       valuation ratio, market_cap / trailing earnings;
                           earnings change at quarterly reports and may be
                           negative, so may the ratio; NaN before a stock's
                           first report and for a few stocks without data
        market_cap.npz     unadjusted close x shares outstanding
        turnover_rate.npz  volume / free-float shares, in percent (0 on
                           suspended days)
                       Values are NaN before a stock's first bar and after
                       its last one.
    meta/
        industry.json      {order_book_id: industry label}
        st.json            {order_book_id: [[start_key, end_key], ...]},
                           inclusive trading-day date keys, only stocks that
                           were ST at some point
        sample.json        how the sample was made (seed, span, sizes)
    COMPLETE.json      written last; its presence, with matching version and
                       seed, marks a finished build
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import tempfile
from dataclasses import dataclass

import numpy as np
import pandas as pd

from . import __version__
from .bundle import random_bundle

__all__ = [
    "BUNDLE_DIR",
    "FACTORS_DIR",
    "META_DIR",
    "MARKER_FILE",
    "SAMPLE_FACTORS",
    "SAMPLE_SEED",
    "SAMPLE_VERSION",
    "SampleCacheError",
    "SampleLayout",
    "build_sample",
    "default_cache_dir",
    "ensure_sample",
]

#: Bumped whenever the generated content changes, so old caches are not reused.
SAMPLE_REVISION = 1
SAMPLE_VERSION = f"{__version__}-{SAMPLE_REVISION}"
SAMPLE_SEED = 20240101
SAMPLE_START = "2019-01-02"
SAMPLE_END = "2023-12-29"
SAMPLE_STOCKS = 300
SAMPLE_INDUSTRIES = 20
SAMPLE_INDEXES = 2
SAMPLE_FACTORS = ("pe_ratio", "market_cap", "turnover_rate")

BUNDLE_DIR = "bundle"
FACTORS_DIR = "factors"
META_DIR = "meta"
INDUSTRY_FILE = "industry.json"
ST_FILE = "st.json"
DESCRIPTION_FILE = "sample.json"
MARKER_FILE = "COMPLETE.json"
_OWN_ENTRIES = {BUNDLE_DIR, FACTORS_DIR, META_DIR, MARKER_FILE}


class SampleCacheError(RuntimeError):
    """The sample cache folder cannot be used (for instance it holds foreign files)."""


@dataclass(frozen=True)
class SampleLayout:
    """Paths inside a sample root.

    Parameters
    ----------
    root : pathlib.Path
        The sample root directory.
    """

    root: pathlib.Path

    @property
    def bundle(self) -> pathlib.Path:
        """The data bundle directory."""
        return self.root / BUNDLE_DIR

    @property
    def factors(self) -> pathlib.Path:
        """The morlith factor store."""
        return self.root / FACTORS_DIR

    @property
    def meta(self) -> pathlib.Path:
        """Directory of industry.json, st.json and sample.json."""
        return self.root / META_DIR

    @property
    def industry_file(self) -> pathlib.Path:
        return self.meta / INDUSTRY_FILE

    @property
    def st_file(self) -> pathlib.Path:
        return self.meta / ST_FILE

    @property
    def marker(self) -> pathlib.Path:
        return self.root / MARKER_FILE

    def is_complete(self, seed: int = SAMPLE_SEED) -> bool:
        """Whether a finished build of this sample version and seed is here."""
        try:
            marker = json.loads(self.marker.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return False
        return (isinstance(marker, dict) and marker.get("sample_version") == SAMPLE_VERSION
                and marker.get("seed") == seed
                and self.bundle.is_dir() and self.factors.is_dir() and self.meta.is_dir())


def _write_json(path: pathlib.Path, content) -> None:
    path.write_text(json.dumps(content, indent=1) + "\n", encoding="utf-8")


def _factor_tables(description, seed: int) -> dict[str, pd.DataFrame]:
    """The three sample factors over the whole calendar, trading dates x stocks."""
    rng = np.random.default_rng([seed, 7])
    calendar = description.trading_dates
    dates = pd.DatetimeIndex(pd.to_datetime(calendar.astype(str), format="%Y%m%d"), name="date")
    ids = list(description.stock_bars)
    n_days, n_stocks = len(calendar), len(ids)
    market_cap = np.full((n_days, n_stocks), np.nan)
    turnover_rate = np.full((n_days, n_stocks), np.nan)
    pe_ratio = np.full((n_days, n_stocks), np.nan)

    float_ratio = rng.uniform(0.4, 1.0, size=n_stocks)
    earnings_yield = rng.normal(0.045, 0.035, size=n_stocks)
    without_earnings = rng.random(n_stocks) < 0.02
    # Quarterly reports: the trading day on or after the end of Apr, Aug, Oct and Mar.
    report_keys = [year * 10000 + month_day for year in range(calendar[0] // 10000, calendar[-1] // 10000 + 1)
                   for month_day in (331, 430, 831, 1031)]
    report_rows = np.unique(np.searchsorted(calendar, report_keys))
    report_rows = report_rows[report_rows < n_days]

    for column, order_book_id in enumerate(ids):
        bars = description.stock_bars[order_book_id]
        rows = np.searchsorted(calendar, bars["date"].to_numpy())
        shares = description.shares_outstanding[order_book_id]
        cap = bars["close"].to_numpy() * shares
        market_cap[rows, column] = cap
        turnover_rate[rows, column] = bars["volume"].to_numpy() / (shares * float_ratio[column]) * 100.0
        if without_earnings[column]:
            continue
        # Earnings move at each report; the first one comes with the first report after listing.
        reports = report_rows[(report_rows > rows[0]) & (report_rows <= rows[-1])]
        steps = np.exp(rng.normal(0.02, 0.12, size=len(reports)))
        earnings = np.full(len(rows), np.nan)
        level = cap[0] * earnings_yield[column]
        first_bar = rows[0]
        if first_bar == 0:  # listed before the span: a report is already out
            earnings[:] = level
        for report, step in zip(reports, steps):
            level *= step
            earnings[rows >= report] = level
        with np.errstate(divide="ignore", invalid="ignore"):
            pe_ratio[rows, column] = np.round(cap / earnings, 4)
    columns = pd.Index(ids, dtype=object)
    return {
        "pe_ratio": pd.DataFrame(pe_ratio, index=dates, columns=columns),
        "market_cap": pd.DataFrame(market_cap, index=dates, columns=columns),
        "turnover_rate": pd.DataFrame(np.round(turnover_rate, 6), index=dates, columns=columns),
    }


def build_sample(path, seed: int = SAMPLE_SEED) -> SampleLayout:
    """Write the sample data into ``path``.

    Equal seeds give byte-identical files.

    Parameters
    ----------
    path : str or os.PathLike
        Sample root; created when missing.
    seed : int, default SAMPLE_SEED
        Non-negative seed of every random choice.

    Returns
    -------
    SampleLayout
        Paths of the written parts.
    """
    import morlith

    layout = SampleLayout(pathlib.Path(path))
    layout.root.mkdir(parents=True, exist_ok=True)
    description = random_bundle(layout.bundle, n_stocks=SAMPLE_STOCKS, n_indexes=SAMPLE_INDEXES,
                                start=SAMPLE_START, end=SAMPLE_END, seed=seed,
                                n_industries=SAMPLE_INDUSTRIES)
    for name, table in _factor_tables(description, seed).items():
        morlith.write_factor(name, table, path=layout.factors)
    layout.meta.mkdir(exist_ok=True)
    _write_json(layout.industry_file, description.industries)
    _write_json(layout.st_file, {order_book_id: [list(period) for period in periods]
                                 for order_book_id, periods in description.st_periods.items()})
    _write_json(layout.meta / DESCRIPTION_FILE, {
        "sample_version": SAMPLE_VERSION,
        "seed": seed,
        "start": int(description.trading_dates[0]),
        "end": int(description.trading_dates[-1]),
        "stocks": len(description.stock_bars),
        "indexes": sorted(description.index_bars),
        "industries": len(set(description.industries.values())),
        "factors": list(SAMPLE_FACTORS),
    })
    return layout


def default_cache_dir() -> pathlib.Path:
    """``$XDG_CACHE_HOME/vantrel/sample-<version>``, or ``~/.cache/...`` without it.

    A relative ``XDG_CACHE_HOME`` is ignored, as the XDG rules ask.
    """
    base = os.environ.get("XDG_CACHE_HOME", "")
    cache_home = pathlib.Path(base) if base and os.path.isabs(base) else pathlib.Path.home() / ".cache"
    return cache_home / "vantrel" / f"sample-{SAMPLE_VERSION}"


def _remove_stale(root: pathlib.Path) -> None:
    """Delete an unfinished sample at ``root``, refusing to touch foreign content."""
    if not root.exists():
        return
    if not root.is_dir():
        raise SampleCacheError(f"{root} exists and is not a directory")
    foreign = sorted(entry.name for entry in root.iterdir() if entry.name not in _OWN_ENTRIES)
    if foreign:
        raise SampleCacheError(
            f"{root} holds files that are not part of a sample ({', '.join(foreign[:5])}); "
            f"choose another cache folder or empty this one")
    shutil.rmtree(root)


def ensure_sample(cache_dir=None, *, seed: int = SAMPLE_SEED) -> pathlib.Path:
    """Return the root of a complete sample, building it first when needed.

    The sample is built in a temporary folder next to the cache folder and
    moved into place after its marker file is written, so an interrupted
    build is never taken for a finished one; an unfinished or outdated
    cache folder is rebuilt.

    Parameters
    ----------
    cache_dir : str or os.PathLike, optional
        The sample root to use; by default :func:`default_cache_dir`.
    seed : int, default SAMPLE_SEED
        Seed of the sample; a cache built with another seed is rebuilt.

    Returns
    -------
    pathlib.Path
        The sample root: ``root / "bundle"``, ``root / "factors"`` and
        ``root / "meta"`` (see :class:`SampleLayout`).

    Raises
    ------
    SampleCacheError
        When the folder holds files that are not part of a sample.
    """
    root = pathlib.Path(cache_dir) if cache_dir is not None else default_cache_dir()
    root = pathlib.Path(os.path.abspath(root))
    layout = SampleLayout(root)
    if layout.is_complete(seed):
        return root
    if root.exists():
        # Fail before the expensive build when the folder is not ours to replace.
        if not root.is_dir() or any(entry.name not in _OWN_ENTRIES for entry in root.iterdir()):
            _remove_stale(root)
    root.parent.mkdir(parents=True, exist_ok=True)
    building = pathlib.Path(tempfile.mkdtemp(prefix=f".{root.name}.building-", dir=root.parent))
    try:
        build_sample(building, seed=seed)
        _write_json(building / MARKER_FILE, {"sample_version": SAMPLE_VERSION, "seed": seed})
        if layout.is_complete(seed):  # another process finished first
            return root
        _remove_stale(root)
        try:
            os.rename(building, root)
        except OSError:
            if layout.is_complete(seed):
                return root
            raise
    finally:
        if building.exists():
            shutil.rmtree(building, ignore_errors=True)
    return root

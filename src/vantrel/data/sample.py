"""Random datasets of any size, and the embedded sample built from one.

:func:`random_dataset` writes a complete dataset (format in
:mod:`vantrel.data.dataset`) from one seed: the bundle of a synthetic market
(:func:`vantrel.data.bundle.random_bundle`), a factor store with ``market_cap``,
``pe_ratio`` and ``turnover_rate``, and metadata with dated industry labels
(a few stocks change industry), ST periods and the membership of every
index over time.  Tests, benchmarks and the built-in sample use it.

:func:`build_sample` writes the built-in sample (about 300 stocks in 20
industries, two indexes 000300.XSHG and 000905.XSHG, the trading days from
2019-01-02 to 2023-12-29); :func:`ensure_sample` builds it once into a cache
folder and reuses it afterwards.  A finished sample root also holds
``COMPLETE.json``, written last: its presence, with matching version and
seed, marks a finished build.

The factors, trading dates x stocks:

``market_cap``
    unadjusted close x shares outstanding (shares grow with the cumulative
    ex-rights factor, so the value stays continuous across ex-rights days).
``pe_ratio``
    market_cap / trailing earnings; earnings change at quarterly reports
    and may be negative, so may the ratio; NaN before a stock's first report
    and for a few stocks without data.
``turnover_rate``
    volume / free-float shares, in percent (0 on suspended days).

Values are NaN before a stock's first bar and after its last one.  Index
membership: every half year, from the first trading day of January and of
July, index k holds the stocks ranked ``k * size`` to ``(k + 1) * size - 1``
by market cap that day, ``size = n_stocks // (n_indexes + 1)``.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
from dataclasses import dataclass

import numpy as np
import pandas as pd

from .. import __version__
from ..exception import VantrelDataError
from .bundle import BundleDescription, random_bundle
from .dataset import BUNDLE_DIR, FACTORS_DIR, MANIFEST_FILE, META_DIR, DatasetLayout, write_manifest

__all__ = [
    "DatasetDescription",
    "random_dataset",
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
SAMPLE_REVISION = 2
SAMPLE_VERSION = f"{__version__}-{SAMPLE_REVISION}"
SAMPLE_SEED = 20240101
SAMPLE_START = "2019-01-02"
SAMPLE_END = "2023-12-29"
SAMPLE_STOCKS = 300
SAMPLE_INDUSTRIES = 20
SAMPLE_INDEXES = 2
SAMPLE_FACTORS = ("pe_ratio", "market_cap", "turnover_rate")

MARKER_FILE = "COMPLETE.json"
_OWN_ENTRIES = {BUNDLE_DIR, FACTORS_DIR, META_DIR, MANIFEST_FILE, MARKER_FILE}
#: Share of the stocks (with enough bars) that change industry once.
INDUSTRY_CHANGE_SHARE = 0.04


class SampleCacheError(VantrelDataError, RuntimeError):
    """The sample cache folder cannot be used (for instance it holds foreign files)."""


class SampleLayout(DatasetLayout):
    """Paths inside a sample root: a dataset plus the marker of a finished build."""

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


@dataclass
class DatasetDescription:
    """Everything a random dataset was written from, for computing expectations.

    Attributes
    ----------
    bundle : BundleDescription
        The synthetic market of the bundle.
    factors : dict
        name -> DataFrame (trading dates x stocks) as stored.
    industries, st, index_members : pandas.DataFrame
        The metadata tables as stored (periods with int date keys, missing
        for open ends; see :mod:`vantrel.data.dataset`).
    layout : DatasetLayout
        Where it was written.
    """

    bundle: BundleDescription
    factors: dict
    industries: pd.DataFrame
    st: pd.DataFrame
    index_members: pd.DataFrame
    layout: DatasetLayout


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


def _dated_industries(description: BundleDescription, seed: int) -> pd.DataFrame:
    """One open period per stock, except a few that change industry once on a bar day."""
    rng = np.random.default_rng([seed, 11])
    labels = sorted(set(description.industries.values()))
    rows = []
    for code, label in description.industries.items():
        dates = description.stock_bars[code]["date"].to_numpy()
        if len(labels) > 1 and len(dates) > 120 and rng.random() < INDUSTRY_CHANGE_SHARE:
            change = int(rng.integers(40, len(dates) - 40))
            before = labels[(labels.index(label) + 1 + int(rng.integers(0, len(labels) - 1))) % len(labels)]
            rows.append((code, before, None, int(dates[change - 1])))
            rows.append((code, label, int(dates[change]), None))
        else:
            rows.append((code, label, None, None))
    return _periods_frame(rows, ["code", "industry", "start_date", "end_date"])


def _periods_frame(rows, columns) -> pd.DataFrame:
    frame = pd.DataFrame(rows, columns=columns)
    for column in ("start_date", "end_date"):
        frame[column] = pd.array(frame[column], dtype="Int64")
    return frame


def _index_membership(description: BundleDescription, market_cap: pd.DataFrame) -> pd.DataFrame:
    from .metadata import snapshots_to_periods

    calendar = description.trading_dates
    indexes = sorted(description.index_bars)
    size = max(1, len(description.stock_bars) // (len(indexes) + 1))
    halves = [year * 10000 + month * 100 + 1 for year in range(calendar[0] // 10000, calendar[-1] // 10000 + 1)
              for month in (1, 7)]
    rows_at = np.unique(np.concatenate(([0], np.searchsorted(calendar, halves))))
    rows_at = rows_at[rows_at < len(calendar)]
    snapshots = []
    codes = np.array(market_cap.columns, dtype=object)
    for row in rows_at:
        caps = market_cap.iloc[int(row)].to_numpy()
        present = np.flatnonzero(~np.isnan(caps))
        ranked = present[np.argsort(-caps[present], kind="stable")]
        for k, index in enumerate(indexes):
            for code in codes[ranked[k * size:(k + 1) * size]]:
                snapshots.append((index, code, int(calendar[row])))
    frame = pd.DataFrame(snapshots, columns=["index", "code", "date"])
    if frame.empty:
        return _periods_frame([], ["index", "code", "start_date", "end_date"])
    return snapshots_to_periods(frame, calendar)


def random_dataset(path, *, n_stocks: int = 300, n_indexes: int = 2, start="2015-01-05", end="2019-12-31",
                   seed: int = 0, n_industries: int = 20, manifest: dict | None = None) -> DatasetDescription:
    """Generate a complete random dataset, write it to ``path`` and describe it.

    Parameters
    ----------
    path : str or os.PathLike
        Dataset directory to write (created when missing).
    n_stocks, n_indexes, n_industries, start, end, seed
        As for :func:`vantrel.data.bundle.random_bundle`; equal arguments give
        byte-identical files.
    manifest : dict, optional
        Extra entries for ``dataset.json``.

    Returns
    -------
    DatasetDescription
    """
    import morlith

    from .metadata import write_periods

    layout = DatasetLayout(pathlib.Path(path))
    layout.root.mkdir(parents=True, exist_ok=True)
    description = random_bundle(layout.bundle, n_stocks=n_stocks, n_indexes=n_indexes, start=start, end=end,
                                seed=seed, n_industries=n_industries)
    factors = _factor_tables(description, seed)
    for name, table in factors.items():
        morlith.write_factor(name, table, path=layout.factors)
    industries = _dated_industries(description, seed)
    st = _periods_frame([(code, begin, finish) for code, periods in description.st_periods.items()
                         for begin, finish in periods], ["code", "start_date", "end_date"])
    members = _index_membership(description, factors["market_cap"])
    write_periods(layout.meta, "industry.parquet", industries)
    write_periods(layout.meta, "st.parquet", st)
    write_periods(layout.meta, "index_members.parquet", members)
    write_manifest(layout.root, {
        "made_by": "vantrel.data.sample.random_dataset",
        "seed": seed,
        "start": int(description.trading_dates[0]),
        "end": int(description.trading_dates[-1]),
        "stocks": len(description.stock_bars),
        "indexes": sorted(description.index_bars),
        "industries": len(set(description.industries.values())),
        "factors": sorted(factors),
        **(manifest or {}),
    })
    return DatasetDescription(description, factors, industries, st, members, layout)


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
    random_dataset(path, n_stocks=SAMPLE_STOCKS, n_indexes=SAMPLE_INDEXES, start=SAMPLE_START, end=SAMPLE_END,
                   seed=seed, n_industries=SAMPLE_INDUSTRIES, manifest={"sample_version": SAMPLE_VERSION})
    return SampleLayout(pathlib.Path(path))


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
    from .publish import building_directory, remove_stale

    root = pathlib.Path(os.path.abspath(root))
    layout = SampleLayout(root)
    if layout.is_complete(seed):
        return root
    if root.exists():
        # Fail before the expensive build when the folder is not ours to replace.
        if not root.is_dir() or any(entry.name not in _OWN_ENTRIES for entry in root.iterdir()):
            _remove_stale(root)
    root.parent.mkdir(parents=True, exist_ok=True)
    # Builds killed earlier leave their folders; those no live process owns go.
    remove_stale(root, "building")
    building = building_directory(root, "building")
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

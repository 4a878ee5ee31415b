"""The dataset format: the one description every reader and writer refers to.

A dataset is a directory with three parts and a manifest::

    DATASET/
        bundle/          the data bundle: instruments, day bars, ex-rights
                         factors and the trading calendar (below)
        factors/         the store of pre-computed factors (below)
        meta/            point-in-time metadata: industries, ST periods,
                         index membership (below)
        dataset.json     how the dataset was made; written last, so a
                         directory without it is not a finished dataset

``vantrel ingest`` writes it from CSV or Parquet files, :mod:`vantrel.data.sample`
generates random ones, the market feed and the engine read the bundle,
:class:`vantrel.data.datasource.BundleDataSource` reads all three parts.

The bundle
----------
Five entries, all read whole when a feed or data source is built::

    instruments.pk        pickle of a list of plain dicts, one per instrument:
                          "order_book_id" (str), "listed_date" ("yyyy-mm-dd",
                          or "0000-00-00" / "2999-12-31" for no usable date),
                          "type" ("CS" stock, "INDX" index), optional extra
                          keys ("symbol", "de_listed_date", ...); built-in
                          values only, read with an unpickler that admits
                          plain data only
    stocks.bcolz          bcolz ctable of stock day bars
    indexes.bcolz         bcolz ctable of index day bars
    ex_cum_factor.bcolz   bcolz ctable of cumulative ex-rights factors
    trading_dates.bcolz   bcolz carray of int64 date keys (yyyymmdd), ascending

Day-bar tables have the columns :data:`vantrel.data.fields.BAR_COLUMNS`,
each stored as its :data:`vantrel.data.fields.BAR_FIELDS` entry says: "date"
(int64 date key), "open", "close", "high", "low" (int64, the price in currency
units times :data:`vantrel.data.fields.PRICE_SCALE`, rounded), "volume"
(int64 shares, 0 marks a suspended day of a stock, whose prices are not read)
and "total_turnover" (float64, currency units).  The ex-factor table has
"start_date" (int64, the date key times :data:`START_DATE_SCALE` plus an
optional time part below it) and "ex_cum_factor" (float64, positive): the
factor in force from that day until the next row's day.  A bar's unadjusted
price times its factor is the price on one continuous scale, so a window is
forward-adjusted by ``price * factor / factor_at_window_end``; a stock
without rows has the factor 1.0 throughout.

What a bundle may hold is bounded by what its readers accept (the feed
refuses a bundle that breaks any of these, so the writers refuse such input
before writing): dates are real calendar days of the years
:data:`FIRST_YEAR` to :data:`LAST_YEAR`; a traded bar's prices are at least
:data:`MIN_STORED_PRICE` stored units (the feed reads prices rounded to
:data:`PRICE_DECIMALS` decimals, and a smaller one would read as 0) and below
:data:`MAX_PRICE`; volumes are whole numbers from 0 to :data:`MAX_VOLUME`;
ex-rights factors are positive and finite.

Each table stores the rows of one instrument contiguously, in strictly
ascending date order, and its ``attrs["line_map"]`` maps every instrument it
holds to ``[start, end]``, the half-open range of its rows; ranges do not
overlap.

The factor store
----------------
One Parquet file per factor, ``factors/NAME.parquet``: a "date" column, then
one float64 column per order_book_id (the file format is written down in
:mod:`morlith._store`, its reader and writer).  pandas, DuckDB and polars
read it directly (``pd.read_parquet(path).set_index("date")``); the dates
need not be every trading day (monthly fundamentals are fine).  The analysis
needs ``market_cap`` (and ``pe_ratio`` for the "value" style exposure).

The metadata
------------
Parquet tables in ``meta/``; every period is inclusive at both ends, dates
are date32, and a null ``start_date`` / ``end_date`` means "since always" /
"still in force"::

    industry.parquet       code, industry, start_date, end_date
                           (a stock that changes industry has one row per
                           label; periods of one stock do not overlap)
    st.parquet             code, start_date, end_date
    index_members.parquet  index, code, start_date, end_date

Older datasets may instead hold ``industry.json`` (``{code: label}``, valid
on every date) and ``st.json`` (``{code: [[start_key, end_key], ...]}``,
inclusive date keys, ``null`` for an open end); they are read when the
Parquet table is absent.  Every part of ``meta/`` is optional: without it no
stock has a label, no stock is ST and no index universe is known.
"""

from __future__ import annotations

import json
import pathlib
from dataclasses import dataclass

from .fields import PRICE_SCALE

__all__ = [
    "DATASET_FORMAT",
    "DatasetLayout",
    "FIRST_YEAR",
    "INSTRUMENT_TYPES",
    "LAST_YEAR",
    "MAX_PRICE",
    "MAX_VOLUME",
    "MIN_STORED_PRICE",
    "PRICE_DECIMALS",
    "NOT_LISTED",
    "NO_LISTING_DATES",
    "UNKNOWN_LISTING",
    "START_DATE_SCALE",
    "bundle_date_keys",
    "resolve_dataset",
    "storable_price",
]

#: Version of the layout above, recorded in ``dataset.json``.
DATASET_FORMAT = 1

#: The stored "start_date" of an ex-factor row is ``date_key * START_DATE_SCALE + time_part``.
START_DATE_SCALE = 1000000
#: The years a bundle's dates fall in; the feed refuses a date outside them.
FIRST_YEAR = 1900
LAST_YEAR = 2100
#: Prices of a bundle lie below this (their scaled value stays far inside int64).
MAX_PRICE = 1e12
#: The feed reads prices rounded to this many decimals (half to even).
PRICE_DECIMALS = 2
#: The smallest stored price the feed reads as positive: half a unit of the
#: last decimal read rounds to 0, one stored unit more to 0.01.
MIN_STORED_PRICE = PRICE_SCALE // 10 ** PRICE_DECIMALS // 2 + 1
#: Volumes of a bundle are at most this: the largest count a float64 holds exactly.
MAX_VOLUME = 2 ** 53
#: The "listed_date" of a stock whose listing date is unknown (its bars say when it traded).
UNKNOWN_LISTING = "0000-00-00"
#: The "listed_date" of a stock not listed yet.
NOT_LISTED = "2999-12-31"
#: Placeholders of "listed_date" meaning "no usable listing date".
NO_LISTING_DATES = (UNKNOWN_LISTING, NOT_LISTED)
#: Instrument types whose bars the bundle holds: stocks and indexes.
INSTRUMENT_TYPES = ("CS", "INDX")

BUNDLE_DIR = "bundle"
FACTORS_DIR = "factors"
META_DIR = "meta"
MANIFEST_FILE = "dataset.json"
INDUSTRY_TABLE = "industry.parquet"
ST_TABLE = "st.parquet"
INDEX_MEMBERS_TABLE = "index_members.parquet"
INDUSTRY_JSON = "industry.json"
ST_JSON = "st.json"

#: Columns of the metadata tables, in stored order.
META_COLUMNS = {
    INDUSTRY_TABLE: ("code", "industry", "start_date", "end_date"),
    ST_TABLE: ("code", "start_date", "end_date"),
    INDEX_MEMBERS_TABLE: ("index", "code", "start_date", "end_date"),
}


def bundle_date_keys(keys):
    """Whether each yyyymmdd key (int64 array of real calendar days) lies in the bundle's years."""
    return (keys >= FIRST_YEAR * 10000 + 101) & (keys <= LAST_YEAR * 10000 + 1231)


def storable_price(prices):
    """Whether each price (float64 array) is one a traded bar may hold: read back positive, below the maximum."""
    # Stored as rint(price * PRICE_SCALE), which rounds an even number and a half down.
    return (prices * PRICE_SCALE > MIN_STORED_PRICE - 0.5) & (prices < MAX_PRICE)


@dataclass(frozen=True)
class DatasetLayout:
    """Paths inside a dataset directory.

    Parameters
    ----------
    root : pathlib.Path
        The dataset directory.
    """

    root: pathlib.Path

    def __post_init__(self):
        object.__setattr__(self, "root", pathlib.Path(self.root))

    @property
    def bundle(self) -> pathlib.Path:
        """The data bundle directory."""
        return self.root / BUNDLE_DIR

    @property
    def factors(self) -> pathlib.Path:
        """The factor store directory."""
        return self.root / FACTORS_DIR

    @property
    def meta(self) -> pathlib.Path:
        """The metadata directory."""
        return self.root / META_DIR

    @property
    def manifest(self) -> pathlib.Path:
        """``dataset.json``."""
        return self.root / MANIFEST_FILE

    def read_manifest(self) -> dict | None:
        """The manifest's content, or None when there is none or it is unreadable."""
        try:
            content = json.loads(self.manifest.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return None
        return content if isinstance(content, dict) else None

    @staticmethod
    def is_dataset(path) -> bool:
        """Whether ``path`` looks like a dataset root (it holds a bundle directory)."""
        return (pathlib.Path(path) / BUNDLE_DIR / "instruments.pk").is_file()


def write_manifest(root, content: dict) -> pathlib.Path:
    """Write ``dataset.json`` into ``root`` with the format version first."""
    path = pathlib.Path(root) / MANIFEST_FILE
    path.write_text(json.dumps({"format": DATASET_FORMAT, **content}, indent=1) + "\n", encoding="utf-8")
    return path


def resolve_dataset(bundle, factor_store=None, meta=None):
    """A ``bundle`` naming a dataset directory stands for its three parts.

    Returns
    -------
    tuple
        ``(bundle, factor_store, meta)``: a dataset's bundle directory, and
        its factor store and metadata where not given; a bare bundle (or
        None) and the other two as given.
    """
    if bundle is not None and DatasetLayout.is_dataset(bundle):
        layout = DatasetLayout(pathlib.Path(bundle).absolute())
        bundle = str(layout.bundle)
        factor_store = factor_store or (str(layout.factors) if layout.factors.is_dir() else None)
        meta = meta or (str(layout.meta) if layout.meta.is_dir() else None)
    return bundle, factor_store, meta

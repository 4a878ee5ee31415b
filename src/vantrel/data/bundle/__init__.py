"""Data bundles: the writer and a synthetic market (format in :mod:`vantrel.data.dataset`)."""

from .synthetic import BundleDescription, random_bundle, trading_calendar
from .writer import (
    BAR_COLUMNS,
    PRICE_COLUMNS,
    PRICE_SCALE,
    START_DATE_SCALE,
    BundleWriteError,
    write_bundle,
    write_bundle_tables,
)

__all__ = [
    "BAR_COLUMNS",
    "PRICE_COLUMNS",
    "PRICE_SCALE",
    "START_DATE_SCALE",
    "BundleDescription",
    "BundleWriteError",
    "random_bundle",
    "trading_calendar",
    "write_bundle",
    "write_bundle_tables",
]

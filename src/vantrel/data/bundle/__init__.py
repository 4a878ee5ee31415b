"""Data bundles: the writer, the one bar encoder and a synthetic market (format in :mod:`vantrel.data.dataset`)."""

from .synthetic import BundleDescription, random_bundle, trading_calendar
from .writer import BundleWriteError, encode_bar_column, write_bundle, write_bundle_tables

__all__ = [
    "BundleDescription",
    "BundleWriteError",
    "encode_bar_column",
    "random_bundle",
    "trading_calendar",
    "write_bundle",
    "write_bundle_tables",
]

"""The data layer: everything that reads or writes a dataset.

``dataset``
    The format of a dataset (bundle, factor store, metadata), described once.
``fields``
    The day-bar fields: name, stored type and scale, adjustment, the value of
    a suspended day and the vendors' names for each.
``dates``
    Date keys and the conversions between them and timestamps.
``bundle``
    The bundle writer, the one bar encoder and a synthetic market.
``bundle_reader``
    The one reader of a bundle (every feed comes from it).
``metadata``
    Dated industries, ST periods and index membership.
``datasource``
    The analysis data source over a dataset.
``panel``
    Date x stock tables of the bars, the factor store and the masks.
``sample``
    Random datasets and the built-in sample.

This package file imports nothing, so importing one module loads only what it
needs.
"""

"""morlith: a small client for a local store of pre-computed factors.

A factor is a table of float values, trading dates x order_book_ids, kept in
one file per factor inside a store directory (format in
:mod:`morlith._store`).  Typical use::

    import morlith
    morlith.init("/data/factors")
    morlith.write_factor("pe_ratio", table)            # DataFrame dates x ids
    frame = morlith.get_factor(["000001.XSHE", "600000.XSHG"], "pe_ratio",
                               start_date="2019-01-02", end_date="2019-06-28")
    series = morlith.get_factor("000001.XSHE", "pe_ratio")
    morlith.get_factor(["000001.XSHE"], "not_stored")  # -> None

Loaded factors are kept in memory for the life of the process and reloaded
when their file changes, so repeated calls cost a ``stat`` and a slice.

Functions
---------
init(path, *, create=False)
    Set the store directory.
get_factor(order_book_ids, factor, start_date=None, end_date=None)
    Values of one factor for one id (Series) or several (DataFrame), or None.
write_factor(name, table, path=None)
    Store a factor table.
list_factors(path=None)
    Names of the stored factors.
describe_factor(name, path=None)
    First and last date and the sizes of a stored factor.
factor_arrays(factor, path=None)
    The whole table of a factor as held in memory (dates, ids, read-only values).
set_limits(*, max_cells=None, max_expansion=None)
    How much memory reading one factor file may take.
close(), current_store(), drop_cache(), check_factor_name(name)
    State helpers.

Every error is a :class:`MorlithError` whose message names the file.
"""

from ._store import (
    FACTOR_NAME_PATTERN,
    MAX_CELLS,
    MAX_EXPANSION,
    CorruptFactorFile,
    FactorTooLarge,
    InvalidFactorName,
    InvalidFactorTable,
    MorlithError,
    StoreNotInitialized,
    check_factor_name,
    close,
    current_store,
    describe_factor,
    drop_cache,
    factor_arrays,
    get_factor,
    init,
    list_factors,
    set_limits,
    write_factor,
)

__all__ = [
    "FACTOR_NAME_PATTERN",
    "MAX_CELLS",
    "MAX_EXPANSION",
    "CorruptFactorFile",
    "FactorTooLarge",
    "InvalidFactorName",
    "InvalidFactorTable",
    "MorlithError",
    "StoreNotInitialized",
    "check_factor_name",
    "close",
    "current_store",
    "describe_factor",
    "drop_cache",
    "factor_arrays",
    "get_factor",
    "init",
    "list_factors",
    "set_limits",
    "write_factor",
]

"""The files ``vantrel ingest`` accepts and the column names it recognises in them.

:data:`ROLES` is the one table of input files: what each holds, its columns
(required and optional) and the file names that announce it.  :data:`ALIASES`
maps each of our column names onto the names common vendor exports use; a
``--column ours=theirs`` option adds to it.  ``docs/data.md`` shows both.
"""

from __future__ import annotations

from dataclasses import dataclass

from ..data.fields import BAR_FIELDS

__all__ = ["ALIASES", "ROLES", "Role", "resolve_columns", "role_of_file"]


@dataclass(frozen=True)
class Role:
    """One kind of input file."""

    name: str
    what: str
    required: tuple
    optional: tuple = ()
    #: Every other column is a value column (a factor, or a stock of a wide factor).
    open_columns: bool = False


# The bar columns a file of bars holds, from the one table of bar fields.
_BAR_REQUIRED = tuple(f.column for f in BAR_FIELDS if f.column and f.required and f.name != "date")
_BAR_OPTIONAL = tuple(f.column for f in BAR_FIELDS if f.column and not f.required)

ROLES = {
    role.name: role for role in (
        Role("bars", "day bars of stocks (and of indexes, when the instruments say so)",
             ("date", "code") + _BAR_REQUIRED, _BAR_OPTIONAL + ("adj_factor",)),
        Role("index_bars", "day bars of indexes",
             ("date", "code", "open", "high", "low", "close"), ("volume", "turnover")),
        Role("instruments", "one row per stock or index",
             ("code",), ("type", "listed_date", "delisted_date", "name")),
        Role("ex_rights", "ex-rights events: the day and the step of the cumulative adjustment factor",
             ("code", "date", "ratio")),
        Role("calendar", "the trading days", ("date",)),
        Role("factors", "pre-computed factors, long: one value column per factor",
             ("date", "code"), open_columns=True),
        Role("factor", "one pre-computed factor, wide: a column per stock (file factor_NAME)",
             ("date",), open_columns=True),
        Role("industry", "industry labels, optionally dated",
             ("code", "industry"), ("start_date", "end_date")),
        Role("st", "ST periods", ("code", "start_date"), ("end_date",)),
        Role("index_members", "index membership: periods, or snapshots dated by 'date'",
             ("index", "code"), ("start_date", "end_date", "date")),
    )
}

#: File-name stems of each role, most specific first (``index_bars`` before ``bars``).
_STEMS = (
    ("index_bars", ("index_bars", "index_daily", "indexes", "index_prices")),
    ("index_members", ("index_members", "index_weights", "index_constituents", "constituents", "members")),
    ("instruments", ("instruments", "stock_basic", "securities", "stock_info", "symbols")),
    ("ex_rights", ("ex_rights", "dividends", "corporate_actions", "adjustments")),
    ("calendar", ("calendar", "trade_cal", "trading_dates", "trading_days")),
    ("factors", ("factors",)),
    ("industry", ("industry", "industries", "sectors")),
    ("st", ("st", "st_periods", "special_treatment")),
    ("bars", ("bars", "daily", "prices", "stock_bars", "day_bars")),
)
_SUFFIXES = (".csv.gz", ".csv", ".parquet", ".pq")

#: Our column name -> names vendors use for it, tried in this order (case-insensitive).
ALIASES = {
    "date": ("date", "trade_date", "trading_date", "tradedate", "trade_dt", "datetime", "day", "cal_date",
             "ex_date", "exdate", "effective_date"),
    "code": ("code", "order_book_id", "ts_code", "con_code", "stock_code", "sec_code", "ticker", "wind_code",
             "instrument", "secid", "symbol"),
    **{f.column: f.aliases for f in BAR_FIELDS if f.aliases},
    "adj_factor": ("adj_factor", "adjfactor", "adjust_factor", "adjustment_factor", "cum_adj_factor",
                   "adj_cum_factor", "ex_cum_factor", "back_adjust_factor"),
    "ratio": ("ratio", "ex_ratio", "adj_ratio", "factor_step", "adjust_ratio"),
    "type": ("type", "instrument_type", "asset_type", "sec_type", "security_type", "category"),
    "listed_date": ("listed_date", "list_date", "listing_date", "ipo_date"),
    "delisted_date": ("delisted_date", "de_listed_date", "delist_date", "delisting_date"),
    "name": ("name", "sec_name", "short_name", "display_name", "security_name"),
    "industry": ("industry", "industry_name", "sector", "industry_label", "industry_code"),
    "start_date": ("start_date", "start", "begin_date", "in_date", "entry_date", "from_date", "valid_from"),
    "end_date": ("end_date", "end", "out_date", "exit_date", "to_date", "valid_to"),
    "index": ("index", "index_code", "index_id", "index_symbol"),
}

#: Instrument type texts vendors use -> ours ("CS" stock, "INDX" index).
TYPE_NAMES = {
    "cs": "CS", "stock": "CS", "stocks": "CS", "equity": "CS", "e": "CS", "share": "CS", "common stock": "CS",
    "indx": "INDX", "index": "INDX", "indexes": "INDX", "indices": "INDX", "i": "INDX",
}


def role_of_file(name: str) -> tuple[str, str | None] | None:
    """The role a file name announces, and the factor name for ``factor_NAME`` files.

    A stem announces a role when it equals one of the role's stems or starts
    with one followed by ``_``, ``-`` or ``.`` (``bars_2019.csv``).  Returns
    None for a name that announces none, or a file of another type.
    """
    lower = name.lower()
    for suffix in _SUFFIXES:
        if lower.endswith(suffix):
            stem = name[:-len(suffix)]
            break
    else:
        return None
    lowered = stem.lower()
    if lowered.startswith("factor_") and len(stem) > len("factor_"):
        return "factor", stem[len("factor_"):]
    for role, stems in _STEMS:
        for candidate in stems:
            if lowered == candidate or (lowered.startswith(candidate) and lowered[len(candidate)] in "_-."):
                return role, None
    return None


def resolve_columns(names, role: Role, overrides: dict) -> dict:
    """Map the file's column names onto ours.

    Parameters
    ----------
    names : list of str
        The file's columns.
    role : Role
    overrides : dict
        ours -> theirs from ``--column`` options; they win over the table.

    Returns
    -------
    dict
        ours -> theirs for every column of ``role`` found; each of the
        file's columns is used at most once.  Required columns may be
        missing; the caller reports them.
    """
    by_lower = {}
    for name in names:
        by_lower.setdefault(name.strip().lower(), name)
    mapping, used = {}, set()
    for ours, theirs in overrides.items():
        if ours in role.required + role.optional and theirs in names:
            mapping[ours] = theirs
            used.add(theirs)
    for ours in role.required + role.optional:
        if ours in mapping:
            continue
        for alias in ALIASES.get(ours, (ours,)):
            found = by_lower.get(alias)
            if found is not None and found not in used:
                mapping[ours] = found
                used.add(found)
                break
    return mapping

"""The files ``vantrel ingest`` accepts and the column names it recognises in them.

:data:`ROLES` is the one table of input files: what each holds, its columns
(required and optional) and the file names that announce it.  :data:`ALIASES`
maps each of our column names onto the names common vendor exports use; a
``--column ours=theirs`` option adds to it.  ``docs/data.md`` shows both.
"""

from __future__ import annotations

from dataclasses import dataclass

from ..data.fields import BAR_FIELDS

__all__ = ["ALIASES", "PERIOD_ROLES", "ROLES", "STEMS", "STORED_NAMES", "Role", "file_stem",
           "resolve_columns", "role_of_file"]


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
        Role("adj_factor", "the cumulative adjustment factor of each stock and day",
             ("code", "date", "adj_factor")),
        Role("ex_rights", "ex-rights events: the day and the step of the cumulative adjustment factor",
             ("code", "date", "ratio")),
        Role("calendar", "the trading days (or every day, with an open flag)", ("date",), ("is_open",)),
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

#: Roles of dated periods, whose end dates may be inclusive or exclusive (``--period-end``).
PERIOD_ROLES = ("industry", "st", "index_members")

#: File-name stems of each role, singular and plural, as vendors name their tables.  The
#: longest stem a name starts with wins (``index_daily`` over ``daily``, ``daily_basic``
#: over ``daily``).
STEMS = {
    "index_bars": ("index_bars", "index_bar", "index_daily", "indexes", "indices", "index_prices",
                   "index_price", "index_quotes"),
    "index_members": ("index_members", "index_member", "index_weights", "index_weight",
                      "index_constituents", "index_constituent", "index_components", "index_cons",
                      "constituents", "constituent", "members"),
    "instruments": ("instruments", "instrument", "stock_basic", "stock_basics", "securities", "security",
                    "stock_info", "stock_list", "symbols"),
    "adj_factor": ("adj_factor", "adj_factors", "adjfactor", "adjust_factor", "adjust_factors",
                   "adjustment_factor", "adjustment_factors"),
    "ex_rights": ("ex_rights", "ex_right", "dividends", "dividend", "corporate_actions", "corporate_action",
                  "adjustments"),
    "calendar": ("calendar", "calendars", "trade_cal", "trade_calendar", "trading_calendar", "trading_dates",
                 "trading_days", "trade_dates", "trade_days"),
    "factors": ("factors", "daily_basic", "daily_basics", "fundamentals", "valuation", "valuations"),
    "industry": ("industry", "industries", "sectors", "sector", "sw_industry", "industry_member",
                 "industry_members", "industry_class", "industry_classification", "stock_industry"),
    "st": ("st", "st_periods", "st_period", "st_stocks", "special_treatment", "special_treatments"),
    "bars": ("bars", "daily", "daily_bars", "prices", "stock_bars", "day_bars", "stock_daily", "quotes"),
}
_BY_STEM = sorted(((stem, role) for role, stems in STEMS.items() for stem in stems), key=lambda item: -len(item[0]))
SUFFIXES = (".csv.gz", ".csv", ".parquet", ".pq")

#: Our column name -> names vendors use for it, tried in this order (case-insensitive).
ALIASES = {
    "date": ("date", "trade_date", "trading_date", "tradedate", "trade_dt", "datetime", "day", "cal_date",
             "ex_date", "exdate", "effective_date", "交易日期", "日期"),
    "code": ("code", "order_book_id", "ts_code", "con_code", "stock_code", "sec_code", "ticker", "wind_code",
             "instrument", "secid", "symbol", "股票代码", "证券代码", "代码"),
    **{f.column: f.aliases for f in BAR_FIELDS if f.aliases},
    "adj_factor": ("adj_factor", "adjfactor", "adjust_factor", "adjustment_factor", "cum_adj_factor",
                   "adj_cum_factor", "ex_cum_factor", "back_adjust_factor", "复权因子"),
    "ratio": ("ratio", "ex_ratio", "adj_ratio", "factor_step", "adjust_ratio"),
    "type": ("type", "instrument_type", "asset_type", "sec_type", "security_type", "category"),
    "listed_date": ("listed_date", "list_date", "listing_date", "ipo_date", "上市日期"),
    "delisted_date": ("delisted_date", "de_listed_date", "delist_date", "delisting_date", "退市日期"),
    "name": ("name", "sec_name", "short_name", "display_name", "security_name", "证券简称", "股票简称",
             "名称"),
    "industry": ("industry", "industry_name", "sector", "industry_label", "industry_code", "行业名称", "行业"),
    "start_date": ("start_date", "start", "begin_date", "in_date", "entry_date", "from_date", "valid_from",
                   "纳入日期", "开始日期", "起始日期"),
    "end_date": ("end_date", "end", "out_date", "exit_date", "to_date", "valid_to", "剔除日期", "结束日期",
                 "终止日期"),
    "index": ("index", "index_code", "index_id", "index_symbol", "指数代码"),
    "is_open": ("is_open", "isopen", "open_flag", "is_trading_day", "trading_day_flag", "is_trade_day"),
}

#: Names of stored columns accepted in options for the ingest column they are read from.
STORED_NAMES = {f.name: f.column for f in BAR_FIELDS if f.column and f.name != f.column}

#: Instrument type texts vendors use -> ours ("CS" stock, "INDX" index).
TYPE_NAMES = {
    "cs": "CS", "stock": "CS", "stocks": "CS", "equity": "CS", "e": "CS", "share": "CS", "common stock": "CS",
    "indx": "INDX", "index": "INDX", "indexes": "INDX", "indices": "INDX", "i": "INDX",
}


def role_of_file(name: str) -> tuple[str, str | None] | None:
    """The role a file name announces, and the factor name for ``factor_NAME`` files.

    A stem announces a role when it equals one of the role's stems or starts
    with one followed by ``_``, ``-`` or ``.`` (``bars_2019.csv``); the
    longest such stem wins.  Returns
    None for a name that announces none, or a file of another type.
    """
    stem = file_stem(name)
    if stem is None:
        return None
    lowered = stem.lower()
    if lowered.startswith("factor_") and len(stem) > len("factor_"):
        return "factor", stem[len("factor_"):]
    for candidate, role in _BY_STEM:
        if lowered == candidate or (lowered.startswith(candidate) and lowered[len(candidate)] in "_-."):
            return role, None
    return None


def file_stem(name: str) -> str | None:
    """The name without its data suffix (``daily`` of ``daily.csv.gz``); None for a file of another type."""
    lower = name.lower()
    for suffix in SUFFIXES:
        if lower.endswith(suffix):
            return name[:-len(suffix)]
    return None


def resolve_columns(names, role: Role, overrides: dict) -> dict:
    """Map the file's column names onto ours.

    Parameters
    ----------
    names : list of str
        The file's columns.
    role : Role
    overrides : dict
        ours -> theirs from ``--column`` options; they win over the table.  In
        a role of factor columns, one whose ``ours`` is not one of our
        columns names a factor (``market_cap`` from ``total_mv``).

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
        # In a file of factor columns, an override that is not one of our columns renames a factor.
        if (ours in role.required + role.optional or role.open_columns and ours not in ALIASES) \
                and theirs in names:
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

"""The day-bar fields: the one table every reader and writer of bars follows.

Each :class:`BarField` says how a field is stored in a bundle's bar tables,
how the ex-rights adjustment applies to it, what a suspended day holds and
which column names vendor exports use for it.  The bundle writer, the ingest,
the synthetic market, the engine and the panels all read :data:`BAR_FIELDS`;
the market feed's record of a bar holds exactly these fields, in this order
(a test holds the two equal).

This module imports nothing heavy: the engine reads it on import.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

__all__ = [
    "BAR_COLUMNS",
    "BAR_FIELDS",
    "FIELDS",
    "PRICE_COLUMNS",
    "PRICE_SCALE",
    "BarField",
]

#: Prices are stored as ``round(price * PRICE_SCALE)`` in int64.
PRICE_SCALE = 10000


@dataclass(frozen=True)
class BarField:
    """One field of a day bar.

    Attributes
    ----------
    name : str
        The name in the bundle, the feed (``feed.get_factor``) and the panels.
    dtype : str
        The stored numpy type: "int64" or "float64".
    scale : int
        A value is stored as ``round(value * scale)``; 1 stores it as it is.
    adjust : str
        How the ex-rights adjustment applies: "price" (times the adjustment
        multiplier), "volume" (divided by it) or "none".
    suspended : str
        What a suspended day (volume 0) holds: "carry" (nothing of its own:
        read as NaN, or the last bar carried over; a missing stored value is
        written as 0) or "zero" (nothing traded: 0).
    column : str or None
        The ingest's name of the column (None: not read from vendor files).
    aliases : tuple of str
        The column names vendor exports use for it, tried in this order
        (case-insensitive), the ingest's own name first.
    stored : bool
        False for a field the feed derives when it loads a bundle.
    required : bool
        Whether a file of stock bars must have the column.
    check : str
        What the ingest accepts on a traded day: "price" (a positive price the
        bundle stores), "count" (a whole number from 0 up to the largest a
        float64 holds exactly; an index's aggregate may be fractional),
        "amount" (a number of 0 or more) or "none".
    synthetic : callable or None
        How the synthetic market makes the field: ``synthetic(rng, bars)``
        returns its values from the market's other fields (``bars``: field
        name -> array, days x stocks for the stocks, days for an index).
        None for the fields the market makes itself (the prices, the volume
        and the traded value come from its random walk) and for the fields
        the feed derives.  A field whose ``suspended`` is "zero" is set to 0
        on suspended days afterwards.
    """

    name: str
    dtype: str
    scale: int = 1
    adjust: str = "none"
    suspended: str = "carry"
    column: str | None = None
    aliases: tuple = ()
    stored: bool = True
    required: bool = False
    check: str = "none"
    synthetic: Callable | None = None


BAR_FIELDS = (
    # The date key (yyyymmdd); its vendor names are those of every file's date column.
    BarField("date", "int64", column="date", required=True),
    BarField("open", "int64", PRICE_SCALE, "price", column="open", required=True, check="price",
             aliases=("open", "open_price", "openprice", "opening_price", "开盘价", "开盘")),
    BarField("close", "int64", PRICE_SCALE, "price", column="close", required=True, check="price",
             aliases=("close", "close_price", "closeprice", "closing_price", "收盘价", "收盘")),
    BarField("high", "int64", PRICE_SCALE, "price", column="high", required=True, check="price",
             aliases=("high", "high_price", "highprice", "highest_price", "最高价", "最高")),
    BarField("low", "int64", PRICE_SCALE, "price", column="low", required=True, check="price",
             aliases=("low", "low_price", "lowprice", "lowest_price", "最低价", "最低")),
    BarField("volume", "int64", 1, "volume", "zero", column="volume", required=True, check="count",
             aliases=("volume", "vol", "trade_volume", "shares_traded", "volume_shares", "成交量")),
    BarField("total_turnover", "float64", 1, "none", "zero", column="turnover", check="amount",
             aliases=("turnover", "total_turnover", "amount", "turnover_value", "traded_value", "value", "money",
                      "成交额", "成交金额")),
    # The cumulative ex-rights factor in force on the bar's day, from the ex-factor table.
    BarField("ex_factor", "float64", stored=False),
)
"""Every field of a bar, in the order of the feed's bar record."""

FIELDS = {f.name: f for f in BAR_FIELDS}
"""The fields by name."""

#: Columns of a bundle's day-bar table, in stored order.
BAR_COLUMNS = tuple(f.name for f in BAR_FIELDS if f.stored)
#: The columns stored scaled (the prices).
PRICE_COLUMNS = tuple(f.name for f in BAR_FIELDS if f.stored and f.scale != 1)

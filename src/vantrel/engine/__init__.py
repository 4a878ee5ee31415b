"""The factor engine: evaluate a user's factor for every stock and trading day.

The compute contract
--------------------
A factor is Python code (a ``.py`` file, a compiled ``.pyc`` or ``.so``
module, or source text) that binds ``compute`` at its top level::

    from vantrel.engine import factor

    @factor(depends=("pe_ratio",), window=20)
    def compute(feed, order_book_id, date):
        closes = feed.get_factor(order_book_id, "close", date, 21)
        if len(closes) < 21:
            return None                      # not enough history: no value
        pe = feed.get_factor(order_book_id, "pe_ratio", date, 1)
        return -(closes[-1] / closes[0] - 1) + 1.0 / pe[-1]

``compute(feed, order_book_id, date) -> float`` is called once per stock and
trading date.  ``feed`` is the market-data feed of the bundle
(``vantrel.execute.market_feed.FactorMarketFeed``): ``feed.get_factor(
order_book_id, name, date, length)`` gives the last ``length`` values up to
``date`` of a day-bar field ("open", "close", "high", "low", "volume",
"total_turnover", "date"; prices forward-adjusted) or of a pre-computed
factor of the factor store, and the feed answers calendar questions
(``get_trading_dates``, ``get_prev_trading_date``, ``is_suspended``,
``listed_date``).  ``date`` is a ``pandas.Timestamp``.

``compute`` returns a number; ``None`` or NaN mean "no value".  It declares
what it needs with :func:`factor`, which sets two attributes:

``compute.depends``
    the names of the pre-computed factors it reads through
    ``feed.get_factor``; before the stocks of a chunk are computed, each is
    prefetched from the store once for all of them and the whole date range
    (``feed.prepare_for``), and dropped afterwards (``feed.clear_cache``).
``compute.window``
    its longest look-back in bars: how many values of a pre-computed factor
    it may ask for (the feed fetches 150 trading days more).

A plain function without the decorator declares no dependencies and a
window of 1.

The engine skips a stock on the dates before its listing and on dates on
which it has no bar (suspended, not yet traded, delisted): those cells are
NaN and ``compute`` is not called.  When ``compute`` itself asks for data
that does not exist, the ``VantrelDataUnavailable`` it raises also makes the
cell NaN.  Any other exception of ``compute``, and a return value that is not
a number, stops the evaluation with a ``VantrelUserException`` that names the
stock and the date.

A factor may instead bind ``compute_panel(panel)``, declared with
:func:`panel_factor`: one call per chunk of dates over whole date x stock
tables (the panel contract, :mod:`vantrel.engine.panels`).

Parallel evaluation
-------------------
The stocks are cut into chunks and spread over a
``concurrent.futures.Executor`` (by default a process pool) or anything with
the same ``submit(fn, *args)`` whose results have ``.result()``, such as a
``distributed.Client``.  Each worker process builds the feed of a bundle
once and keeps it for later chunks.
"""

from .cells import evaluate_chunk, get_feed
from .declare import FACTOR_FILE_LOADERS, factor, factor_requirements, load_factor
from .panels import evaluate_panel_chunk, is_panel_factor, panel_factor
from .run import default_universe, evaluate

__all__ = [
    "factor",
    "panel_factor",
    "is_panel_factor",
    "evaluate_panel_chunk",
    "factor_requirements",
    "load_factor",
    "get_feed",
    "default_universe",
    "evaluate",
    "evaluate_chunk",
    "FACTOR_FILE_LOADERS",
]

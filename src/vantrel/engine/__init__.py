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
window of 1.  Reading a pre-computed factor that ``depends`` does not name
stops the evaluation with a message that says what to declare; reading one
further back than ``window`` allows works (each such read goes to the store
on its own) and ends in one :class:`EvaluationWarning` with the window it
needed.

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
The stocks are cut into chunks.  Small runs are evaluated in the calling
process; larger ones on worker processes forked from it once its feed is
built (they share the feed's tables and stay warm for later evaluations),
or on any ``concurrent.futures.Executor`` or object with the same
``submit(fn, *args)`` whose results have ``.result()``, such as a
``distributed.Client`` (each of its processes builds the feed of a bundle
once and keeps it).  A script that uses a pool needs the usual
``if __name__ == "__main__":`` guard.
"""

from .cells import BAR_FIELDS, bar_mask, evaluate_chunk, get_feed
from .declare import (FACTOR_FILE_LOADERS, SIGNATURE, factor, factor_requirements, is_panel_factor, load_factor,
                      panel_factor, resolve_factor)
from .panels import evaluate_panel_chunk
from .run import EvaluationWarning, default_universe, default_workers, evaluate, trading_calendar

__all__ = [
    "BAR_FIELDS",
    "SIGNATURE",
    "EvaluationWarning",
    "bar_mask",
    "default_workers",
    "trading_calendar",
    "factor",
    "panel_factor",
    "is_panel_factor",
    "evaluate_panel_chunk",
    "factor_requirements",
    "load_factor",
    "resolve_factor",
    "get_feed",
    "default_universe",
    "evaluate",
    "evaluate_chunk",
    "FACTOR_FILE_LOADERS",
]

"""20-day reversal: stocks that fell over the last 20 trading days tend to rebound.

The value is minus the return over the last 20 bars, from forward-adjusted
closes, so the biggest losers get the largest values.
"""

from vantrel.engine import factor

LOOKBACK = 20


@factor(window=LOOKBACK + 1)
def compute(feed, order_book_id, date):
    closes = feed.get_factor(order_book_id, "close", date, LOOKBACK + 1)
    if len(closes) < LOOKBACK + 1 or closes[0] <= 0:
        return None
    return -(closes[-1] / closes[0] - 1.0)

"""10-day volume-price correlation: how closely volume moved with the price.

The Pearson correlation of the last 10 forward-adjusted closes and volumes;
strongly positive values mark rallies carried by volume.  No value when
either series is constant over the window.
"""

import math

from vantrel.engine import factor

LOOKBACK = 10


@factor(window=LOOKBACK)
def compute(feed, order_book_id, date):
    close = feed.get_factor(order_book_id, "close", date, LOOKBACK)
    volume = feed.get_factor(order_book_id, "volume", date, LOOKBACK)
    if len(close) < LOOKBACK:
        return None
    c = close - close.mean()
    v = volume - volume.mean()
    spread = math.sqrt((c * c).sum() * (v * v).sum())
    if spread == 0:
        return None
    return float((c * v).sum() / spread)

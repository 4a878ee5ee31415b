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
    # A constant series has no correlation (tested exactly: its deviations
    # from the mean need not round to zero).
    if len(close) < LOOKBACK or close.min() == close.max() or volume.min() == volume.max():
        return None
    c = close - close.mean()
    v = volume - volume.mean()
    return float((c * v).sum() / math.sqrt((c * c).sum() * (v * v).sum()))

"""Value: earnings yield, the reciprocal of the price-earnings ratio.

Reads the pre-computed factor "pe_ratio" of the factor store.  The yield is
used rather than the ratio itself because it is continuous through zero
earnings: a loss-making stock gets a small negative yield instead of a huge
negative ratio.
"""

import math

from vantrel.engine import factor


@factor(depends=("pe_ratio",), window=1)
def compute(feed, order_book_id, date):
    pe = feed.get_factor(order_book_id, "pe_ratio", date, 1)
    if len(pe) == 0:
        return None
    ratio = float(pe[-1])
    if ratio == 0 or math.isnan(ratio):
        return None
    return 1.0 / ratio

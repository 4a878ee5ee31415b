"""10-day volume-price correlation over whole tables: the panel twin of
``volume_price_corr_10d``.

The last 10 bars of every stock and date are the fields at bar lags 0 to 9
(suspended days have no bar and are skipped, as in the per-cell windows);
the correlation is taken over the lags at once.  Both series are scaled by
the same adjustment multiplier within a window whatever the basis, so the
correlation equals the per-cell one.
"""

import numpy as np

from vantrel.engine import panel_factor

LOOKBACK = 10


@panel_factor(window=1)  # bar lags read the feed directly: no warm-up needed
def compute_panel(panel):
    # Oldest bar first, like the per-cell windows.
    lags = range(LOOKBACK - 1, -1, -1)
    close = np.stack([panel.field("close", lag=k).to_numpy() for k in lags])
    volume = np.stack([panel.field("volume", lag=k).to_numpy() for k in lags])
    c = close - close.mean(axis=0)
    v = volume - volume.mean(axis=0)
    spread = np.sqrt((c * c).sum(axis=0) * (v * v).sum(axis=0))
    with np.errstate(invalid="ignore", divide="ignore"):
        value = np.where(spread > 0, (c * v).sum(axis=0) / spread, np.nan)
    return value

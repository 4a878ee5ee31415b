"""10-day volume-price correlation over whole tables: the panel twin of
``volume_price_corr_10d``.

The last 10 bars of every stock and date come as one array (suspended days
have no bar and are skipped, as in the per-cell windows); the correlation is
taken over the bars of all windows at once.  Both series are scaled by
the same adjustment multiplier within a window whatever the basis, so the
correlation equals the per-cell one.
"""

import numpy as np

from vantrel.engine import panel_factor

LOOKBACK = 10


@panel_factor(window=1)  # bar lags read the feed directly: no warm-up needed
def compute_panel(panel):
    close = panel.window("close", LOOKBACK)  # (bars, dates, stocks), oldest bar first
    volume = panel.window("volume", LOOKBACK)
    # A constant series has no correlation (tested exactly, as in the per-cell factor).
    varies = (close.min(axis=0) != close.max(axis=0)) & (volume.min(axis=0) != volume.max(axis=0))
    c = close - close.mean(axis=0)
    v = volume - volume.mean(axis=0)
    # sums of products over the bars of each window, without a temporary per product
    spread = np.sqrt(np.einsum("k...,k...->...", c, c) * np.einsum("k...,k...->...", v, v))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(varies, np.einsum("k...,k...->...", c, v) / spread, np.nan)

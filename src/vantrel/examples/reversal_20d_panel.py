"""20-day reversal over whole tables: the panel twin of ``reversal_20d``.

Minus the return over the last 20 bars, from forward-adjusted closes: the
close of each date against the close 20 bars earlier (bars, not trading
days: a suspended stock's window reaches further back, as the per-cell
factor's does).  The ratio is the same on every adjustment basis, so the
values equal those of ``reversal_20d``.
"""

from vantrel.engine import panel_factor

LOOKBACK = 20


@panel_factor(window=1)  # the bar lag reads the feed directly: no warm-up needed
def compute_panel(panel):
    close = panel.close
    before = panel.field("close", lag=LOOKBACK)
    return (-(close / before - 1.0)).where(before > 0)

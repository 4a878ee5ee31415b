"""Value over whole tables: the panel twin of ``value_ep``.

The earnings yield 1 / pe_ratio of the factor store, on every date and
stock at once; no value where the ratio is missing or zero.
"""

from vantrel.engine import panel_factor


@panel_factor(depends=("pe_ratio",), window=1)
def compute_panel(panel):
    pe = panel.factor("pe_ratio")
    return (1.0 / pe).where(pe != 0)

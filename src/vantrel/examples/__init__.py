"""Built-in example factors, ready to evaluate.

Each example is a factor file of this directory that follows the compute
contract of :mod:`vantrel.engine` or the panel contract of
:mod:`vantrel.engine.panels`; ``vantrel report`` runs
:data:`DEFAULT_EXAMPLE` when it is given no factor, and accepts the name of
any example for ``--factor``.
"""

import os

__all__ = ["EXAMPLES", "DEFAULT_EXAMPLE", "example_path"]

EXAMPLES = {
    "reversal_20d": "20-day reversal: minus the stock's return over the last 20 trading days",
    "value_ep": "value: earnings yield 1 / pe_ratio, from the factor store",
    "volume_price_corr_10d": "10-day volume-price correlation of closes and volumes",
    "reversal_20d_panel": "reversal_20d over whole tables (panel factor)",
    "value_ep_panel": "value_ep over whole tables (panel factor)",
    "volume_price_corr_10d_panel": "volume_price_corr_10d over whole tables (panel factor)",
}
"""Name -> one-line description of every built-in example.  A name ending in
``_panel`` is the panel twin (``compute_panel``) of the per-cell example
without it, and gives the same values."""

DEFAULT_EXAMPLE = "reversal_20d"
"""The example that ``vantrel report`` evaluates by default: it needs only day bars."""


def example_path(name):
    """Path of the factor file of a built-in example.

    Parameters
    ----------
    name : str
        One of :data:`EXAMPLES`.

    Returns
    -------
    str

    Raises
    ------
    KeyError
        When there is no example of that name.
    """
    if name not in EXAMPLES:
        raise KeyError(name)
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".py")

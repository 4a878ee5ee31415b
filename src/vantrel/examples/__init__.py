"""Built-in example factors, ready to evaluate.

Each example is a factor file of this directory that follows the compute
contract of :mod:`vantrel.engine`; ``vantrel report`` runs
:data:`DEFAULT_EXAMPLE` when it is given no factor, and accepts the name of
any example for ``--factor``.
"""

import os

__all__ = ["EXAMPLES", "DEFAULT_EXAMPLE", "example_path"]

EXAMPLES = {
    "reversal_20d": "20-day reversal: minus the stock's return over the last 20 trading days",
    "value_ep": "value: earnings yield 1 / pe_ratio, from the factor store",
}
"""Name -> one-line description of every built-in example."""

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

"""Winsorizing one cross-section of factor values.

The factor analysis calls :func:`winsorize` once per sampled date with that
date's raw values, before they are standardised and neutralized.  Clipping
the tails keeps a handful of extreme stocks from dominating the mean, the
standard deviation and the regressions that follow.
"""

import numpy as np
import pandas as pd

from ._values import float_values
from .methods import WINSORIZATION_METHODS

__all__ = [
    "winsorize",
    "WINSORIZE_METHODS",
    "MAD_SCALE",
    "MAD_MULTIPLE",
    "STD_MULTIPLE",
    "PERCENTILE_BOUNDS",
]

WINSORIZE_METHODS = tuple(WINSORIZATION_METHODS)
"""Method names accepted by :func:`winsorize` (the names of
:data:`vantrel.analysis.methods.WINSORIZATION_METHODS`), in the order they
are listed in error messages."""

MAD_SCALE = 1.4826
"""Factor that turns a median absolute deviation into an estimate of the
standard deviation (1 / Phi^-1(3/4) for normally distributed values)."""

MAD_MULTIPLE = 3.0
"""Half-width of the "mad" band in robust standard deviations: values are
clipped to median +/- 3 * 1.4826 * MAD, the robust counterpart of the
"std" band below."""

STD_MULTIPLE = 3.0
"""Half-width of the "std" band in sample standard deviations."""

PERCENTILE_BOUNDS = (1.0, 99.0)
"""Lower and upper percentile of the "percentile" method."""


def winsorize(series, method):
    """Clip the tails of one date's factor values.

    Parameters
    ----------
    series : pandas.Series
        Raw factor values of one date, indexed by stock code.  May hold NaN;
        any numeric dtype is accepted.
    method : str
        How the clipping bounds are found:

        ``"mad"``
            median +/- ``MAD_MULTIPLE`` * ``MAD_SCALE`` * MAD, that is
            median +/- 3 * 1.4826 * MAD, where MAD is the median absolute
            deviation from the median.  1.4826 * MAD estimates the standard
            deviation without being moved by the outliers themselves, so
            this band is about mean +/- 3 standard deviations of the bulk of
            the values.  This is the method the factor analysis uses by
            default.
        ``"std"``
            mean +/- ``STD_MULTIPLE`` (3) sample standard deviations
            (``ddof=1``).
        ``"percentile"``
            the 1st and 99th percentiles (linear interpolation between
            values, as :func:`numpy.percentile` and pandas do by default).
        ``"none"``
            no clipping.

    Returns
    -------
    pandas.Series
        A new float Series with the index, order and name of ``series``;
        values outside the bounds are set to the nearest bound, the others
        are unchanged.  NaN stays NaN.  The bounds are computed from the
        finite values only; +inf and -inf are clipped to the upper and lower
        bound.  When the bounds cannot be estimated (no finite value, a
        single value for ``"std"``) or the band has zero width (more than
        half of the values equal for ``"mad"``, all values equal for
        ``"std"``), the values are returned unchanged: a band of zero width
        would flatten every value to the same number and erase the factor.
        ``series`` itself is never modified.

    Raises
    ------
    ValueError
        ``method`` is not one of ``WINSORIZE_METHODS``, or the values are
        not numeric.
    TypeError
        ``series`` is not a pandas Series.

    Examples
    --------
    >>> import pandas as pd
    >>> raw = pd.Series([1.0, 2.0, 3.0, 4.0, 100.0], index=list("abcde"))
    >>> winsorize(raw, "mad").round(4).tolist()
    [1.0, 2.0, 3.0, 4.0, 7.4478]
    """
    if method not in WINSORIZE_METHODS:
        raise ValueError(
            "unknown winsorization method {!r}; accepted methods are {}".format(
                method, ", ".join(repr(name) for name in WINSORIZE_METHODS)
            )
        )
    values = float_values(series, "winsorize")
    if method == "none":
        return pd.Series(values, index=series.index, name=series.name)

    finite = values[np.isfinite(values)]
    bounds = _BOUND_FINDERS[method](finite) if finite.size else None
    if bounds is not None:
        lower, upper = bounds
        # np.clip keeps NaN as NaN and pulls +/-inf onto the bounds.
        np.clip(values, lower, upper, out=values)
    return pd.Series(values, index=series.index, name=series.name)


def _usable_band(lower, upper):
    """Return the band, or None when it has zero width or is not finite."""
    if not (np.isfinite(lower) and np.isfinite(upper)) or not lower < upper:
        return None
    return lower, upper


def _median(values):
    """np.median of a non-empty float array without NaN, by one partial sort (it is reordered)."""
    middle = values.size // 2
    if values.size % 2:
        return np.partition(values, middle)[middle]
    lower, upper = np.partition(values, (middle - 1, middle))[middle - 1:middle + 1]
    return (lower + upper) / 2.0


def _mad_bounds(finite):
    """median +/- MAD_MULTIPLE * MAD_SCALE * MAD of the finite values."""
    median = _median(finite)
    mad = _median(np.abs(finite - median))
    half_width = MAD_MULTIPLE * MAD_SCALE * mad
    return _usable_band(median - half_width, median + half_width)


def _std_bounds(finite):
    """mean +/- STD_MULTIPLE sample standard deviations of the finite values."""
    if finite.size < 2:
        return None
    mean = finite.mean()
    half_width = STD_MULTIPLE * finite.std(ddof=1)
    return _usable_band(mean - half_width, mean + half_width)


def _percentile_bounds(finite):
    """The PERCENTILE_BOUNDS percentiles of the finite values."""
    lower, upper = np.percentile(finite, PERCENTILE_BOUNDS)
    return _usable_band(lower, upper)


_BOUND_FINDERS = {
    "mad": _mad_bounds,
    "std": _std_bounds,
    "percentile": _percentile_bounds,
}

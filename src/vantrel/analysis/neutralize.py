"""Neutralizing one cross-section of factor values.

A factor that is partly an industry bet or a size bet measures those bets as
much as its own idea.  :func:`neutralize` removes them: it regresses one
date's factor values on industry membership and/or style exposures by
ordinary least squares and keeps the residuals, the part of the factor that
the regressors cannot explain.  The factor analysis calls it once per sampled
date, after winsorizing and standardising.
"""

import numpy as np
import pandas as pd

from ._values import float_values
from .methods import NEUTRALIZATION_METHODS, neutralization_method

__all__ = ["neutralize", "missing_exposures", "NEUTRALIZE_METHODS"]

NEUTRALIZE_METHODS = tuple(NEUTRALIZATION_METHODS)
"""Method names accepted by :func:`neutralize` (the names of
:data:`vantrel.analysis.methods.NEUTRALIZATION_METHODS`), in the order they
are listed in error messages."""


def neutralize(series, method, industry_tag, style_exposures):
    """Remove industry and/or style effects from one date's factor values.

    Parameters
    ----------
    series : pandas.Series
        Factor values of one date, indexed by stock code.  May hold NaN.
    method : str
        ``"none"``
            the values are returned unchanged (as a copy).
        ``"industry"``
            residuals of an OLS regression on one dummy column per industry,
            which is the same as subtracting from each stock the mean value
            of its industry.  Afterwards every industry has mean 0.
        ``"style"``
            residuals of an OLS regression on the style exposures plus an
            intercept.  Afterwards the values have mean 0 and are
            uncorrelated with every exposure.
        ``"industry_style"``
            residuals of one OLS regression on the regressors of both: the
            industry dummies, the intercept and the style exposures.
    industry_tag : pandas.Series or None
        Stock code -> industry label.  Codes that are not in ``series`` are
        ignored.  A stock of ``series`` without a label (absent from
        ``industry_tag`` or labelled NaN) has all its industry dummies at 0,
        so the industry part leaves it as it is: with ``"industry"`` its
        value comes back unchanged, and with ``"industry_style"`` only the
        intercept and the style exposures act on it.  Not used by
        ``"none"`` and ``"style"``; required by the two industry methods.
    style_exposures : pandas.DataFrame or None
        Stock code (rows) x style factor (columns) exposures, matched to
        ``series`` by row label; a Series is taken as a single style factor.
        Rows of codes not in ``series`` are ignored.  An exposure that is
        missing (no row for the stock, NaN or infinite) is filled with the
        median of that exposure over the date's stocks that have both a
        value and the exposure, so every stock with a value is neutralized:
        it is treated as a typical stock of the date on that style.  A style
        factor that none of them has is left out of the regression.
        :func:`missing_exposures` counts the exposures that are filled.
        Required by ``"style"`` and ``"industry_style"``, ignored by the
        other methods.

    Returns
    -------
    pandas.Series
        A new float Series with the index, order and name of ``series``.
        Every stock with a finite value gets a finite residual; stocks whose
        value is NaN (or infinite) stay NaN and take no part in the
        regression.  When fewer stocks take part than there are regressors,
        the fit is exact and their residuals are 0.  ``series`` and the
        other arguments are never modified.

    Raises
    ------
    ValueError
        Unknown ``method``; ``industry_tag`` missing for an industry method
        or ``style_exposures`` missing for a style method; labels repeated
        in ``industry_tag`` or ``style_exposures``; non-numeric values or
        exposures.
    TypeError
        ``series``, ``industry_tag`` or ``style_exposures`` of the wrong
        type.

    Examples
    --------
    >>> import pandas as pd
    >>> values = pd.Series([1.0, 3.0, 10.0, 7.0], index=["a", "b", "c", "d"])
    >>> tags = pd.Series(["bank", "bank", "energy"], index=["a", "b", "c"])
    >>> neutralize(values, "industry", tags, None).tolist()
    [-1.0, 1.0, 0.0, 7.0]
    """
    entry = neutralization_method(method)
    if entry is None:
        raise ValueError(
            "unknown neutralization method {!r}; accepted methods are {}".format(
                method, ", ".join(repr(name) for name in NEUTRALIZE_METHODS)
            )
        )
    values = float_values(series, "neutralize")
    if not (entry.uses_industries or entry.uses_styles):
        return pd.Series(values, index=series.index, name=series.name)

    usable = np.isfinite(values)
    industry_codes = None
    if entry.uses_industries:
        industry_codes = _industry_codes(industry_tag, series.index, entry.name)
    exposures = None
    if entry.uses_styles:
        exposures = _aligned_exposures(style_exposures, series.index, entry.name)
        _fill_with_medians(exposures, usable)

    if not entry.uses_styles:
        values[usable] = _demean_by_group(values[usable], industry_codes[usable])
    else:
        values[usable] = _style_residuals(
            values[usable],
            exposures[usable],
            industry_codes[usable] if industry_codes is not None else None,
        )
    return pd.Series(values, index=series.index, name=series.name)


def _industry_codes(industry_tag, stock_codes, method):
    """Integer industry code per stock of ``stock_codes``; -1 for no label."""
    if industry_tag is None:
        raise ValueError(
            "neutralization method {!r} needs an industry_tag Series".format(method)
        )
    if not isinstance(industry_tag, pd.Series):
        raise TypeError(
            "industry_tag must be a pandas Series of industry labels, got {}".format(
                type(industry_tag).__name__
            )
        )
    if not industry_tag.index.is_unique:
        raise ValueError(
            "industry_tag repeats stock codes: {}".format(
                _first_repeats(industry_tag.index)
            )
        )
    # factorize marks missing labels (NaN, None) with -1.
    if industry_tag.index.equals(stock_codes):
        # Labelled as the cross-section (every stock answered, in order): no alignment.
        codes, _ = industry_tag.array.factorize(use_na_sentinel=True)
        return np.asarray(codes, dtype=np.intp)
    if not stock_codes.is_unique:
        codes, _ = industry_tag.reindex(stock_codes).array.factorize(use_na_sentinel=True)
        return np.asarray(codes, dtype=np.intp)
    # The labels' codes placed at their stocks' positions; stocks without a label keep -1.
    label_codes, _ = industry_tag.array.factorize(use_na_sentinel=True)
    places = stock_codes.get_indexer(industry_tag.index)
    present = places >= 0
    codes = np.full(len(stock_codes), -1, dtype=np.intp)
    codes[places[present]] = np.asarray(label_codes, dtype=np.intp)[present]
    return codes


def _aligned_exposures(style_exposures, stock_codes, method):
    """Float matrix of exposures, one row per stock of ``stock_codes``."""
    if style_exposures is None:
        raise ValueError(
            "neutralization method {!r} needs style exposures "
            "(a DataFrame of stock code x style factor), got None".format(method)
        )
    if isinstance(style_exposures, pd.Series):
        style_exposures = style_exposures.to_frame()
    if not isinstance(style_exposures, pd.DataFrame):
        raise TypeError(
            "style_exposures must be a pandas DataFrame of stock code x style "
            "factor, got {}".format(type(style_exposures).__name__)
        )
    if not style_exposures.index.is_unique:
        raise ValueError(
            "style_exposures repeats stock codes: {}".format(
                _first_repeats(style_exposures.index)
            )
        )
    aligned = style_exposures.reindex(stock_codes)
    try:
        return aligned.to_numpy(dtype=np.float64, na_value=np.nan, copy=True)
    except (TypeError, ValueError) as error:
        raise ValueError(
            "style exposures must be numeric, got dtypes {}".format(
                dict(style_exposures.dtypes.items())
            )
        ) from error


def missing_exposures(style_exposures, stock_codes=None):
    """Count the style exposures that :func:`neutralize` fills, per style factor.

    Call it on the data source's answer to ``get_style_factor(stocks, date,
    ...)`` with the same ``stocks``: the factor analysis neutralizes exactly
    those stocks, each with a value, so the counts are the exposures that
    were filled with the date's median on that date.

    Parameters
    ----------
    style_exposures : pandas.DataFrame or pandas.Series
        Stock code (rows) x style factor (columns), as ``neutralize`` takes
        it; a Series is a single style factor.
    stock_codes : sequence of str, optional
        The stocks of the date; default: the rows of ``style_exposures``.
        A code without a row counts as missing on every style factor.

    Returns
    -------
    pandas.Series
        Style factor -> number of the stocks whose exposure is missing (no
        row, NaN or infinite), as Python-compatible integers.

    Raises
    ------
    TypeError, ValueError
        As :func:`neutralize` for exposures it would refuse.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> exposures = pd.DataFrame({"size": [1.0, np.nan], "value": [0.2, 0.1]}, index=["a", "b"])
    >>> missing_exposures(exposures, ["a", "b", "c"]).to_dict()
    {'size': 2, 'value': 1}
    """
    if isinstance(style_exposures, pd.Series):
        style_exposures = style_exposures.to_frame()
    codes = style_exposures.index if stock_codes is None else pd.Index(list(stock_codes))
    exposures = _aligned_exposures(style_exposures, codes, "style")
    missing = (~np.isfinite(exposures)).sum(axis=0)
    return pd.Series(missing, index=style_exposures.columns, dtype=np.int64)


def _fill_with_medians(exposures, usable):
    """Fill the missing exposures of the usable stocks with each column's median over them, in place.

    A column without any finite exposure among the usable stocks is set to 0
    for all of them: a constant regressor, which the intercept already spans.
    """
    if not usable.any():
        return
    for column in range(exposures.shape[1]):
        cells = exposures[:, column]
        present = np.isfinite(cells)
        holes = usable & ~present
        if not holes.any():
            continue
        known = cells[usable & present]
        cells[holes] = np.median(known) if known.size else 0.0
        if not known.size:
            cells[usable] = 0.0


def _first_repeats(index, limit=5):
    """A short list of the labels that occur more than once in ``index``."""
    repeated = index[index.duplicated()].unique()
    return list(repeated[:limit])


def _demean_by_group(values, group_codes):
    """Subtract each group's mean; values with group code -1 stay as they are.

    This is the residual of a regression on one dummy column per group (no
    intercept), computed without building the dummies.
    """
    if values.size == 0:
        return values
    # Bucket 0 holds the unlabelled values; its mean is taken as 0.
    buckets = group_codes + 1
    sums = np.bincount(buckets, weights=values)
    counts = np.bincount(buckets)
    means = sums / np.maximum(counts, 1)
    means[0] = 0.0
    return values - means[buckets]


def _style_residuals(values, exposures, industry_codes):
    """Residuals of the OLS fit on an intercept, the exposures and the dummies.

    The fit is done in two steps that give exactly the residuals of the one
    big regression (Frisch-Waugh-Lovell): first the values and every exposure
    column are demeaned within the groups that the intercept and the industry
    dummies span, then the demeaned values are regressed on the demeaned
    exposures.  Those groups are the industries plus one group of all
    unlabelled stocks (the intercept minus the dummies); without industries
    they are a single group, which is the intercept alone.  This avoids a
    least-squares problem with one column per industry.
    """
    if values.size == 0:
        return values
    if industry_codes is None:
        groups = np.zeros(values.size, dtype=np.intp)
    else:
        # Unlabelled stocks (code -1) form one more group of their own.
        groups = np.where(industry_codes >= 0, industry_codes, industry_codes.max() + 1)
    demeaned_values = _demean_by_group(values, groups)
    demeaned_exposures = np.empty_like(exposures)
    for column in range(exposures.shape[1]):
        demeaned_exposures[:, column] = _demean_by_group(exposures[:, column], groups)
    return _least_squares_residuals(demeaned_exposures, demeaned_values)


def _least_squares_residuals(design, values):
    """Residuals of the OLS fit of ``values`` on the columns of ``design``."""
    if design.shape[1] == 0:
        return values
    coefficients, _, _, _ = np.linalg.lstsq(design, values, rcond=None)
    return values - design @ coefficients

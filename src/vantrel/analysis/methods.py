"""The winsorization and the neutralization methods: one table of each.

Everything that reads a method name takes it from here: the command line
(its ``--winsorization`` choices and :func:`vantrel.cli.parse_neutralization`),
:func:`~vantrel.analysis.winsorize.winsorize`,
:func:`~vantrel.analysis.neutralize.neutralize`, and the native factor
analysis, which asks its data source for style exposures only for a method
that regresses on them.  A new method is one new row here plus its code in
``winsorize`` or ``neutralize``.
"""

from typing import NamedTuple

__all__ = [
    "NeutralizationMethod",
    "NEUTRALIZATION_METHODS",
    "WinsorizationMethod",
    "WINSORIZATION_METHODS",
    "neutralization_method",
    "uses_styles",
]


class NeutralizationMethod(NamedTuple):
    """One way of taking industry and style bets out of a factor."""

    name: str
    uses_industries: bool
    """The regression has one dummy per industry (needs industry labels)."""
    uses_styles: bool
    """The regression has the style exposures and an intercept (needs exposures)."""
    description: str


NEUTRALIZATION_METHODS = {
    method.name: method
    for method in (
        NeutralizationMethod("none", False, False, "the values as they are"),
        NeutralizationMethod("industry", True, False, "residuals of a regression on industry dummies"),
        NeutralizationMethod("style", False, True,
                             "residuals of a regression on the style exposures and an intercept"),
        NeutralizationMethod("industry_style", True, True,
                             "residuals of one regression on the industry dummies and the style exposures"),
    )
}
"""Name -> :class:`NeutralizationMethod`, in the order the methods are listed to users."""


class WinsorizationMethod(NamedTuple):
    """One way of clipping the tails of a cross-section."""

    name: str
    description: str


WINSORIZATION_METHODS = {
    method.name: method
    for method in (
        WinsorizationMethod("mad", "median +/- 3 x 1.4826 x the median absolute deviation"),
        WinsorizationMethod("std", "mean +/- 3 sample standard deviations"),
        WinsorizationMethod("percentile", "the 1st and the 99th percentile"),
        WinsorizationMethod("none", "no clipping"),
    )
}
"""Name -> :class:`WinsorizationMethod`, in the order the methods are listed to users."""


def neutralization_method(name):
    """The neutralization method called ``name``, or None when there is none.

    Parameters
    ----------
    name : object
        A method name.  It is compared with ``==``, so anything that is not
        a method name (a list, a number) simply finds nothing.

    Returns
    -------
    NeutralizationMethod or None
    """
    for method in NEUTRALIZATION_METHODS.values():
        if name == method.name:
            return method
    return None


def uses_styles(name):
    """Whether the neutralization method ``name`` regresses on style exposures.

    Parameters
    ----------
    name : object
        A method name; an unknown one uses none.

    Returns
    -------
    bool
    """
    method = neutralization_method(name)
    return method is not None and method.uses_styles

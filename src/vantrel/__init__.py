"""vantrel: research of stock-selection factors with a native core.

The compiled modules live in :mod:`vantrel.execute` (market-data feed and
factor loader) and :mod:`vantrel.analysis` (factor analysis).  This package
file stays light on purpose: importing ``vantrel`` pulls in neither numpy nor
pandas, so a second interpreter of the process can import the package itself.
"""

__version__ = "0.1.0"


def __getattr__(name):
    # `vantrel.factor` (the decorator that declares what a factor needs) and
    # `vantrel.Study` (the whole job of `vantrel report`) are resolved on
    # first use so that importing the package stays light.
    if name == "factor":
        from .engine import factor

        return factor
    if name in ("Study", "StudyResult"):
        from . import study

        return getattr(study, name)
    raise AttributeError(f"module 'vantrel' has no attribute {name!r}")

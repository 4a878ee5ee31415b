"""What the per-date collaborators share: reading one cross-section's values."""

import numpy as np
import pandas as pd


def float_values(series, caller):
    """Return a fresh float64 copy of the Series' values (NaN for missing).

    Parameters
    ----------
    series : pandas.Series
        One date's factor values, indexed by stock code.
    caller : str
        The public function asking, named in the error messages.

    Raises
    ------
    TypeError
        When ``series`` is not a pandas Series.
    ValueError
        When its values are not numeric.
    """
    if not isinstance(series, pd.Series):
        raise TypeError(
            "{} expects a pandas Series of factor values, got {}".format(caller, type(series).__name__)
        )
    try:
        return series.to_numpy(dtype=np.float64, na_value=np.nan, copy=True)
    except (TypeError, ValueError) as error:
        raise ValueError("{} expects numeric factor values, got dtype {}".format(caller, series.dtype)) from error

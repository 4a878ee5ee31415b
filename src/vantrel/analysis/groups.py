"""Quantile groups of an analysis: their labels, their order and their names.

The analysis labels its groups q0, q1, ..., q(n-1); q0 holds the end it is
long (the smallest values with ``ascending=True``, the largest with
``ascending=False``).  A reader wants groups named by the values they hold,
the same way whatever the direction: Q1 the lowest values, Qn the highest.
"""

__all__ = ["quantile_number", "group_order", "group_name", "long_short_spread"]


def quantile_number(label):
    """The i of a label "qi", or None for any other label."""
    if isinstance(label, str) and label[:1] == "q" and label[1:].isdigit():
        return int(label[1:])
    return None


def group_order(labels):
    """The labels q0, q1, ... in number order (q10 after q9; pandas may sort them as text).

    Raises
    ------
    ValueError
        When a label is not of the form "qi".
    """
    labels = list(labels)
    numbers = [quantile_number(label) for label in labels]
    if None in numbers:
        raise ValueError("quantile groups must be labelled q0, q1, ..., got {!r}".format(labels))
    return [label for _, label in sorted(zip(numbers, labels))]


def group_name(label, count, ascending):
    """How a quantile group is named for a reader.

    Parameters
    ----------
    label : str
        The analysis' label "qi".
    count : int
        Number of groups.
    ascending : bool or None
        The direction of the analysis; None keeps the label.

    Returns
    -------
    str
        "Q1 lowest", "Q2", ..., "Qn highest": groups numbered by the values
        they hold, Q1 the lowest, whatever the direction.
    """
    number = quantile_number(label)
    if ascending is None or number is None:
        return str(label)
    rank = number + 1 if ascending else count - number
    if rank == 1:
        return "Q1 lowest"
    if rank == count:
        return "Q{} highest".format(count)
    return "Q{}".format(rank)


def long_short_spread(returns):
    """The return of the group held long minus that of the group held short, per date.

    Parameters
    ----------
    returns : pandas.DataFrame
        Quantile returns, groups x dates (the analysis' ``quantile_factor_returns``).

    Returns
    -------
    tuple
        ``(spread, long_label, short_label)``: q0 (the end held long) minus
        the last group, a Series by date; labels that are not "qi" are taken
        in the order given.  With fewer than two groups an empty Series and
        None for both labels.
    """
    import pandas as pd

    labels = list(returns.index)
    if len(labels) < 2:
        return pd.Series([], index=pd.DatetimeIndex([]), dtype=float), None, None
    numbers = [quantile_number(label) for label in labels]
    order = group_order(labels) if None not in numbers else labels
    long_label, short_label = order[0], order[-1]
    return returns.loc[long_label] - returns.loc[short_label], long_label, short_label

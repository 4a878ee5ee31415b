"""A plain pandas/scipy transcription of the factor analysis, and a small data source.

``factor_analysis`` below follows the analysis step by step with pandas
groupby, qcut, rank and scipy's correlation functions, the way one would write
it without a native core.  The differential tests and the benchmark compare
the native module against it.  Where the straightforward reading would fail or
mislead, it takes the same sound decisions as the native module:

- a group (industry, market-cap bucket) or a sample with fewer than two valid
  pairs, or a constant side, gets a NaN coefficient; with Pearson's IC a NaN
  pair makes the coefficient NaN;
- the IC pairs each processed value with the return of the same stock code;
- market-cap and quantile groups without stocks appear with NaN;
- a stock whose processed value is NaN is in no quantile group and no
  turnover count;
- the "not enough trading days" message names the first sampled date of the
  table before its unfinished last row was dropped;
- a table without any finite value has its infinities replaced by NaN;
- a period's return is the ratio of the closes at its ends, minus 1, when
  the data source answers ``adjusted_closes`` (0 without a close); else the
  compounded daily changes, the growth rounded to 12 significant digits
  before 1 is subtracted (so a price that comes back gives exactly 0), in
  the IC decay's longer horizons too;
- a date without an IC (a constant cross-section, fewer than two stocks)
  leaves the summary's t-test and moments, each lag of the IC decay and each
  diagonal of the factor autocorrelation to the dates (or pairs of dates)
  that have one: they are NaN only when none has.

``ArrayDataSource`` is a vectorised analysis data source over fixed tables
with a calendar that ends in the past.
"""

import datetime
import warnings
from collections import defaultdict

import numpy as np
import pandas as pd
from scipy import stats

from vantrel.analysis.neutralize import neutralize
from vantrel.analysis.winsorize import winsorize
from vantrel.exception import VantrelDataUnavailable, VantrelUserException

MARKET_CAP_TAGS = np.array(["smallest", "small", "medium", "large", "largest"])


_POWERS_OF_TEN = np.array([float("1e{}".format(k)) for k in range(23)])


def round_significant(growth):
    """Growth rounded to 12 significant digits: the double nearest the decimal rounding."""
    growth = np.asarray(growth, dtype=float)
    with np.errstate(all="ignore"):
        finite = np.isfinite(growth) & (growth != 0)
        places = 11 - np.floor(np.log10(np.abs(np.where(finite, growth, 1.0)))).astype(int)
        up = _POWERS_OF_TEN[np.clip(places, 0, 22)]
        down = _POWERS_OF_TEN[np.clip(-places, 0, 22)]
        rounded = np.where(places >= 0, np.rint(growth * up) / up, np.rint(growth / down) * down)
    return np.where(finite, rounded, growth)


def block_closes(data_source, universe, start_date, end_date, interval):
    """The closes at the block boundaries (row 0 the close before the first block), or None.

    None when the data source does not answer ``adjusted_closes``.
    """
    if not hasattr(data_source, "adjusted_closes"):
        return None
    dates = data_source.get_trading_dates(start_date, end_date)
    try:
        opening = data_source.get_previous_trading_date(start_date)
    except VantrelDataUnavailable:
        opening = dates[0]
    asked = [opening, *dates[interval - 1::interval]]
    return pd.DataFrame(np.asarray(data_source.adjusted_closes(universe, asked), dtype=float),
                        columns=universe)


def close_returns(closes, start, ends):
    """The return from row ``start`` of the closes to each row of ``ends``; 0 without a close."""
    ratio = closes.iloc[ends].to_numpy() / closes.iloc[start].to_numpy() - 1
    ratio[np.isnan(ratio)] = 0.0
    return ratio


def load_returns(data_source, universe, start_date, end_date, interval):
    closes = block_closes(data_source, universe, start_date, end_date, interval)
    if closes is not None:
        dates = data_source.get_trading_dates(start_date, end_date)
        ratios = closes.iloc[1:].to_numpy() / closes.iloc[:-1].to_numpy() - 1
        ratios[np.isnan(ratios)] = 0.0
        return pd.DataFrame(ratios, index=dates[::interval], columns=universe)
    returns = data_source.get_price_change_rate(universe, start_date, end_date)
    returns = returns.fillna(0)
    df = (returns + 1).cumprod()
    growth = df.iloc[interval - 1::interval] / df.iloc[interval - 1::interval].shift(1)
    growth.iloc[0] = df.iloc[interval - 1]
    result = pd.DataFrame(round_significant(growth) - 1, index=df.index[::interval], columns=returns.columns)
    return result


def normalize(data):
    std = data.std()
    if std != 0:
        return (data - data.mean()) / std
    result = data.copy()
    result.iloc[:] = 0
    return result


def ic_summary(ic, ic_p_value):
    with_ic = ic.dropna()
    t_stat = p_value = skew = kurtosis = np.nan
    if len(with_ic) >= 2:
        t_stat, p_value = stats.ttest_1samp(with_ic, 0)
        skew, kurtosis = stats.skew(with_ic), stats.kurtosis(with_ic)
    return {
        "mean": float(ic.mean()),
        "std": float(ic.std()),
        "positive": int(np.sum(ic >= 0)),
        "negative": int(np.sum(ic < 0)),
        "significance": float(np.sum(ic_p_value < 0.01) / len(ic_p_value)),
        "sig_positive": float(np.sum((ic > 0) & (ic_p_value < 0.01)) / len(ic)),
        "sig_negative": float(np.sum((ic < 0) & (ic_p_value < 0.01)) / len(ic)),
        "t_stat": float(t_stat),
        "p_value": float(p_value),
        "skew": float(skew),
        "kurtosis": float(kurtosis),
        "ir": float(ic.mean() / ic.std()),
    }


def _filter_inf_inplace(df):
    masked = np.ma.masked_invalid(df.values)
    if masked.count() == 0:
        min_value = max_value = np.nan
    else:
        min_value, max_value = masked.min(), masked.max()
    df.replace(np.inf, max_value, inplace=True)
    df.replace(-np.inf, min_value, inplace=True)


def _parse_neutralization(how):
    if isinstance(how, tuple):
        method, args = how
    else:
        method, args = how, None
    if method != "style" and method != "industry_style" and args is not None:
        raise ValueError("invalid neutralization method")
    return method, args


def _quiet(function, x, y):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        result = function(x, y)
    return float(result[0]), float(result[1])


def spearman_ic(x, y):
    """spearmanr(x, y, nan_policy="omit") with NaN for degenerate samples."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    keep = ~(np.isnan(x) | np.isnan(y))
    x, y = x[keep], y[keep]
    if len(x) < 2 or (x == x[0]).all() or (y == y[0]).all():
        return np.nan, np.nan
    return _quiet(stats.spearmanr, x, y)


def pearson_ic(x, y):
    """pearsonr(x, y) with NaN for NaN pairs and degenerate samples."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    if len(x) < 2 or np.isnan(x).any() or np.isnan(y).any():
        return np.nan, np.nan
    if (x == x[0]).all() or (y == y[0]).all():
        return np.nan, np.nan
    return _quiet(stats.pearsonr, x, y)


def _group_ic(ic_func, values, tags, labels, period_returns):
    """IC of each label's members (NaN for labels without members)."""
    out = {}
    for label in labels:
        members = values[(tags == label).to_numpy()]
        out[label] = ic_func(members, period_returns[members.index])[0]
    return pd.Series(out, dtype=float)


def _mean_of_present(values):
    """The mean of the values that are not NaN; NaN when there is none."""
    values = np.asarray(values, dtype=float)
    if np.isnan(values).all():
        return np.nan
    return float(np.nanmean(values))


def factor_analysis(data_source, factor_value, period, shift_days=1, rank_ic=True, quantile=5,
                    ascending=True, winzorization="mad", normalization=True, neutralization="none",
                    include_st=False, include_new=False, winsorize=winsorize, neutralize=neutralize):
    if len(data_source.get_trading_dates(factor_value.index[0], factor_value.index[-1])) != len(factor_value.index):
        raise VantrelUserException("factor_value: index invalid, should be align up with trading dates")
    method, style_factors = _parse_neutralization(neutralization)
    factor_value = factor_value.copy()
    _filter_inf_inplace(factor_value)
    shifted = factor_value.shift(shift_days).iloc[shift_days:] if shift_days != 0 else factor_value
    target_value = shifted.iloc[::period]
    first_sampled = target_value.index[0]

    limit = data_source.get_previous_trading_date(datetime.date.today())
    more = data_source.get_trading_dates(target_value.index[-1], limit)
    if len(more) >= period:
        end_date = more[period - 1]
    else:
        end_date = data_source.get_previous_trading_date(target_value.index[-1])
        target_value = target_value.iloc[:-1]
    if len(target_value) < 2:
        raise VantrelUserException(
            "there are not enough trading days between {} and {} for an period of {} trading days".format(
                first_sampled, shifted.index[-1], period))

    industry_distribute, cap_distribute, ic, ic_p_value = {}, {}, {}, {}
    ic_cap_distribute, ic_industry_distribute = {}, {}
    ic_decay = defaultdict(list)
    weighted_factor_returns, quantile_factor_returns, quantile_turnover = {}, {}, {}
    last_tag_components = None
    ic_func = spearman_ic if rank_ic else pearson_ic
    labels = ["q{}".format(k) for k in range(quantile)]

    universe = target_value.columns.tolist()
    returns = load_returns(data_source, universe, target_value.index[0], end_date, period)
    closes = block_closes(data_source, universe, target_value.index[0], end_date, period)

    for i, d in enumerate(target_value.index):
        series = target_value.iloc[i].dropna()
        stocks = series.index.tolist()
        if not include_st:
            stocks = [code for code, status in data_source.is_st_stock(stocks, d).items() if not status]
        if not include_new:
            stocks = [code for code in stocks if not data_source.is_new_stock(code, d)]
        series = series[stocks]

        industry_tag = data_source.get_industry_tag(stocks, d)
        industry_distribute[d] = series[industry_tag.index].groupby(industry_tag).median()
        market_cap = data_source.get_market_cap(stocks, d)
        market_cap_tag = pd.qcut(market_cap, 5, MARKET_CAP_TAGS)
        cap_distribute[d] = series[market_cap_tag.index].groupby(market_cap_tag, observed=False).median()

        normalized = winsorize(series, winzorization)
        if normalization:
            normalized = normalize(normalized)
        exposures = None
        if method == "style" or method == "industry_style":
            exposures = data_source.get_style_factor(stocks, d, style_factors)
        processed = neutralize(normalized, method, industry_tag, exposures)

        period_returns = returns.iloc[i]
        r_s = period_returns[processed.index]
        ic[d], ic_p_value[d] = ic_func(processed, r_s)

        tagged = industry_tag.dropna()
        tagged = tagged[tagged.index.isin(processed.index)]
        ic_industry_distribute[d] = (processed[tagged.index]
                                     .groupby(tagged)
                                     .apply(lambda g: ic_func(g, period_returns[g.index])[0]))
        cap_tagged = market_cap_tag.dropna()
        cap_tagged = cap_tagged[cap_tagged.index.isin(processed.index)]
        ic_cap_distribute[d] = _group_ic(ic_func, processed[cap_tagged.index], cap_tagged, MARKET_CAP_TAGS,
                                         period_returns)

        demeaned = processed - processed.mean()
        weight = demeaned / demeaned.abs().sum()
        if ascending:
            weight = -weight
        weighted_factor_returns[d] = (weight * r_s).sum()

        try:
            quantile_tag = pd.qcut(processed.rank(method="first", ascending=ascending), quantile, labels)
        except ValueError:
            raise VantrelUserException("can not cut factor values to {} quantiles".format(quantile))
        quantile_factor_returns[d] = pd.Series(
            {label: period_returns[quantile_tag.index[(quantile_tag == label).to_numpy()]].mean()
             for label in labels}, dtype=float)

        tag_components = defaultdict(set)
        for code, label in quantile_tag.items():
            if isinstance(label, str):
                tag_components[label].add(code)
        if last_tag_components is not None:
            quantile_turnover[d] = {
                label: (len(tag_components[label] - last_tag_components[label]) / len(tag_components[label])
                        if tag_components[label] else np.nan)
                for label in labels}
        last_tag_components = tag_components

        if closes is not None:
            ends = np.arange(i + 1, len(closes))
            decay_returns = pd.DataFrame(close_returns(closes, i, ends), columns=universe)
        else:
            decay_returns = round_significant((returns.iloc[i:] + 1).cumprod()) - 1
            decay_returns = pd.DataFrame(decay_returns, columns=universe)
        for r in range(1, min(len(decay_returns.index), 20)):
            ic_decay[r].append(ic_func(processed, decay_returns.iloc[r][processed.index])[0])

    ic_decay_result = {lag: _mean_of_present(values) for lag, values in ic_decay.items()}
    ic_decay_result[0] = _mean_of_present(list(ic.values()))
    with np.errstate(all="ignore"):
        correlation = target_value.T.corr(method="pearson")
    factor_correlation = [_mean_of_present(np.diag(correlation, k)) for k in range(len(correlation))]

    return dict(
        factor_value=target_value,
        factor_industrial_distribution=pd.DataFrame(industry_distribute),
        factor_market_value_distribution=pd.DataFrame(cap_distribute),
        factor_correlation=factor_correlation,
        ic_series=pd.Series(ic),
        ic_summary=ic_summary(pd.Series(ic), pd.Series(ic_p_value)),
        ic_decay=pd.Series(ic_decay_result),
        ic_industrial_distribution=pd.DataFrame(ic_industry_distribute),
        ic_market_value_distribution=pd.DataFrame(ic_cap_distribute),
        weighted_factor_returns=pd.Series(weighted_factor_returns),
        quantile_factor_returns=pd.DataFrame(quantile_factor_returns),
        quantile_turnover=pd.DataFrame(quantile_turnover),
    )


class ArrayDataSource:
    """An analysis data source over fixed tables, answering every question by array lookups.

    Parameters
    ----------
    calendar : pandas.DatetimeIndex
        The trading dates, ascending; it should end before today.
    changes : pandas.DataFrame
        Daily price changes, calendar x stock codes (NaN allowed).
    st, new : pandas.DataFrame of bool or None
        ST and newly listed flags, calendar x stock codes (None: never).
    industry : pandas.Series
        Stock code -> industry label; codes absent from it get no label.
    market_cap : pandas.DataFrame
        Market capitalisation, calendar x stock codes.
    styles : pandas.DataFrame or None
        Style exposures: stock code x style factor (the same on every date).
    """

    def __init__(self, calendar, changes, industry, market_cap, st=None, new=None, styles=None):
        self.calendar = pd.DatetimeIndex(calendar)
        self.changes = changes
        self.industry = industry
        self.market_cap = market_cap
        self.st = st
        self.new = new
        self.styles = styles
        self.calls = []

    def _row(self, date):
        return int(self.calendar.get_loc(pd.Timestamp(date)))

    def get_trading_dates(self, start, end):
        self.calls.append("get_trading_dates")
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        return self.calendar[(self.calendar >= start) & (self.calendar <= end)]

    def get_previous_trading_date(self, day):
        self.calls.append("get_previous_trading_date")
        position = self.calendar.searchsorted(pd.Timestamp(day), side="left")
        return self.calendar[position - 1]

    def get_price_change_rate(self, universe, start_date, end_date):
        self.calls.append("get_price_change_rate")
        return self.changes.loc[pd.Timestamp(start_date):pd.Timestamp(end_date), universe]

    def is_st_stock(self, stocks, date):
        self.calls.append("is_st_stock")
        if self.st is None:
            return pd.Series(False, index=stocks)
        return self.st.iloc[self._row(date)][stocks]

    def is_new_stock(self, code, date):
        self.calls.append("is_new_stock")
        return self.new is not None and bool(self.new.iat[self._row(date), self.new.columns.get_loc(code)])

    def get_industry_tag(self, stocks, date):
        self.calls.append("get_industry_tag")
        return self.industry[self.industry.index.isin(stocks)]

    def get_market_cap(self, stocks, date):
        self.calls.append("get_market_cap")
        return self.market_cap.iloc[self._row(date)][stocks]

    def get_style_factor(self, stocks, date, style_factors):
        self.calls.append("get_style_factor")
        exposures = self.styles.reindex(stocks)  # NaN rows for stocks without exposures
        return exposures if style_factors is None else exposures[list(style_factors)]


class PriceDataSource(ArrayDataSource):
    """An :class:`ArrayDataSource` that also answers adjusted closes.

    ``closes`` is calendar x stock codes, NaN before a stock's first price
    and on days without a bar; the daily changes are derived from it (NaN on
    the first price, 0 on a day without a bar).
    """

    def __init__(self, calendar, closes, industry, market_cap, **tables):
        carried = closes.ffill()
        super().__init__(calendar, carried / carried.shift(1) - 1, industry, market_cap, **tables)
        self.closes = closes

    def adjusted_closes(self, stocks, dates):
        self.calls.append("adjusted_closes")
        as_of = self.closes[list(stocks)].ffill().bfill()  # before the first price: the first price
        rows = self.calendar.searchsorted(pd.DatetimeIndex(dates), side="right") - 1
        return as_of.iloc[np.maximum(rows, 0)].to_numpy()


def price_paths(calendar, codes, rng):
    """Closes with the cases that make exact ties: prices that come back, suspensions, a late listing.

    Stocks 0-5 cycle through four prices (a four-day period comes back to
    where it started), 6-7 are suspended (no bar) for long stretches, 8 lists
    on the 20th date; the others walk at random.
    """
    changes = rng.normal(0.0005, 0.02, (len(calendar), len(codes)))
    closes = pd.DataFrame(10.0 * np.cumprod(1 + changes, axis=0), index=calendar, columns=codes)
    cycle = np.array([10.0, 10.3, 10.6, 10.3])
    for k in range(6):
        closes.iloc[:, k] = cycle[np.arange(len(calendar)) % 4] * (1 + k % 2)
    closes.iloc[5:30, 6] = np.nan
    closes.iloc[12:45, 7] = np.nan
    closes.iloc[:20, 8] = np.nan
    return closes


def random_case(seed, dates=60, stocks=40, nan_share=0.1, end=None, prices=False):
    """A random factor table and a data source whose calendar extends 15 days past it.

    The table holds NaN cells, infinities, tied values, ST and new stocks,
    stocks without an industry, an industry with one stock and NaN market caps.
    With ``prices`` the data source is a :class:`PriceDataSource` over
    :func:`price_paths`.
    """
    rng = np.random.default_rng(seed)
    end = pd.Timestamp(end or "2023-06-30")
    calendar = pd.bdate_range(end=end, periods=dates + 15)
    codes = ["S{:04d}".format(k) for k in range(stocks)]
    values = rng.standard_normal((dates, stocks))
    values[:, :4] = np.round(values[:, :4] * 2) / 2          # tied values
    values[rng.random((dates, stocks)) < nan_share] = np.nan  # missing values
    values[3, 5] = np.inf
    values[7, 6] = -np.inf
    factor = pd.DataFrame(values, index=calendar[:dates], columns=codes)

    changes = pd.DataFrame(rng.normal(0.0005, 0.02, (len(calendar), stocks)), index=calendar, columns=codes)
    changes[rng.random(changes.shape) < 0.05] = np.nan
    labels = ["bank", "energy", "tech", "retail"]
    industry = pd.Series([labels[k % 4] for k in range(stocks)], index=codes)
    industry.iloc[-1] = "solo"                   # an industry with one stock
    industry = industry.drop(codes[1:3])         # stocks without an industry
    industry.iloc[5] = np.nan                    # a stock with a NaN label
    caps = pd.DataFrame(rng.lognormal(10, 1, (len(calendar), stocks)), index=calendar, columns=codes)
    caps.iloc[:, 7] = np.nan
    st = pd.DataFrame(rng.random((len(calendar), stocks)) < 0.05, index=calendar, columns=codes)
    new = pd.DataFrame(False, index=calendar, columns=codes)
    new.iloc[:20, 8:10] = True
    styles = pd.DataFrame(rng.standard_normal((stocks, 2)), index=codes, columns=["size", "beta"])
    if prices:
        source = PriceDataSource(calendar, price_paths(calendar, codes, rng), industry, caps, st=st, new=new,
                                 styles=styles)
    else:
        source = ArrayDataSource(calendar, changes, industry, caps, st=st, new=new, styles=styles)
    return factor, source

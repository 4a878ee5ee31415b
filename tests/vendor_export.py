"""A market data export as a typical vendor ships it, with the truth it encodes.

The files keep the vendor's own names, shapes and units:

``daily.csv`` (and the same rows as ``daily.parquet``)
    unadjusted day bars, ``vol`` in lots of 100 shares, ``amount`` in
    thousands; a suspended day has no row.
``adj_factor.csv``
    the cumulative backward adjustment factor of every stock on every
    trading day (suspended days included).
``daily_basic.csv``
    ``pe``, ``pb``, ``total_mv`` and ``circ_mv`` (in ten-thousands), and more.
``sw_industry.csv``
    industry periods whose ``out_date`` is the next period's ``in_date``.
``st.csv``
    ST periods, both ends inclusive.
``stock_basic.csv``
    the stocks only (no index records), with their listing dates.
``index_daily.csv``
    index bars, a fractional ``vol`` in lots, ``amount`` in thousands.
``index_weight.csv``
    monthly snapshots of the index's members with their weights.
``trade_cal.csv``
    every calendar day with an ``is_open`` flag.

With ``gbk=True`` the industry table is written GBK-encoded with Chinese
headers and labels, as some vendors' desktop exports are.
"""

from __future__ import annotations

import pathlib
from dataclasses import dataclass

import numpy as np
import pandas as pd

#: The options that state this export's names and units.
OPTIONS = ["--skip", "daily.parquet", "--scale", "volume=100", "--scale", "total_turnover=1000",
           "--scale", "market_cap=10000", "--column", "market_cap=total_mv", "--column", "pe_ratio=pe",
           "--period-end", "industry=exclusive"]

HOLIDAYS = [*pd.date_range("2020-01-24", "2020-01-31"), *pd.date_range("2020-10-01", "2020-10-08"),
            *pd.date_range("2021-02-11", "2021-02-17"), *pd.date_range("2021-10-01", "2021-10-07")]
INDUSTRIES = {"Banks": "银行", "Steel": "钢铁", "Media": "传媒", "Utilities": "公用事业"}


@dataclass
class Truth:
    """What the export says, in our units."""

    days: pd.DatetimeIndex          # the trading days
    bars: pd.DataFrame              # code, date, open, high, low, close, volume (shares), turnover (yuan), adj
    suspended: dict                 # code -> trading days without a bar inside its life
    market_cap: pd.DataFrame        # dates x codes, yuan
    industry: pd.DataFrame          # code, industry, start, end (inclusive; NaT: open)
    st: pd.DataFrame                # code, start, end (inclusive)
    members: dict                   # snapshot day -> set of member codes of 000300.SH
    listed: dict                    # code -> listing day
    index_first_bar: dict           # index code -> its first bar


def _key(day) -> str:
    return pd.Timestamp(day).strftime("%Y%m%d")


def make_export(seed: int = 7, n_stocks: int = 30):
    """The export's tables (file name -> DataFrame) and the :class:`Truth`."""
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2020-01-02", "2021-12-31").difference(pd.DatetimeIndex(HOLIDAYS))
    codes = ["{:06d}.SZ".format(k + 1) if k % 2 else "{:06d}.SH".format(600000 + k) for k in range(n_stocks)]
    daily, adj_rows, basic_rows, truth_rows, suspended, listed = [], [], [], [], {}, {}
    for number, code in enumerate(codes):
        first = 0 if number < n_stocks - 6 else int(rng.integers(80, 300))
        life = days[first:]
        listed[code] = life[0]
        adjusted = np.exp(np.log(rng.uniform(5, 40)) + np.cumsum(rng.normal(0.0003, 0.02, len(life))))
        steps = np.where(rng.random(len(life)) < 0.01, rng.uniform(1.05, 1.6, len(life)), 1.0)
        steps[0] = 1.0
        adj = np.cumprod(steps) * rng.uniform(1, 30)
        close = np.round(adjusted / adj * adj[0], 2)
        spread = np.abs(rng.normal(0, 0.01, len(life)))
        lots = rng.integers(2_000, 200_000, len(life))
        gone = np.zeros(len(life), dtype=bool)
        if number % 5 == 1:  # a suspension of a few days, an ex-rights day among them for some
            at = int(rng.integers(30, len(life) - 30))
            gone[at:at + int(rng.integers(2, 8))] = True
        suspended[code] = list(life[gone])
        shares = rng.uniform(5e4, 5e6)  # ten-thousands of shares
        frame = pd.DataFrame({
            "ts_code": code, "trade_date": [_key(d) for d in life], "open": close,
            "high": np.round(close * (1 + spread), 2), "low": np.round(close * (1 - spread), 2), "close": close,
            "pre_close": np.round(np.r_[close[0], close[:-1]], 2), "vol": lots.astype(float),
            "amount": np.round(lots * 100 * close / 1000, 3)})
        daily.append(frame[~gone])
        adj_rows.append(pd.DataFrame({"ts_code": code, "trade_date": frame["trade_date"], "adj_factor": adj}))
        cap = close * shares  # ten-thousands of yuan
        basic_rows.append(pd.DataFrame({
            "ts_code": code, "trade_date": frame["trade_date"], "close": close,
            "turnover_rate": np.round(lots / shares, 4), "pe": np.round(rng.uniform(5, 60) * close / close[0], 2),
            "pb": np.round(rng.uniform(0.5, 8), 2), "total_share": shares, "total_mv": np.round(cap, 4),
            "circ_mv": np.round(cap * 0.8, 4)})[~gone])
        truth_rows.append(pd.DataFrame({
            "code": code, "date": life, "close": close, "volume": lots * 100.0, "turnover": frame["amount"] * 1000,
            "adj": adj, "market_cap": np.round(cap, 4) * 10000, "suspended": gone}))
    truth_bars = pd.concat(truth_rows, ignore_index=True)
    # Vendors ship rows by date, then code.
    daily = pd.concat(daily, ignore_index=True).sort_values(["trade_date", "ts_code"], ignore_index=True)
    basic = pd.concat(basic_rows, ignore_index=True).sort_values(["trade_date", "ts_code"], ignore_index=True)
    adj_table = pd.concat(adj_rows, ignore_index=True)

    # Industries: every stock has one; a third change once, the old period ending on the new one's start.
    labels = list(INDUSTRIES)
    industry, table = [], []
    for number, code in enumerate(codes):
        first = labels[number % 4]
        if number % 3 == 0:
            change = days[int(rng.integers(150, 400))]
            second = labels[(number + 1) % 4]
            industry += [(code, first, None, change - pd.Timedelta(days=1)), (code, second, change, None)]
            table += [(code, first, "20150101", _key(change)), (code, second, _key(change), None)]
        else:
            industry.append((code, first, None, None))
            table.append((code, first, "20150101", None))
    industry = pd.DataFrame(industry, columns=["code", "industry", "start", "end"])
    sw_industry = pd.DataFrame(table, columns=["ts_code", "industry_name", "in_date", "out_date"])

    st = pd.DataFrame([(codes[2], days[40], days[120]), (codes[7], days[300], None)], columns=["code", "start", "end"])
    st_table = pd.DataFrame({"ts_code": st["code"], "name": ["*ST A", "ST B"],
                             "start_date": [_key(d) for d in st["start"]],
                             "end_date": [None if pd.isna(d) else _key(d) for d in st["end"]]})

    stock_basic = pd.DataFrame({"ts_code": codes, "symbol": [code[:6] for code in codes],
                                "name": ["Stock {}".format(k) for k in range(n_stocks)],
                                "market": "main", "list_date": [_key(listed[code]) for code in codes],
                                "delist_date": None})

    level = np.round(4000 * np.exp(np.cumsum(rng.normal(0, 0.01, len(days)))), 4)
    index_daily = pd.concat([pd.DataFrame({
        "ts_code": code, "trade_date": [_key(d) for d in days], "close": level * scale, "open": level * scale,
        "high": np.round(level * scale * 1.01, 4), "low": np.round(level * scale * 0.99, 4),
        "vol": np.round(rng.uniform(5e7, 2e8, len(days)), 3), "amount": np.round(rng.uniform(1e8, 4e8, len(days)), 4),
    }) for code, scale in (("000300.SH", 1.0), ("399001.SZ", 3.1))], ignore_index=True)

    # Monthly snapshots on each month's first trading day: 20 members among the stocks then listed.
    members, weights = {}, []
    for _, month in pd.Series(days).groupby(days.to_period("M")):
        day = month.iloc[0]
        eligible = [code for code in codes if listed[code] <= day]
        chosen = sorted(rng.choice(eligible, size=min(20, len(eligible)), replace=False).tolist())
        members[day] = set(chosen)
        weights += [("000300.SH", code, _key(day), round(100 / len(chosen), 4)) for code in chosen]
    index_weight = pd.DataFrame(weights, columns=["index_code", "con_code", "trade_date", "weight"])

    every_day = pd.date_range("2020-01-01", "2021-12-31")
    open_flag = every_day.isin(days)
    trade_cal = pd.DataFrame({"exchange": "SSE", "cal_date": [_key(d) for d in every_day],
                              "is_open": open_flag.astype(int),
                              "pretrade_date": [_key(days[max(int(days.searchsorted(d)) - 1, 0)]) for d in every_day]})

    market_cap = truth_bars.pivot(index="date", columns="code", values="market_cap")
    market_cap = market_cap.where(~truth_bars.pivot(index="date", columns="code", values="suspended").fillna(True)
                                  .astype(bool))
    tables = {"daily": daily, "adj_factor": adj_table, "daily_basic": basic, "sw_industry": sw_industry,
              "st": st_table, "stock_basic": stock_basic, "index_daily": index_daily, "index_weight": index_weight,
              "trade_cal": trade_cal}
    truth = Truth(days, truth_bars, suspended, market_cap, industry, st, members, listed,
                  {"000300.SH": days[0], "399001.SZ": days[0]})
    return tables, truth


def write_export(directory: pathlib.Path, tables: dict, gbk: bool = False) -> pathlib.Path:
    """Write the tables as the vendor ships them (``daily`` both as CSV and as Parquet)."""
    directory.mkdir(parents=True, exist_ok=True)
    for name, frame in tables.items():
        if name == "sw_industry" and gbk:
            chinese = frame.rename(columns={"ts_code": "股票代码", "industry_name": "行业名称", "in_date": "纳入日期",
                                            "out_date": "剔除日期"})
            chinese["行业名称"] = chinese["行业名称"].map(INDUSTRIES)
            chinese.to_csv(directory / "sw_industry.csv", index=False, encoding="gbk")
            continue
        frame.to_csv(directory / (name + ".csv"), index=False)
    tables["daily"].to_parquet(directory / "daily.parquet", index=False)
    return directory

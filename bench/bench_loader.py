"""Cost of loading a factor from source text, against a bare compile and exec.

``load_code`` compiles the text, copies the empty namespace and executes the
code in the copy.  The baseline does the least any loader must: ``compile``
of the same text and ``exec`` into a fresh dict.  Both run side by side in
one process on the same 50-line factor definition; the best of several
repeats of many loads is kept.

Run: ``PYTHONPATH=src python bench/bench_loader.py``.
"""

import textwrap
import time

from vantrel.execute import formula_intake

FACTOR = textwrap.dedent(
    '''
    """A 20-day reversal blended with a value tilt."""
    import math

    WINDOW = 20
    VALUE_WEIGHT = 0.3


    def _returns(closes):
        out = []
        for previous, current in zip(closes[:-1], closes[1:]):
            out.append(current / previous - 1.0)
        return out


    def _mean(values):
        return sum(values) / len(values) if values else math.nan


    def _std(values):
        if len(values) < 2:
            return math.nan
        mean = _mean(values)
        return math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))


    def _zscore(value, values):
        std = _std(values)
        if not std or math.isnan(std):
            return 0.0
        return (value - _mean(values)) / std


    def _reversal(closes):
        if len(closes) < WINDOW + 1:
            return math.nan
        return -(closes[-1] / closes[0] - 1.0)


    def _value(pe):
        if len(pe) == 0 or pe[-1] <= 0:
            return math.nan
        return 1.0 / pe[-1]


    def compute(feed, order_book_id, date):
        closes = list(feed.get_factor(order_book_id, "close", date, WINDOW + 1))
        reversal = _reversal(closes)
        if math.isnan(reversal):
            return None
        volatility = _std(_returns(closes))
        score = reversal / volatility if volatility else reversal
        value = _value(feed.get_factor(order_book_id, "pe_ratio", date, 1))
        if math.isnan(value):
            return score
        return (1 - VALUE_WEIGHT) * score + VALUE_WEIGHT * value


    compute.depends = ("pe_ratio",)
    compute.window = WINDOW
    '''
).strip()


def bare(source):
    scope = {"__builtins__": __builtins__}
    exec(compile(source, "my_factor", "exec"), scope)
    return scope["compute"]


def best_per_call(load, loads=2000, repeat=7):
    for _ in range(200):
        load(FACTOR)
    best = None
    for _ in range(repeat):
        started = time.perf_counter()
        for _ in range(loads):
            load(FACTOR)
        elapsed = (time.perf_counter() - started) / loads
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    print("factor definition: {} lines".format(len(FACTOR.splitlines())))
    assert callable(formula_intake.load_code(FACTOR)) and callable(bare(FACTOR))
    baseline = best_per_call(bare)
    native = best_per_call(formula_intake.load_code)
    print("compile + exec into a fresh dict: {:8.1f} us per load".format(baseline * 1e6))
    print("load_code:                        {:8.1f} us per load".format(native * 1e6))
    print("ratio load_code / bare:           {:8.3f}  (target at most 1.2)".format(native / baseline))


if __name__ == "__main__":
    main()

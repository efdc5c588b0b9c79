"""The clock of every measurement, and percentiles."""

from __future__ import annotations

import time

perf = time.perf_counter


def pct(xs: list[float], p: float) -> float:
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

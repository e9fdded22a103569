"""Timing pieces the benchmarks share: the timer's own floor, and calls timed one by one in
alternating blocks (so that drift in the machine falls on every call alike)."""

import statistics
import time


def timer_floor(n=20000):
    """Median ns of an empty perf_counter_ns interval: included in every sample."""
    pc = time.perf_counter_ns
    ts = []
    for _ in range(n):
        t0 = pc()
        ts.append(pc() - t0)
    return statistics.median(ts)


def alternate(calls, n, block=1000):
    """Per-call ns of each (fn, args) in `calls`, n calls each, in alternating blocks."""
    pc = time.perf_counter_ns
    samples = [[] for _ in calls]
    for _ in range(max(1, n // block)):
        for (fn, args), out in zip(calls, samples):
            for _ in range(block):
                t0 = pc()
                fn(*args)
                out.append(pc() - t0)
    return samples

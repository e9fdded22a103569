"""Timing pieces the benchmarks share: the timer's own floor, calls timed one by one (each
call, or in alternating blocks so that drift in the machine falls on every call alike),
batches of calls, percentiles, and what a Python thread gets done beside calls that should
release the interpreter lock."""

import statistics
import sys
import threading
import time


def timer_floor(n=20000):
    """Median ns of an empty perf_counter_ns interval: included in every sample."""
    pc = time.perf_counter_ns
    ts = []
    for _ in range(n):
        t0 = pc()
        ts.append(pc() - t0)
    return statistics.median(ts)


def call_ms(fn, repeat, warm=False, before=None):
    """ms of each of `repeat` calls of fn(); with `warm`, after one untimed call first.
    before(), when given, runs untimed ahead of each call (to make every call a cold one)."""
    if warm:
        fn()
    samples = []
    for _ in range(repeat):
        if before:
            before()
        t0 = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t0) * 1e3)
    return samples


def median_ms(fn, repeat, warm=False, before=None):
    return statistics.median(call_ms(fn, repeat, warm, before))


def best_ms(fn, repeat, warm=False):
    return min(call_ms(fn, repeat, warm))


def pct(samples, p):
    """The p-th percentile of `samples` (the nearest rank at or below it)."""
    s = sorted(samples)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


def batch_ns(fn, args_list, reps=1):
    """Per-call ns of `reps` passes of fn(*args) over args_list, timed as one batch. With one
    argument tuple there is no inner loop, so the figure holds the call alone."""
    pc = time.perf_counter_ns
    if len(args_list) == 1:
        (args,) = args_list
        t0 = pc()
        for _ in range(reps):
            fn(*args)
        return (pc() - t0) / reps
    t0 = pc()
    for _ in range(reps):
        for a in args_list:
            fn(*a)
    return (pc() - t0) / (reps * len(args_list))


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


def count_rate(seconds, busy=None):
    """Loop iterations per second of a counting thread while the main thread sleeps
    (busy None) or calls busy() back to back."""
    stop = threading.Event()
    count = [0]

    def counter():
        n = 0
        while not stop.is_set():
            n += 1
        count[0] = n

    t = threading.Thread(target=counter)
    t.start()
    t0 = time.perf_counter()
    calls = 0
    if busy is None:
        time.sleep(seconds)
    else:
        while time.perf_counter() - t0 < seconds:
            busy()
            calls += 1
    stop.set()
    t.join()
    return count[0] / (time.perf_counter() - t0), calls


def loop_gaps(busy, calls, switch_interval=0.0005):
    """The pauses (s, sorted) between the steps of a Python loop in this thread while another
    thread calls busy() `calls` times. A call that kept the interpreter lock would pause the
    loop for the whole call; one that releases it, for about a switch interval at most."""
    done = threading.Event()

    def other():
        for _ in range(calls):
            busy()
        done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    try:
        t = threading.Thread(target=other)
        gaps = []
        last = time.perf_counter()
        t.start()
        while not done.is_set():
            now = time.perf_counter()
            gaps.append(now - last)
            last = now
        t.join()
    finally:
        sys.setswitchinterval(old)
    return sorted(gaps)

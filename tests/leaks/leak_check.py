"""Reference and memory leak check of every tolm_core method and module function.

Runs every case of tests/py/audit_cases.py (the success path and each kind of bad input of
every callable) N times in a row, after a warm-up, and checks that
  - the reference count of every argument object (and of the receiver) is what it was,
  - sys.gettotalrefcount() moved by less than one per hundred calls (debug interpreters),
  - memory traced by tracemalloc grew by less than 4 bytes per call (and 2 MiB: the
    interpreter makes a few one-off allocations of its own, about 1 MB once in a while), and
  - the process's resident set grew by less than 8 bytes per call (at least 2 MiB allowed
    for the allocator's own noise),
so an object, a reference or a small C++ allocation leaked per call shows at once: one
16-byte object per call is 16 MB at 10^6 calls. Calls that take milliseconds (walks of the
whole gpt2 vocabulary, its walker's construction) run N / 100 times.

    python tests/leaks/leak_check.py [--calls N] [--only SUBSTRING] [--seconds-per-case S]

Prints one line per case and exits 1 when any case leaks. The module is imported as usual
(PYTHONPATH picks the build); under a debug interpreter (python3-dbg) build the module
against that interpreter's headers, so that its reference counting goes through the
interpreter's counted functions and sys.gettotalrefcount() sees it."""

import argparse
import gc
import os
import sys
import time
import tracemalloc
from pathlib import Path

_TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_TESTS / "py"), str(_TESTS)]  # audit_cases, and the kit it builds from

import audit_cases  # noqa: E402
from audit_cases import CASES, GROWS, Objects, expected  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def total_refs():
    return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None


def slow_cases():
    """Whole-vocabulary walks and construction: milliseconds a call."""
    from kit import json_kit, load_vocab
    import tolm_core
    lexer = json_kit().lexer
    gpt2 = load_vocab("gpt2")
    args = lexer.walker_args(gpt2)
    walker = tolm_core.RustWalker(*args)
    mask = lexer.mask(*lexer.names)
    return [
        ("walk gpt2", "ok", lambda o: (walker.walk, (b'"ab', mask), {}), None),
        ("walk_payload gpt2", "ok", lambda o: (walker.walk_payload, (b"", mask), {}), None),
        ("walk gpt2 dead remainder", "bad input",
         lambda o: (walker.walk, (b"\x00", mask), {}), None),
        ("RustWalker gpt2", "ok", lambda o: (tolm_core.RustWalker, args, {}), None),
    ]


def shared(x):
    return x is None or isinstance(x, bool) or (type(x) is int and -5 <= x <= 256) or (
        isinstance(x, (str, bytes)) and len(x) <= 1)


def run_case(o, case, n, seconds=None):
    case_id, kind, call, exc = case
    f, args, kwargs = call(o)
    err = None if kind == "ok" else expected(kind, exc)
    # Small ints, None and the booleans are shared by the whole interpreter: their counts
    # move with whatever else runs.
    watched = [x for x in list(args) + list(kwargs.values()) if not shared(x)]
    receiver = getattr(f, "__self__", None)
    if receiver is not None and not shared(receiver):
        watched.append(receiver)

    def loop(k):
        if err is None:
            for _ in range(k):
                f(*args, **kwargs)
        else:
            for _ in range(k):
                try:
                    f(*args, **kwargs)
                except err:
                    pass

    t0 = time.perf_counter()
    warm = max(1, n // 20)
    loop(warm)  # warm-up: memo tables, caches, the allocator's free lists
    if seconds is not None:  # a time budget: slower calls run fewer times, down to n / 100
        per_call = (time.perf_counter() - t0) / warm
        n = max(n // 100, min(n, int(seconds / max(per_call, 1e-9))))
    gc.collect()
    refs = [sys.getrefcount(x) for x in watched]
    total = total_refs()
    rss0 = rss()
    tracemalloc.start()
    traced0 = tracemalloc.get_traced_memory()[0]
    t0 = time.perf_counter()
    loop(n)
    elapsed = time.perf_counter() - t0
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0] - traced0
    tracemalloc.stop()
    rss_grew = rss() - rss0
    total_grew = total_refs() - total if total is not None else None
    after = [sys.getrefcount(x) for x in watched]
    refs_moved = [a - b for a, b in zip(after, refs)]

    problems = []
    if any(refs_moved):
        problems.append(f"argument refcounts moved by {refs_moved}")
    if total_grew is not None and abs(total_grew) >= n // 100 + 100:
        problems.append(f"total refcount grew by {total_grew}")
    if traced >= 4 * n + (2 << 20):
        problems.append(f"tracemalloc grew by {traced} bytes")
    if case_id not in GROWS and rss_grew >= max(8 * n, 2 << 20):
        problems.append(f"RSS grew by {rss_grew} bytes")
    return n, elapsed, traced, rss_grew, total_grew, problems


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--calls", type=int, default=10**6)
    p.add_argument("--only", default="")
    p.add_argument("--seconds-per-case", type=float, default=None,
                   help="run a slow case fewer times (at least calls / 100) to fit this budget")
    ns = p.parse_args()
    o = Objects()
    cases = [(c, ns.calls) for c in CASES]
    cases += [(c, max(1, ns.calls // 100)) for c in slow_cases()]
    failed = 0
    debug = total_refs() is not None
    print(f"{ns.calls} calls per case ({ns.calls // 100} for whole-vocabulary calls); "
          f"{'debug' if debug else 'release'} interpreter {sys.version.split()[0]}")
    print(f"{'case':58} {'calls':>8} {'us/call':>8} {'traced B':>9} {'RSS KiB':>8} "
          f"{'total refs':>10}")
    for case, n in cases:
        if ns.only not in case[0]:
            continue
        n, elapsed, traced, rss_grew, total_grew, problems = run_case(o, case, n,
                                                                      ns.seconds_per_case)
        mark = "" if not problems else "  LEAK: " + "; ".join(problems)
        failed += bool(problems)
        tr = "-" if total_grew is None else str(total_grew)
        print(f"{case[0][:58]:58} {n:>8} {1e6 * elapsed / n:>8.2f} {traced:>9} "
              f"{rss_grew // 1024:>8} {tr:>10}{mark}", flush=True)
    print(f"{failed} leaking, {len(cases) - failed} clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

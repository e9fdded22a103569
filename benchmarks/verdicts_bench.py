"""Verdict kernel benchmarks: the parser methods against no-op twins of the same frame.

    cmake -S . -B build/bench -G Ninja -DTOLM_BENCH_MODULE=ON -DTOLM_TESTS=OFF \
          -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v python)"
    cmake --build build/bench -j4
    PYTHONPATH=build/bench python benchmarks/verdicts_bench.py [--batches N] [--only SECTION ...]

Every ratio divides a RustVerdicts method's time by the time of the method of the same name
on tolm_bench_noop.Noop, which has the same parameter matching, receiver borrow, argument
conversions and result shape but does no kernel work; the two are timed in alternating
batches of the same run. A sample is the time per call of one batch of calls; p50 and p99
are taken over the batches.

Sections:
  warm     allowed_mask_at and eos_ok_at at every node of the JSON corpus (memos warm),
           intern_chain of a 50-deep chain that is already interned, and a repeated
           advance_frames (one shift; two reductions then a shift)
  cold     allowed_mask per JSON LALR state (the first corpus chain with that state on
           top, goto states included) right after reset_interning: the chain is interned
           and the mask computed; one call per sample
"""

import argparse
import statistics
import time

import kit_path  # noqa: E402,F401  (tests/ and tests/py on sys.path)

from kit import lalr  # noqa: E402
from noop_module import import_noop  # noqa: E402
from timing import batch_ns, pct  # noqa: E402

tolm_bench_noop = import_noop(__file__)


def compare(label, kernel, noop, args_list, batches, calls_per_batch=400):
    reps = max(1, calls_per_batch // len(args_list))
    for _ in range(20):  # warm both paths and the interpreter's caches
        batch_ns(kernel, args_list, reps), batch_ns(noop, args_list, reps)
    ks, ns = [], []
    for _ in range(batches):
        ks.append(batch_ns(kernel, args_list, reps))
        ns.append(batch_ns(noop, args_list, reps))
    k50, k99, n50, n99 = pct(ks, 50), pct(ks, 99), pct(ns, 50), pct(ns, 99)
    print(f"{label:<44} {k50:8.0f} {k99:8.0f} {n50:8.0f} {n99:8.0f} "
          f"{k50 / n50:7.2f}x {k99 / n99:7.2f}x")


def corpus_stacks(kit, gotos=False):
    """Every stack the JSON corpus passes through between terminals, in order of first
    appearance; with `gotos`, also the stacks inside each advance, after each goto."""
    seen, out = set(), []

    def add(stack):
        if tuple(stack) not in seen:
            seen.add(tuple(stack))
            out.append(stack)

    for _, text in lalr.json_corpus():
        stack = [kit.tables.start]
        for t in kit.terms(text) + [kit.tables.end_id]:
            add(stack)
            trace = []
            stack = kit.sim.advance(stack, t, trace)[0]
            if gotos:
                for inner in trace:
                    add(inner)
    return out


def section_warm(kit, args):
    v = kit.verdicts()
    stacks = corpus_stacks(kit)
    nodes = [v.intern_chain(s) for s in stacks]
    for k in nodes:
        v.allowed_mask_at(k), v.eos_ok_at(k)
    masks = [v.allowed_mask_at(k)[0] for k in nodes]
    typical = statistics.median_low(masks)
    print(f"\n== warm: {len(nodes)} JSON nodes, ns per call ==")
    print(f"{'call':<44} {'p50':>8} {'p99':>8} {'noop p50':>8} {'noop p99':>8} "
          f"{'p50 ratio':>8} {'p99 ratio':>8}")
    node_args = [(k,) for k in nodes]
    compare("allowed_mask_at, every corpus node", v.allowed_mask_at,
            tolm_bench_noop.Noop(width=v.width, value=typical).allowed_mask_at, node_args,
            args.batches)
    compare("eos_ok_at, every corpus node", v.eos_ok_at,
            tolm_bench_noop.Noop().eos_ok_at, node_args, args.batches)

    deep = kit.sim.feed(kit.terms("[" * 49))
    assert len(deep) == 50
    k = v.intern_chain(deep)
    compare("intern_chain, 50-deep chain already interned", v.intern_chain,
            tolm_bench_noop.Noop(value=k).intern_chain, [(deep,)], args.batches)

    names = kit.tables.terminals
    for text, term in (("", "LBRACK"), ("[1", "RBRACK")):
        stack = kit.sim.feed(kit.terms(text))
        k = v.intern_chain(stack)
        t = names.index(term)
        new, pops, frames = v.advance_frames(k, t)
        noop = tolm_bench_noop.Noop(value=new, frames=len(frames))
        label = f"advance_frames {text or 'start'!r} {term}: {pops} pops, {len(frames)} frames"
        compare(label, v.advance_frames, noop.advance_frames, [(k, t)], args.batches)


def section_cold(kit, args):
    v = kit.verdicts()
    noop = tolm_bench_noop.Noop(width=v.width, value=0)
    by_state = {}
    for s in corpus_stacks(kit, gotos=True):
        by_state.setdefault(s[-1], s)
    timer = []
    for _ in range(2000):
        t0 = time.perf_counter_ns()
        timer.append(time.perf_counter_ns() - t0)
    floor = statistics.median(timer)
    print(f"\n== cold: allowed_mask right after reset_interning, {len(by_state)} of "
          f"{kit.tables.n_states} LALR states at the top of a corpus chain, one call per sample, "
          f"{args.cold_samples} samples per state, ns (timer floor {floor:.0f} ns included) ==")
    print(f"{'top state':>9} {'depth':>6} {'set bits':>8} {'p50':>8} {'p99':>8} "
          f"{'noop p50':>8}")
    all50 = []
    for state in sorted(by_state):
        stack = by_state[state]
        ks, ns = [], []
        for _ in range(args.cold_samples):
            v.reset_interning()
            t0 = time.perf_counter_ns()
            mask = v.allowed_mask(stack)
            ks.append(time.perf_counter_ns() - t0)
            t0 = time.perf_counter_ns()
            noop.allowed_mask(stack)
            ns.append(time.perf_counter_ns() - t0)
        all50.append(pct(ks, 50))
        print(f"{state:>9} {len(stack):>6} {bin(mask[0]).count('1'):>8} {pct(ks, 50):>8.0f} "
              f"{pct(ks, 99):>8.0f} {pct(ns, 50):>8.0f}")
    print(f"{'all':>9} {'':>6} {'':>8} {statistics.median(all50):>8.0f} "
          f"{max(all50):>8.0f}  (median and max of the per-state p50s)")


SECTIONS = {"warm": section_warm, "cold": section_cold}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--batches", type=int, default=400)
    p.add_argument("--cold-samples", type=int, default=300)
    p.add_argument("--only", nargs="*", choices=sorted(SECTIONS))
    args = p.parse_args()
    kit = lalr.json_kit()
    for name in args.only or SECTIONS:
        SECTIONS[name](kit, args)


if __name__ == "__main__":
    main()

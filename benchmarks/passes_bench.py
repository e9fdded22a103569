"""CD pass and row benchmarks: warm fill_bits against numpy.copyto of the same row, warm
cd_pass_at against a no-op twin, and cold fills against the walk that made their entry.

    cmake -S . -B build/bench -G Ninja -DTOLM_BENCH_MODULE=ON -DTOLM_TESTS=OFF \
          -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v python)"
    cmake --build build/bench -j4
    PYTHONPATH=build/bench python benchmarks/passes_bench.py [--calls N] [--only SECTION ...]

Sections:
  fill     warm fill_bits (a Memos.row hit) into one row of a 64-row batch bitmask, at the
           gpt2 (50k), cl100k (100k) and o200k (200k) vocabularies, against
           numpy.copyto(out_row, row) of the same row: each call timed on its own, the two
           alternating in blocks of 1,000 calls, N calls each (default 10^5); eos bit set and
           not set, and into a strided row (every second item); the fill_bits no-op (frame
           and `out` checks, no lookup, no copy) for scale
  cdpass   warm cd_pass_at (a Memos.cd hit) at corpus configurations with short, middling
           and long answers, against the cd_pass_at no-op returning bytes of the same length;
           p50 and p99 over batches of calls, as verdicts_bench.py does
  cold     per LALR state of the JSON grammar, gpt2: the first corpus configuration with it
           on top (for a state only ever passed inside an advance, the first stack after such
           a goto, with an empty remainder, marked *): the walk_payload that makes the entry,
           and a cold fill_bits right after reset_interning (allowed terminals, advances, the
           CD pass, the row), median ms
"""

import argparse
import os
import statistics

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import kit_path  # noqa: E402,F401  (tests/ and tests/py on sys.path)

import numpy as np  # noqa: E402

from kit import build_trie, lalr, load_vocab  # noqa: E402
from kit.fit import TokenFit, corpus_configs  # noqa: E402
from kit.lexers import to_words  # noqa: E402
from noop_module import import_noop  # noqa: E402
from timing import alternate, batch_ns, median_ms, pct, timer_floor  # noqa: E402

tolm_bench_noop = import_noop(__file__)

VOCABS = (("gpt2", "50k"), ("cl100k_base", "100k"), ("o200k_base", "200k"))


def kit_and_configs():
    kit = lalr.json_kit()
    return kit, corpus_configs(kit, lalr.json_corpus())


def entry_at(kit, v, walker, config, n_vocab, key):
    stack, rem = config
    mask = to_words(kit.sim.allowed(list(stack)), kit.lexer.width)
    ci, blob = walker.walk_payload(rem, mask)
    h = v.register_blob(blob, ci, key, n_vocab)[0]
    return h, v.intern_chain(list(stack)), ci


def section_fill(args):
    kit, configs = kit_and_configs()
    # Inside a string nearly every token is a ci id: a dense row, the usual warm hit.
    config = next(c for c in configs if c[1].startswith(b'"t'))
    floor = timer_floor()
    print(f"\n== warm fill_bits against numpy.copyto of the same row, {args.calls} calls each, "
          f"ns per call (timer floor {floor:.0f} ns included) ==")
    print(f"{'vocab':<6} {'words':>6} {'case':<18} {'fill p50':>8} {'fill p99':>8} "
          f"{'copy p50':>8} {'copy p99':>8} {'p50 x':>6} {'p99 x':>6} {'noop p50':>8}")
    for name, label in VOCABS:
        vocab = load_vocab(name)
        n_vocab = len(vocab)
        walker = kit.lexer.walker(build_trie(vocab))
        v = kit.verdicts()
        h, k, ci = entry_at(kit, v, walker, config, n_vocab, b"bench")
        w = n_vocab // 32 + 1
        eos = n_vocab - 1
        noop = tolm_bench_noop.Noop()
        batch = np.zeros((64, w), np.uint32)
        wide = np.zeros((64, 2 * w), np.uint32)
        for case, out, e in (("no eos", batch[17], -1), ("eos set", batch[17], eos),
                             ("strided, no eos", wide[17, ::2], -1),
                             ("strided, eos set", wide[17, ::2], eos)):
            v.fill_bits(h, k, e, out)  # the miss that stores the row
            row = np.array(out)
            fill, copy, nop = alternate([(v.fill_bits, (h, k, e, out)), (np.copyto, (out, row)),
                                         (noop.fill_bits, (h, k, e, out))], args.calls)
            print(f"{label:<6} {w:>6} {case:<18} {pct(fill, 50):>8.0f} {pct(fill, 99):>8.0f} "
                  f"{pct(copy, 50):>8.0f} {pct(copy, 99):>8.0f} "
                  f"{pct(fill, 50) / pct(copy, 50):>6.2f} {pct(fill, 99) / pct(copy, 99):>6.2f} "
                  f"{pct(nop, 50):>8.0f}")
        del walker


def section_cdpass(args):
    kit, configs = kit_and_configs()
    vocab = load_vocab("gpt2")
    walker = kit.lexer.walker(build_trie(vocab))
    v = kit.verdicts()
    fit = TokenFit(kit)
    answers = []
    seen = {}
    for stack, rem in configs:
        key = (rem, fit.allowed(stack))
        if key not in seen:
            mask = to_words(key[1], kit.lexer.width)
            ci, blob = walker.walk_payload(rem, mask)
            seen[key] = v.register_blob(blob, ci, repr(key).encode(), len(vocab))[0]
        h = seen[key]
        k = v.intern_chain(list(stack))
        answers.append((len(v.cd_pass_at(h, k)), h, k))
    answers.sort()
    nonzero = [a for a in answers if a[0]]
    picks = [("empty", answers[0]), ("short", nonzero[len(nonzero) // 10]),
             ("median", nonzero[len(nonzero) // 2]), ("long", nonzero[-len(nonzero) // 20]),
             ("longest", nonzero[-1])]
    print(f"\n== warm cd_pass_at against its no-op, {args.batches} batches of {args.reps} calls, "
          f"ns per call ==")
    print(f"{'answer':<8} {'bytes':>7} {'p50':>8} {'p99':>8} {'noop p50':>8} {'noop p99':>8} "
          f"{'p50 x':>6} {'p99 x':>6}")
    for label, (n, h, k) in picks:
        noop = tolm_bench_noop.Noop(nbytes=n)
        ks, ns = [], []
        for _ in range(20):
            batch_ns(v.cd_pass_at, [(h, k)], args.reps), batch_ns(noop.cd_pass_at, [(h, k)], args.reps)
        for _ in range(args.batches):
            ks.append(batch_ns(v.cd_pass_at, [(h, k)], args.reps))
            ns.append(batch_ns(noop.cd_pass_at, [(h, k)], args.reps))
        print(f"{label:<8} {n:>7} {pct(ks, 50):>8.0f} {pct(ks, 99):>8.0f} {pct(ns, 50):>8.0f} "
              f"{pct(ns, 99):>8.0f} {pct(ks, 50) / pct(ns, 50):>6.2f} "
              f"{pct(ks, 99) / pct(ns, 99):>6.2f}")


def section_cold(args):
    kit, configs = kit_and_configs()
    vocab = load_vocab("gpt2")
    walker = kit.lexer.walker(build_trie(vocab))
    v = kit.verdicts()
    by_state = {}
    for stack, rem in configs:
        by_state.setdefault(stack[-1], (stack, rem))
    inside = set()
    for _, text in lalr.json_corpus():
        stack = [kit.tables.start]
        for t in kit.terms(text) + [kit.tables.end_id]:
            trace = []
            stack = kit.sim.advance(stack, t, trace)[0]
            for s in trace:
                if s[-1] not in by_state:
                    by_state[s[-1]] = (tuple(s), b"")
                    inside.add(s[-1])
    w = len(vocab) // 32 + 1
    out = np.zeros(w, np.uint32)
    print(f"\n== cold fill_bits (fresh Memos) against the walk_payload of its entry, gpt2, "
          f"{len(by_state)} of {kit.tables.n_states} JSON states, median of {args.repeat}, ms ==")
    print(f"{'state':>5} {'remainder':<14} {'ci':>6} {'groups':>6} {'cd ids':>6} {'walk':>7} "
          f"{'cold fill':>9} {'ratio':>6}")
    ratios = []
    for state in sorted(by_state):
        stack, rem = by_state[state]
        mask = to_words(kit.sim.allowed(list(stack)), kit.lexer.width)
        walk = median_ms(lambda: walker.walk_payload(rem, mask), args.repeat)
        ci, blob = walker.walk_payload(rem, mask)
        h, _, _, n_groups = v.register_blob(blob, ci, b"cold %d" % state, len(vocab))
        node = []

        def fresh():
            v.reset_interning()
            node[:] = [v.intern_chain(list(stack))]

        fill = median_ms(lambda: v.fill_bits(h, node[0], -1, out), args.repeat, before=fresh)
        n_cd = len(v.cd_pass_at(h, node[0])) // 4
        ratios.append(fill / walk)
        mark = "*" if state in inside else " "
        print(f"{state:>4}{mark} {rem[:14]!r:<14} {len(ci) // 4:>6} {n_groups:>6} {n_cd:>6} "
              f"{walk:>7.3f} {fill:>9.4f} {fill / walk:>6.3f}")
    print(f"ratio: median {statistics.median(ratios):.3f}, max {max(ratios):.3f}")


SECTIONS = {"fill": section_fill, "cdpass": section_cdpass, "cold": section_cold}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--calls", type=int, default=100_000)
    p.add_argument("--batches", type=int, default=400)
    p.add_argument("--reps", type=int, default=400)
    p.add_argument("--repeat", type=int, default=30)
    p.add_argument("--only", nargs="*", choices=sorted(SECTIONS))
    args = p.parse_args()
    for name in args.only or SECTIONS:
        SECTIONS[name](args)


if __name__ == "__main__":
    main()

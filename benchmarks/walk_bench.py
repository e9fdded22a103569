"""Walk benchmarks: per-state walk cost, sliced, parallel and lazy walks.

    python benchmarks/walk_bench.py [--vocab NAME] [--repeat N] [--only SECTION ...]

Sections:
  states    ms per walk and ns per visited trie node for each lexer state (visited nodes are
            counted here, in Python, by the per-token rule: a node is visited when no
            ancestor of it was dropped), and walk_payload against walk
  sliced    the sliced walk (string-interior slice) against the full walk
  parallel  speedup of the parallel walk at 2, 4 and 8 workers, on the real vocabulary and
            on a synthetic 1M-token vocabulary whose first bytes are spread evenly
  lazy      the lazily scanned walker's first (cold) and warm walks against the dense walker
  gil       the interpreter lock during walks inside a string (walk, walk_payload, on 4
            workers): a counting Python thread's rate beside back-to-back walks as a share of
            its rate beside a sleeping thread, and the share of a Python loop's time spent in
            pauses of half a walk or more while another thread walks
"""

import argparse
import os
import random
import time

# The test kit imports numpy, whose BLAS threads would otherwise spin beside the walk pool.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import kit_path  # noqa: E402,F401  (tests/ and tests/py on sys.path)

import tolm_core  # noqa: E402
from kit import STRING_INTERIOR, build_slices, build_trie, decode_trie, json_lexer, load_vocab  # noqa: E402
from kit.model import Lexicon, judge  # noqa: E402
from timing import count_rate, loop_gaps, median_ms  # noqa: E402
from walk_demo import STATES as DEMO_STATES  # noqa: E402

# The demo's lexer states, and one with every terminal allowed.
STATES = DEMO_STATES + [("everything", b"", None)]


def visited_nodes(lexer, nodes, remainder, allowed_bits):
    """Nodes the walk reads: it skips the subtree of every node it drops."""
    decoded = decode_trie(nodes)
    lex = Lexicon(None)
    path = []
    ends = []
    i = visited = 0
    while i < len(decoded):
        while ends and i >= ends[-1]:
            ends.pop()
            path.pop()
        byte, _, size = decoded[i]
        visited += 1
        text = bytes(path) + bytes([byte])
        if judge(lexer, lex, remainder + text, allowed_bits) is None:
            i += size
            continue
        path.append(byte)
        ends.append(i + size)
        i += 1
    return visited


def mask_of(lexer, names):
    return lexer.mask(*(names or lexer.names))


def section_states(lexer, nodes, args):
    w = tolm_core.RustWalker(*lexer.walker_args(nodes))
    print(f"\n== states: sequential walk, {len(nodes) // 8} trie nodes ==")
    print(f"{'state':<17} {'visited':>9} {'ci':>8} {'groups':>7} {'walk ms':>9} {'ns/node':>8} "
          f"{'payload ms':>11} {'payload/walk':>13}")
    for label, remainder, names in STATES:
        mask = mask_of(lexer, names)
        allowed = sum(1 << lexer.index[n] for n in (names or lexer.names))
        n_visited = visited_nodes(lexer, nodes, remainder, allowed)
        ci, groups = w.walk(remainder, mask)
        med = median_ms(lambda: w.walk(remainder, mask), args.repeat, warm=True)
        pmed = median_ms(lambda: w.walk_payload(remainder, mask), args.repeat, warm=True)
        print(f"{label:<17} {n_visited:>9} {len(ci) // 4:>8} {len(groups):>7} {med:>9.3f} "
              f"{med * 1e6 / n_visited:>8.1f} {pmed:>11.3f} {pmed / med:>13.2f}")


def section_sliced(lexer, vocab, nodes, args):
    full = tolm_core.RustWalker(*lexer.walker_args(nodes))
    sliced = tolm_core.RustWalker(*lexer.walker_args(nodes, slices=build_slices(vocab, STRING_INTERIOR)))
    print("\n== sliced walk (string-interior slice) against the full walk ==")
    print(f"{'state':<17} {'full ms':>9} {'sliced ms':>10} {'speedup':>8} {'proof':>6}")
    for label, remainder, names in STATES[:5]:
        mask = mask_of(lexer, names)
        assert sliced.walk(remainder, mask) == full.walk(remainder, mask)
        s0 = sliced.slice_stats()
        fmed = median_ms(lambda: full.walk(remainder, mask), args.repeat, warm=True)
        smed = median_ms(lambda: sliced.walk(remainder, mask), args.repeat, warm=True)
        s1 = sliced.slice_stats()
        held = "holds" if s1[0] > s0[0] else "fails"
        print(f"{label:<17} {fmed:>9.3f} {smed:>10.3f} {fmed / smed:>8.1f} {held:>6}")


def synthetic_vocab(n, seed=1):
    """n distinct tokens whose first bytes spread over 64 values, so top-level subtrees are
    of similar size (real vocabularies put half their trie under ' ')."""
    rng = random.Random(seed)
    alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _"
    out = set()
    while len(out) < n:
        k = rng.randint(2, 9)
        out.add(bytes(rng.choice(alphabet) for _ in range(k)))
    return sorted(out)


def section_parallel(lexer, nodes, args):
    print(f"\n== parallel walk speedup ({os.cpu_count()} processors) ==")
    tries = [(args.vocab, nodes)]
    t0 = time.perf_counter()
    syn = build_trie(synthetic_vocab(1_000_000))
    print(f"(synthetic 1M-token trie: {len(syn) // 8} nodes, built in {time.perf_counter() - t0:.1f} s)")
    tries.append(("synthetic 1M", syn))
    print(f"{'trie':<14} {'state':<17} {'seq ms':>8} " + " ".join(f"{f'{k}w ms':>8} {'x':>5}" for k in (2, 4, 8)))
    for name, t in tries:
        w = tolm_core.RustWalker(*lexer.walker_args(t))
        for label, remainder, names in (STATES[2], STATES[-1]):
            mask = mask_of(lexer, names)
            os.environ["TOLM_WALK_THREADS"] = "0"
            want = w.walk(remainder, mask)
            seq = median_ms(lambda: w.walk(remainder, mask), args.repeat, warm=True)
            cells = []
            for k in (2, 4, 8):
                os.environ["TOLM_WALK_THREADS"] = str(k)
                assert w.walk(remainder, mask) == want
                par = median_ms(lambda: w.walk(remainder, mask), args.repeat, warm=True)
                cells.append(f"{par:>8.3f} {seq / par:>5.2f}")
            os.environ["TOLM_WALK_THREADS"] = "0"
            print(f"{name:<14} {label:<17} {seq:>8.3f} " + " ".join(cells))
    # Below TOLM_WALK_PAR_MIN a parallel setting must cost nothing.
    small = build_trie(synthetic_vocab(1500))
    w = tolm_core.RustWalker(*lexer.walker_args(small))
    mask = mask_of(lexer, None)
    os.environ["TOLM_WALK_THREADS"] = "0"
    seq = median_ms(lambda: w.walk(b"", mask), args.repeat * 10, warm=True)
    os.environ["TOLM_WALK_THREADS"] = "8"
    os.environ["TOLM_WALK_PAR_MIN"] = str(10 * len(small) // 8)
    par = median_ms(lambda: w.walk(b"", mask), args.repeat * 10, warm=True)
    os.environ.pop("TOLM_WALK_PAR_MIN")
    os.environ["TOLM_WALK_THREADS"] = "0"
    print(f"trie of {len(small) // 8} nodes below par_min: sequential {seq * 1e3:.1f} us, "
          f"with TOLM_WALK_THREADS=8 {par * 1e3:.1f} us")


def section_lazy(lexer, nodes, args):
    dense = tolm_core.RustWalker(*lexer.walker_args(nodes))
    print("\n== lazy scanner against the dense scanner ==")
    print(f"{'kinds':<7} {'state':<17} {'dense ms':>9} {'cold ms':>8} {'warm ms':>8} {'warm/dense':>11}")
    for kinds in ("dense", "nfa", "mixed"):
        args_lazy = lexer.walker_args(nodes, lazy=kinds)
        warm_w = tolm_core.RustWalker(*args_lazy)
        for label, remainder, names in STATES:
            mask = mask_of(lexer, names)
            cold_w = tolm_core.RustWalker(*args_lazy)
            t0 = time.perf_counter()
            got = cold_w.walk(remainder, mask)
            cold = (time.perf_counter() - t0) * 1e3
            assert got == dense.walk(remainder, mask)
            dmed = median_ms(lambda: dense.walk(remainder, mask), args.repeat, warm=True)
            wmed = median_ms(lambda: warm_w.walk(remainder, mask), args.repeat, warm=True)
            print(f"{kinds:<7} {label:<17} {dmed:>9.3f} {cold:>8.3f} {wmed:>8.3f} {wmed / dmed:>11.2f}")


def section_gil(lexer, nodes, args):
    # Inside a string: the one state whose walk is far longer than a switch interval.
    w = tolm_core.RustWalker(*lexer.walker_args(nodes))
    label, remainder, names = STATES[2]
    mask = mask_of(lexer, names)
    print(f"\n== the interpreter lock during walks ({label}) ==")
    idle, _ = count_rate(1.0)
    print(f"counting thread beside a sleeping one: {idle:,.0f}/s")
    print(f"{'call':<22} {'ms':>8} {'calls':>6} {'counting':>9} {'max pause ms':>13} {'paused':>7}")
    for name, threads, fn in [("walk", "0", w.walk), ("walk_payload", "0", w.walk_payload),
                              ("walk on 4 workers", "4", w.walk)]:
        os.environ["TOLM_WALK_THREADS"] = threads
        med = median_ms(lambda: fn(remainder, mask), args.repeat, warm=True)
        busy, calls = count_rate(1.0, lambda: fn(remainder, mask))
        gaps = loop_gaps(lambda: fn(remainder, mask), args.repeat)
        paused = sum(g for g in gaps if g * 1e3 >= med / 2) / sum(gaps)
        print(f"{name:<22} {med:>8.3f} {calls:>6} {busy / idle:>9.0%} {gaps[-1] * 1e3:>13.3f} "
              f"{paused:>7.1%}")
    os.environ["TOLM_WALK_THREADS"] = "0"
    print("(counting: the counting thread's rate beside back-to-back calls, as a share of its rate\n"
          " beside a sleeping thread; paused: the share of a Python loop's time spent in pauses of\n"
          " half a call or more while another thread makes the calls. A call that kept the lock\n"
          " would leave the counting thread a switch interval per call, and the loop paused most\n"
          " of the time)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vocab", default="o200k_base")
    ap.add_argument("--repeat", type=int, default=30)
    ap.add_argument("--only", nargs="*", default=["states", "sliced", "parallel", "lazy", "gil"])
    args = ap.parse_args()
    os.environ.pop("TOLM_WALK_THREADS", None)
    vocab = load_vocab(args.vocab)
    nodes = build_trie(vocab)
    lexer = json_lexer()
    print(f"vocabulary {args.vocab}: {len(nodes) // 8} trie nodes; JSON lexer {lexer.n_states} states")
    if "states" in args.only:
        section_states(lexer, nodes, args)
    if "sliced" in args.only:
        section_sliced(lexer, vocab, nodes, args)
    if "parallel" in args.only:
        section_parallel(lexer, nodes, args)
    if "lazy" in args.only:
        section_lazy(lexer, nodes, args)
    if "gil" in args.only:
        section_gil(lexer, nodes, args)


if __name__ == "__main__":
    main()

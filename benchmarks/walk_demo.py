"""Walk benchmark by lexer state: a real vocabulary through a JSON lexer.

Builds the byte trie of a real tokenizer vocabulary (o200k_base by default, about 200k
tokens) and a dense JSON lexer, constructs a RustWalker and reports construction time and
memory, then walks a few lexer states and reports, per state, the context-independent
tokens, the context-dependent groups and the walk time.

    python benchmarks/walk_demo.py [--vocab NAME] [--repeat N]
"""

import argparse
import os
import time

# The test kit imports numpy, whose BLAS threads would otherwise spin beside the walk pool.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import kit_path  # noqa: E402,F401  (tests/ and tests/py on sys.path)

import tolm_core  # noqa: E402
from kit import build_trie, json_lexer, load_vocab  # noqa: E402
from timing import best_ms  # noqa: E402
from walk_helpers import heap_bytes  # noqa: E402

VALUE_START = ("LBRACE", "LBRACK", "STRING", "NUMBER", "TRUE", "FALSE", "NULL")

# (label, remainder, allowed terminals)
STATES = [
    ("value start", b"", VALUE_START),
    ("after key", b"", ("COLON",)),
    ("inside a string", b'"abc', ("STRING",)),
    ("after an escape", b'"a\\', ("STRING",)),
    ("inside a number", b"12", ("NUMBER", "COMMA", "RBRACE", "RBRACK")),
    ("keyword prefix", b"tr", ("TRUE",)),
    ("after a value", b"", ("COMMA", "RBRACE", "RBRACK")),
    ("whitespace", b" ", VALUE_START),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vocab", default="o200k_base")
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()

    vocab = load_vocab(args.vocab)
    nodes = build_trie(vocab)
    lexer = json_lexer()
    wargs = lexer.walker_args(nodes)
    print(f"vocabulary {args.vocab}: {sum(v is not None for v in vocab)} tokens, "
          f"{len(nodes) // 8} trie nodes ({len(nodes) / 2**20:.1f} MiB); "
          f"JSON lexer: {lexer.n_terminals} terminals, {lexer.n_states} DFA states")

    walkers = []
    best = float("inf")
    heap0 = heap_bytes()
    for _ in range(5):
        t0 = time.perf_counter()
        walkers.append(tolm_core.RustWalker(*wargs))
        best = min(best, time.perf_counter() - t0)
    heap1 = heap_bytes()
    walker = walkers[0]
    owned = "" if heap0 is None else f"; {(heap1 - heap0) / len(walkers) / 2**20:.2f} MiB of tables per walker"
    print(f"construction: {best * 1e3:.2f} ms (best of {len(walkers)}), "
          f"{len(nodes) / best / 2**30:.2f} GiB/s of trie{owned}")
    del walkers[1:]

    print(f"\n{'state':<18} {'remainder':<10} {'ci tokens':>10} {'CD groups':>10} "
          f"{'CD tokens':>10} {'walk ms':>9} {'payload ms':>11}")
    for label, remainder, names in STATES:
        mask = lexer.mask(*names)
        ci, groups = walker.walk(remainder, mask)
        n_ci = len(ci) // 4
        n_cd = sum(len(g[3]) for g in groups)
        ms = best_ms(lambda: walker.walk(remainder, mask), args.repeat)
        pms = best_ms(lambda: walker.walk_payload(remainder, mask), args.repeat)
        print(f"{label:<18} {remainder!r:<10} {n_ci:>10} {len(groups):>10} {n_cd:>10} "
              f"{ms:>9.3f} {pms:>11.3f}")
    threads = os.environ.get("TOLM_WALK_THREADS", "0")
    print(f"\n(TOLM_WALK_THREADS={threads}; times are the best of {args.repeat} walks)")


if __name__ == "__main__":
    main()

"""Decoding demo: JSON documents decoded token by token through the kernel's sessions.

Builds a RustWalker (a real vocabulary's trie, the JSON lexer, string-interior slice tables)
and a RustVerdicts (the JSON grammar's LALR tables made with Lark, the same lexer), then
decodes documents exactly as a serving engine steps a batch: per sequence and token a fill
of its row of a (B, ceil(V / 32)) uint32 bitmask, the miss path (walk inputs, the entry
cache, walk and register on a cache miss, bind) when the configuration is not bound yet,
the choice of a token from the row, and session_accept. Two drivers: seeded random choice
among the allowed tokens, and replay of real JSON documents tokenised as the model would
(every token must be in its row). Every document must parse with json.loads, and every
replay must reproduce its document; the exit status is 1 otherwise.

    python benchmarks/decode_demo.py [--vocab NAME] [--docs N] [--seed S] [--batch B]
                                     [--driver random|replay|both] [--node-cap N]
                                     [--no-skip]
"""

import argparse
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import kit_path  # noqa: E402,F401  (tests/ and tests/py on sys.path)

from kit import VOCABS  # noqa: E402
from decoding import (Decoder, DecodingPair, RandomJson, Replay, replay_documents,  # noqa: E402
                      tokenizer)
from decoding.summary import summary  # noqa: E402


def positive(text):
    """An argparse type: an int of at least 1."""
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {n}")
    return n


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    ap.add_argument("--vocab", default="o200k_base", choices=VOCABS, help="vocabulary")
    ap.add_argument("--docs", type=positive, default=30, help="documents per driver")
    ap.add_argument("--seed", type=int, default=0, help="seed of the random driver and of "
                    "the generated replay documents")
    ap.add_argument("--batch", type=positive, default=8, help="sequences decoded together (B)")
    ap.add_argument("--driver", default="both", choices=("random", "replay", "both"),
                    help="which drivers choose the tokens")
    ap.add_argument("--node-cap", type=positive, default=1 << 20,
                    help="interned nodes at which reset_interning is called")
    ap.add_argument("--no-skip", dest="skip", action="store_false",
                    help="take the walk inputs at every miss (no skip inside open lexemes)")
    return ap.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)

    t0 = time.perf_counter()
    pair = DecodingPair(args.vocab)
    print(f"{args.vocab}: {sum(b is not None for b in pair.vocab)} tokens, V = {pair.n_vocab} "
          f"(end of sequence {pair.eos}), {pair.n_trie_nodes} trie nodes; JSON grammar: "
          f"{pair.kit.tables.n_states} LALR states, {pair.lexer.n_states} lexer states; "
          f"set up in {time.perf_counter() - t0:.1f} s (objects {pair.build_s * 1e3:.0f} ms)")
    print(f"batch bitmask: ({args.batch}, {pair.row_words}) uint32; node cap {args.node_cap}")

    failed = False
    drivers = ("random", "replay") if args.driver == "both" else (args.driver,)
    for name in drivers:
        dec = Decoder(pair, batch=args.batch, node_cap=args.node_cap, skip=args.skip)
        if name == "random":
            driver = RandomJson(pair, args.docs, seed=args.seed)
            what = "random choice"
        else:
            docs = replay_documents(args.docs, seed=args.seed, corpus=True)
            driver = Replay(docs, tokenizer(args.vocab))
            what = "replay of real documents"
        report = dec.run(driver)
        print(f"\n== {what}, B = {args.batch} ==")
        print(summary(report))
        failed |= bool(report.failures)
    print("\nall documents parse" + (" and every replay reproduces its document"
                                     if "replay" in drivers else "") if not failed else
          "\nFAILED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

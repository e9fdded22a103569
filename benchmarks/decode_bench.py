"""Decoding benchmark: the whole decoding step on o200k, as a serving engine sees it.

    python benchmarks/decode_bench.py [--vocab NAME] [--only SECTION ...]

Every section runs the decoding loop of benchmarks/decoding (the demo's), timing each step
with perf_counter_ns around the calls themselves: the whole step is the fill, with the miss
path when the configuration is not bound (walk inputs, the entry cache, a walk and a
registration when the cache misses, the bind, the fill); session_accept is timed on its own.

Sections:
  replay    30 generated documents (long strings, escapes, unicode, numbers) replayed as
            tiktoken tokenises them, one session at a time and then B = 32: whole step,
            warm fill, miss path and session_accept percentiles, tokens/s, hit rates
  copyto    warm session_fill at bound configurations met by the replay (inside a string,
            after a number, where the document may end) against numpy.copyto of the same row
            into the same batch row, alternating in blocks of 1,000 calls
  rss       the random driver over 10^4 documents of about 400 tokens on one pair of objects,
            RSS after 5 x 10^3 and after 10^4 documents, with the resets at the node cap and
            the memo sizes reached
  profile   cProfile of the replay's Python side, per function, and the share of the
            miss path's time in each kernel call
"""

import argparse
import cProfile
import os
import pstats
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402

from decoding import Decoder, DecodingPair, RandomJson, Replay, generated, tokenizer  # noqa: E402
from decoding.driver import rss_bytes  # noqa: E402
from decoding.summary import percentiles, summary  # noqa: E402
from timing import alternate, timer_floor  # noqa: E402


def replay_docs(args):
    return generated(args.docs, seed=args.seed)


def section_replay(pair, args):
    docs = replay_docs(args)
    tok = tokenizer(pair.vocab_name)
    for batch in (1, 32):
        # A fresh pair per run: the first pass over the documents is the one that misses.
        p = DecodingPair(pair.vocab_name) if batch != 1 else pair
        report = Decoder(p, batch=batch, node_cap=args.node_cap).run(Replay(docs, tok))
        print(f"\n== replay of {len(docs)} generated documents, B = {batch} ==")
        print(summary(report))
        if report.failures:
            raise SystemExit(1)


def section_copyto(pair, args):
    print("\n== warm session_fill against numpy.copyto of the same row, ns per call ==")
    docs = replay_docs(args)[:3]
    tok = tokenizer(pair.vocab_name)
    v = pair.verdicts
    picked = {}

    def observe(dec, slot):
        st = v.session_state(slot.sid)
        rem, status = st[1], st[2]
        kind = ("inside a string" if rem[:1] == b'"' else
                "after a number" if rem[:1] in b"-0123456789" else "other")
        if status == 1:
            kind = "may end (eos bit)"
        if kind not in picked and len(slot.job.out) > 20:
            # Keep the session: a second one at the same configuration is filled later.
            sid = v.session_new(pair.start_chain, pair.eos)
            for t in slot.job.out:
                v.session_accept(sid, t)
            picked[kind] = (sid, len(rem))

    bitmask = np.zeros((64, pair.row_words), np.uint32)
    Decoder(pair, batch=1, observe=observe).run(Replay(docs, tok))
    print(f"{'configuration':<22} {'rem':>5} {'fill p50':>9} {'fill p99':>9} {'copy p50':>9} "
          f"{'copy p99':>9} {'p50 x':>6} {'p99 x':>6}")
    out = bitmask[17]
    for kind, (sid, n_rem) in sorted(picked.items()):
        assert v.session_fill(sid, out) >= 0
        row = np.array(out)
        fill, copy = alternate([(v.session_fill, (sid, out)), (np.copyto, (out, row))],
                               args.calls)
        f50, _, f99, _ = percentiles(fill)
        c50, _, c99, _ = percentiles(copy)
        print(f"{kind:<22} {n_rem:>5} {f50:>9.0f} {f99:>9.0f} {c50:>9.0f} {c99:>9.0f} "
              f"{f50 / c50:>6.2f} {f99 / c99:>6.2f}")
    print(f"(timer floor {timer_floor():.0f} ns, included in every sample)")


class Discard(list):
    """A latency list that keeps nothing: over millions of steps the lists would be most of
    the growth the RSS section is there to bound."""

    def append(self, _):
        pass


def section_rss(pair, args):
    print(f"\n== RSS over {args.rss_docs} random documents (budget {args.rss_budget} tokens), "
          f"node cap {args.rss_node_cap} ==")
    p = DecodingPair(pair.vocab_name)
    dec = Decoder(p, batch=8, node_cap=args.rss_node_cap)
    r = dec.report
    r.warm, r.miss, r.walked, r.accept = Discard(), Discard(), Discard(), Discard()
    half = args.rss_docs // 2
    marks = []
    driver = RandomJson(p, half, seed=args.seed, budget=args.rss_budget)
    for part in range(2):
        driver.n_docs = half * (part + 1)
        r = dec.run(driver)
        st = p.verdicts.session_stats()
        marks.append((r.docs, rss_bytes()))
        print(f"after {r.docs} documents ({r.tokens} tokens, {r.seconds:.0f} s): RSS "
              f"{rss_bytes() / 2**20:.0f} MiB; resets {r.resets}, interned nodes "
              f"{p.verdicts.intern_count()}, bindings {st['bindings']}, entries {r.entries}, "
              f"failures {len(r.failures)}")
    print(f"RSS at {marks[1][0]} / RSS at {marks[0][0]} documents: {marks[1][1] / marks[0][1]:.3f}")


def section_profile(pair, args):
    print("\n== profile of the replay's Python side (cProfile, tottime) ==")
    p = DecodingPair(pair.vocab_name)
    docs = replay_docs(args)[:10]
    dec = Decoder(p, batch=1, node_cap=args.node_cap)
    prof = cProfile.Profile()
    prof.enable()
    dec.run(Replay(docs, tokenizer(pair.vocab_name)))
    prof.disable()
    pstats.Stats(prof).sort_stats("tottime").print_stats(14)


SECTIONS = {"replay": section_replay, "copyto": section_copyto, "rss": section_rss,
            "profile": section_profile}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vocab", default="o200k_base")
    ap.add_argument("--docs", type=int, default=30)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--node-cap", type=int, default=1 << 20)
    ap.add_argument("--calls", type=int, default=100_000)
    ap.add_argument("--rss-docs", type=int, default=10_000)
    ap.add_argument("--rss-node-cap", type=int, default=2_000)
    ap.add_argument("--rss-budget", type=int, default=400,
                    help="the random documents' length budget in tokens")
    ap.add_argument("--only", nargs="*", choices=sorted(SECTIONS))
    args = ap.parse_args()
    pair = DecodingPair(args.vocab)
    for name in args.only or SECTIONS:
        SECTIONS[name](pair, args)


if __name__ == "__main__":
    main()

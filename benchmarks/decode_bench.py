"""Decoding benchmark: the whole decoding step on o200k, as a serving engine sees it.

    python benchmarks/decode_bench.py [--vocab NAME] [--no-skip] [--only SECTION ...]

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
            the memo sizes reached; then RSS after malloc_trim(0), and after reset_interning,
            clear_bindings and malloc_trim(0) (the memory must come back)
  long      documents whose one value is a string of 1K, 5K, 20K and 50K characters (code
            and prose), replayed at B = 1 on fresh objects per length: whole step p50, p99
            and max, the max without the steps that walked, session_accept p50 and max, and
            RSS growth per string after malloc_trim(0) (a second pass on fresh objects that
            keeps no latencies)
  accepts   about 10^6 session_accept calls (no fills) of short generated documents in
            turn on one verdicts object, at B = 1 and interleaved over 128 sessions: the
            largest accepts and the accept index at which each happened; then the whole
            decoding step over the same documents at B = 1
  profile   cProfile of the replay's Python side, per function, and the share of the
            miss path's time in each kernel call
"""

import argparse
import cProfile
import os
import pstats
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import kit_path  # noqa: E402,F401  (tests/ and tests/py on sys.path)

import numpy as np  # noqa: E402

from decoding import Decoder, DecodingPair, RandomJson, Replay, generated, tokenizer  # noqa: E402
from decoding.documents import long_string_documents  # noqa: E402
from decoding.driver import rss_bytes, trimmed_rss_bytes  # noqa: E402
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
        dec = Decoder(p, batch=batch, node_cap=args.node_cap, skip=args.skip)
        report = dec.run(Replay(docs, tok))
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
    Decoder(pair, batch=1, observe=observe, skip=args.skip).run(Replay(docs, tok))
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


def keep_no_latencies(report):
    for name in ("warm", "miss", "walked", "cached", "accept", "steps"):
        setattr(report, name, Discard())


def mib(n):
    return n / 2**20


def section_rss(pair, args):
    print(f"\n== RSS over {args.rss_docs} random documents (budget {args.rss_budget} tokens), "
          f"node cap {args.rss_node_cap} ==")
    p = DecodingPair(pair.vocab_name)
    dec = Decoder(p, batch=8, node_cap=args.rss_node_cap, skip=args.skip)
    keep_no_latencies(dec.report)
    start = trimmed_rss_bytes()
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
    trimmed = trimmed_rss_bytes()
    p.verdicts.reset_interning()
    p.verdicts.clear_bindings()
    after = trimmed_rss_bytes()
    print(f"RSS before the run (trimmed) {mib(start):.0f} MiB; after it {mib(marks[1][1]):.0f}, "
          f"after malloc_trim(0) {mib(trimmed):.0f}, after reset_interning, clear_bindings and "
          f"malloc_trim(0) {mib(after):.0f} MiB: {mib(after - start):+.0f} MiB kept")


LONG_LENGTHS = (1_000, 5_000, 20_000, 50_000)


def long_docs(n_chars, args):
    return long_string_documents(n_chars, max(args.long_min, -(-args.long_chars // n_chars)),
                                 seed=args.seed)


def fmt_us(ns):
    return f"{ns / 1e3:.2f}" if ns < 1e5 else f"{ns / 1e6:.1f}ms"


def section_long(pair, args):
    print(f"\n== long strings: one string value of n characters per document (code, prose), "
          f"B = 1, fresh objects per length; latencies in us ==")
    print(f"{'chars':>6} {'docs':>4} {'steps':>7} {'walks':>5} {'skips':>6} | {'step p50':>8} "
          f"{'x 1K':>5} {'p99':>7} {'max':>7} {'no-walk max':>11} | {'accept p50':>10} "
          f"{'max':>7} | {'RSS MiB/string':>14} {'max':>6}")
    tok = tokenizer(pair.vocab_name)
    first_p50 = None
    for n_chars in LONG_LENGTHS:
        docs = long_docs(n_chars, args)
        dec = Decoder(DecodingPair(pair.vocab_name), batch=1, node_cap=args.node_cap,
                      skip=args.skip)
        r = dec.run(Replay(docs, tok))
        if r.failures:
            print(summary(r))
            raise SystemExit(1)
        p50, _, p99, mx = percentiles(r.steps)
        calm = max(r.warm + r.cached)
        a50, _, _, amx = percentiles(r.accept)
        first_p50 = first_p50 or p50
        skips = r.skips / max(1, r.lookups)
        del dec, r

        # RSS on fresh objects, keeping no latencies: per document, after malloc_trim(0).
        dec = Decoder(DecodingPair(pair.vocab_name), batch=1, node_cap=args.node_cap,
                      skip=args.skip)
        keep_no_latencies(dec.report)
        growth = []
        for doc in docs:
            replay = Replay([doc], tok)
            before = trimmed_rss_bytes()
            dec.run(replay)
            growth.append(trimmed_rss_bytes() - before)
        r = dec.report
        print(f"{n_chars:>6} {len(docs):>4} {r.tokens:>7} {r.walks:>5} {skips:>6.1%} | "
              f"{fmt_us(p50):>8} {p50 / first_p50:>5.2f} {fmt_us(p99):>7} {fmt_us(mx):>7} "
              f"{fmt_us(calm):>11} | {fmt_us(a50):>10} {fmt_us(amx):>7} | "
              f"{mib(sum(growth)) / len(docs):>14.2f} {mib(max(growth)):>6.2f}")
        del dec


def accept_docs(args, tok):
    """(name, text, token ids) of short generated documents, until their tokens and an
    end-of-sequence id each make args.accepts."""
    out, total, chunk = [], 0, 0
    while total < args.accepts:
        for i, (_, text) in enumerate(generated(256, seed=args.seed * 7919 + chunk,
                                                scale=args.accepts_scale)):
            if total >= args.accepts:
                break
            ids = tok(text.encode())
            out.append((f"short-{chunk}-{i}", text, ids))
            total += len(ids) + 1
        chunk += 1
    return out


def largest(samples, k=6):
    """'x ms @ index' of the k largest samples, by index."""
    a = np.asarray(samples, np.int64)
    top = np.sort(np.argpartition(a, -k)[-k:]) if len(a) > k else np.arange(len(a))
    return ", ".join(f"{a[i] / 1e6:.2f} ms @ {i:,}" for i in top)


def timed_accepts(pair, token_lists, batch):
    """ns of every session_accept, in order: the documents' tokens and an end-of-sequence id
    each, B sessions interleaved one token at a time (a finished one takes the next
    document)."""
    v, eos, chain = pair.verdicts, pair.eos, pair.start_chain
    pc = time.perf_counter_ns
    lat = []
    docs = iter(token_lists)

    def start():
        ids = next(docs, None)
        return None if ids is None else [v.session_new(chain, eos), ids + [eos], 0]

    active = [s for s in (start() for _ in range(batch)) if s is not None]
    while active:
        still = []
        for s in active:
            sid, ids, i = s
            t0 = pc()
            res = v.session_accept(sid, ids[i])
            lat.append(pc() - t0)
            if res == 0:
                raise SystemExit(f"session_accept rejected token {i} of a document")
            s[2] = i + 1
            if s[2] < len(ids):
                still.append(s)
                continue
            v.session_free(sid)
            s = start()
            if s is not None:
                still.append(s)
        active = still
    return lat


def section_accepts(pair, args):
    tok = tokenizer(pair.vocab_name)
    docs = accept_docs(args, tok)
    token_lists = [ids for _, _, ids in docs]
    n = sum(len(t) + 1 for t in token_lists)
    print(f"\n== {n:,} session_accept calls (no fills) of {len(token_lists)} short generated "
          f"documents in turn, on one verdicts object; latencies in us ==")
    for batch in (1, 128):
        p = DecodingPair(pair.vocab_name)
        lat = timed_accepts(p, token_lists, batch)
        p50, _, p99, mx = percentiles(lat)
        over = sum(1 for x in lat if x > 1_000_000)
        print(f"B = {batch:>3}: p50 {fmt_us(p50)}, p99 {fmt_us(p99)}, max {fmt_us(mx)}, "
              f"{over} over 1 ms; largest: {largest(lat)}")
        del p, lat
    p = DecodingPair(pair.vocab_name)
    r = Decoder(p, batch=1, node_cap=args.node_cap, skip=args.skip).run(
        Replay([(name, text) for name, text, _ in docs], tok))
    if r.failures:
        print(summary(r))
        raise SystemExit(1)
    whole = np.asarray(r.steps, np.int64) + np.asarray(r.accept, np.int64)
    walked = np.zeros(len(whole), bool)
    walked[r.walk_steps] = True
    calm = np.where(walked, 0, whole)
    p50, _, p99, mx = percentiles(whole.tolist())
    print(f"whole step (fill or miss path, then session_accept), B = 1: p50 {fmt_us(p50)}, "
          f"p99 {fmt_us(p99)}, max {fmt_us(mx)} ({r.walks} steps walked); without them, "
          f"max {fmt_us(calm.max())}, {(calm > 1_000_000).sum()} over 1 ms; largest: "
          f"{largest(calm)}")


def section_profile(pair, args):
    print("\n== profile of the replay's Python side (cProfile, tottime) ==")
    p = DecodingPair(pair.vocab_name)
    docs = replay_docs(args)[:10]
    dec = Decoder(p, batch=1, node_cap=args.node_cap, skip=args.skip)
    prof = cProfile.Profile()
    prof.enable()
    dec.run(Replay(docs, tokenizer(pair.vocab_name)))
    prof.disable()
    pstats.Stats(prof).sort_stats("tottime").print_stats(14)


SECTIONS = {"replay": section_replay, "copyto": section_copyto, "rss": section_rss,
            "profile": section_profile, "long": section_long, "accepts": section_accepts}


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
    ap.add_argument("--long-chars", type=int, default=200_000,
                    help="characters of long strings per length (at least --long-min strings)")
    ap.add_argument("--long-min", type=int, default=4)
    ap.add_argument("--accepts", type=int, default=1_000_000,
                    help="session_accept calls of the accepts section")
    ap.add_argument("--accepts-scale", type=float, default=0.2,
                    help="string lengths of the accepts section's documents, against replay's")
    ap.add_argument("--no-skip", dest="skip", action="store_false",
                    help="take the walk inputs at every miss (no skip inside open lexemes)")
    ap.add_argument("--only", nargs="*", choices=sorted(SECTIONS))
    args = ap.parse_args()
    pair = DecodingPair(args.vocab)
    for name in args.only or SECTIONS:
        SECTIONS[name](pair, args)


if __name__ == "__main__":
    main()

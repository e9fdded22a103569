"""Entry registration benchmarks: register_blob against the walk that made its blob, the
interpreter lock during register_blob, and entry_id_hex against numpy + hashlib.

    python benchmarks/entries_bench.py [--vocab NAME] [--repeat N] [--only SECTION ...]

Sections:
  grid     every state of the JSON grid (remainders x allowed masks) on a walker with the
           string-interior slice tables, as served: walk_payload and register_blob of its
           result (median ms), their ratio, entries/s and MB/s (blob + ci bytes) of
           register_blob; sliced states are marked
  gil      a Python thread counting in a loop: its rate while the main thread sleeps, and
           while the main thread runs back-to-back register_blob calls of the string-interior
           walk; the ratio estimates the share of register_blob spent outside the lock
  entryid  entry_id_hex against numpy building the same payload plus hashlib.blake2b over
           key, tag and payload: bitmap, complement and list payloads of 10^5 or more ids
"""

import argparse
import hashlib
import os
import statistics
import struct

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import kit_path  # noqa: E402,F401  (tests/ and tests/py on sys.path)

import numpy as np  # noqa: E402

import tolm_core  # noqa: E402
from kit import STRING_INTERIOR, build_slices, build_trie, json_lexer, load_vocab  # noqa: E402
from walk_helpers import REMAINDERS, masks  # noqa: E402
from timing import count_rate, median_ms  # noqa: E402


def verdicts(lexer):
    return tolm_core.RustVerdicts(b"", b"", 0, lexer.n_terminals, b"", 0, [], 0, lexer.ignored_mask,
                                  lexer.literal_mask, lexer.trans, lexer.live, lexer.dfa_start)


def section_grid(lexer, walker, n_vocab, args):
    print("\n== register_blob against walk_payload, JSON grid ==")
    print(f"{'state':<30} {'ci':>7} {'groups':>6} {'walk ms':>8} {'reg ms':>8} {'ratio':>6} "
          f"{'entries/s':>10} {'MB/s':>7}")
    ratios = []
    for rid, rem in REMAINDERS:
        for mid, mask in masks(lexer):
            s0 = walker.slice_stats()
            ci, blob = walker.walk_payload(rem, mask)
            sliced = walker.slice_stats()[0] > s0[0]
            walk_ms = median_ms(lambda: walker.walk_payload(rem, mask), args.repeat, warm=True)
            v = verdicts(lexer)
            keys = iter(range(10**9))
            reg_ms = median_ms(lambda: v.register_blob(blob, ci, b"%d" % next(keys), n_vocab),
                               args.repeat, warm=True)
            ratio = reg_ms / walk_ms
            if not sliced:
                ratios.append(ratio)
            mb = (len(blob) + len(ci)) / 1e6
            name = f"{rid}, {mid}" + (" (sliced)" if sliced else "")
            print(f"{name:<30} {len(ci) // 4:>7} {blob[5] | blob[6] << 8:>6} {walk_ms:>8.3f} "
                  f"{reg_ms:>8.3f} {ratio:>6.3f} {1e3 / reg_ms:>10.0f} {mb / reg_ms * 1e3:>7.0f}")
    print(f"full-walk states: register_blob / walk_payload at most {max(ratios):.3f}, "
          f"median {statistics.median(ratios):.3f}")


def section_gil(lexer, walker, n_vocab, args):
    print("\n== the interpreter lock during register_blob (string-interior walk) ==")
    ci, blob = walker.walk_payload(b'"ab', lexer.mask("STRING"))
    v = verdicts(lexer)
    one = median_ms(lambda: v.register_blob(blob, ci, b"k", n_vocab), args.repeat, warm=True)
    print(f"walk result: {len(ci) // 4} ci ids, {blob[5] | blob[6] << 8} groups, "
          f"{len(blob)} blob bytes; register_blob {one:.3f} ms (median)")
    idle, _ = count_rate(1.0)
    keys = iter(range(10**9))
    busy, calls = count_rate(1.0, lambda: v.register_blob(blob, ci, b"%d" % next(keys), n_vocab))
    print(f"counting thread: {idle:,.0f}/s idle, {busy:,.0f}/s beside {calls} register_blob calls "
          f"({busy / idle:.0%} of idle)")
    # A stream of larger entries: the same walk's groups repeated.
    big = blob[:5] + struct.pack("<I", 200 * struct.unpack_from("<I", blob, 5)[0]) + blob[9:] * 200
    big_ms = median_ms(lambda: v.register_blob(big, ci, b"big", n_vocab), args.repeat, warm=True)
    busy, calls = count_rate(1.0, lambda: v.register_blob(big, ci, b"b%d" % next(keys), n_vocab))
    print(f"x200 groups ({len(big) / 1e6:.1f} MB blob, {big_ms:.2f} ms each): {busy:,.0f}/s beside "
          f"{calls} calls ({busy / idle:.0%} of idle)")


def section_entryid(args):
    print("\n== entry_id_hex against numpy building the payload + hashlib.blake2b ==")
    rng = np.random.default_rng(7)
    key = b"('json', 'value', 42)"
    cases = [  # (name, V, ids)
        ("10^5 of 200k, sorted: bitmap", 200_000,
         np.sort(rng.choice(200_000, size=100_000, replace=False))),
        ("190k of 200k, sorted: complement", 200_000,
         np.sort(rng.choice(200_000, size=190_000, replace=False))),
        ("10^5 of 10^7, sorted: list", 10_000_000,
         np.sort(rng.choice(10_000_000, size=100_000, replace=False))),
        ("10^5 of 10^7, shuffled: list", 10_000_000,
         rng.choice(10_000_000, size=100_000, replace=False)),
    ]
    for name, v, ids in cases:
        ids = ids.astype("<i4")
        ci = ids.tobytes()

        def with_numpy():
            n = len(ids)
            size_list, size_comp, size_bits = 4 * n, 4 * (v - n), (v + 7) // 8
            if size_comp < size_list:
                tag = 2 if size_bits < size_comp else 1
            else:
                tag = 2 if size_bits < size_list else 0
            if tag == 0:
                payload = np.sort(ids).tobytes()
            else:
                flags = np.zeros(v, dtype=bool)
                flags[ids] = True
                payload = (np.packbits(flags, bitorder="little").tobytes() if tag == 2 else
                           np.flatnonzero(~flags).astype("<i4").tobytes())
            return hashlib.blake2b(key + bytes([tag]) + payload, digest_size=16).hexdigest(), tag

        assert tolm_core.entry_id_hex(key, ci, v) == with_numpy()
        kernel = median_ms(lambda: tolm_core.entry_id_hex(key, ci, v), args.repeat, warm=True)
        model = median_ms(with_numpy, args.repeat, warm=True)
        print(f"{name:<36} entry_id_hex {kernel:.3f} ms, numpy + hashlib {model:.3f} ms "
              f"({kernel / model:.2f}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", default="o200k_base")
    ap.add_argument("--repeat", type=int, default=21)
    ap.add_argument("--only", nargs="*", default=["grid", "gil", "entryid"])
    args = ap.parse_args()
    lexer = json_lexer()
    if {"grid", "gil"} & set(args.only):
        vocab = load_vocab(args.vocab)
        walker = tolm_core.RustWalker(*lexer.walker_args(
            build_trie(vocab), slices=build_slices(vocab, STRING_INTERIOR)))
        if "grid" in args.only:
            section_grid(lexer, walker, len(vocab), args)
        if "gil" in args.only:
            section_gil(lexer, walker, len(vocab), args)
    if "entryid" in args.only:
        section_entryid(args)


if __name__ == "__main__":
    main()

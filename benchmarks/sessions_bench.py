"""Session benchmarks: the session methods against no-op twins of the same frame.

    cmake -S . -B build/bench -G Ninja -DTOLM_BENCH_MODULE=ON -DTOLM_TESTS=OFF \
          -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v python)"
    cmake --build build/bench -j4
    PYTHONPATH=build/bench python benchmarks/sessions_bench.py [--batches N] [--only SECTION ...]

As in verdicts_bench.py, a ratio divides a RustVerdicts method's time by the time of the
method of the same name on tolm_bench_noop.Noop (same parameter matching, receiver borrow,
argument conversions and result shape, no kernel work), timed in alternating batches of the
same run; p50 and p99 are over the batches. Sessions run the JSON grammar over the gpt2
vocabulary.

Sections:
  fill      warm session_fill (a binding and a Memos.row hit) into one row of a 64-row batch
            bitmask, at the gpt2 (50k), cl100k (100k) and o200k (200k) vocabularies, against
            numpy.copyto(out_row, row) of the same row: each call timed on its own, the two
            alternating in blocks of 1,000 calls, N calls each (default 10^5); a session inside
            a string (ACTIVE: no end-of-sequence bit, a dense row) and one that may end (the
            bit set)
  accept    warm session_accept of one-lexeme tokens: alternating "1" and "," inside an
            array, so that every token closes one lexeme and moves the parser once, at
            configurations whose statuses are memoized; and one-byte tokens inside a string
            of about 1 KB (every token a new, longer remainder: the step lexes it again and
            the status memo misses)
  state     warm session_state and session_walk_inputs
  rollback  session_rollback(sid, 1) after 10, 10^3 and 10^6 accepts, one call per sample
            (the timer's floor is included in every sample alike)
"""

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import kit_path  # noqa: E402,F401  (tests/ and tests/py on sys.path)

import numpy as np  # noqa: E402

from kit import build_trie, lalr, load_vocab  # noqa: E402
from kit.sessions import greedy_tokens, upload  # noqa: E402
from noop_module import import_noop  # noqa: E402
from timing import alternate, batch_ns, pct, timer_floor  # noqa: E402

tolm_bench_noop = import_noop(__file__)

EOS = 50256


def header(title):
    print(f"\n== {title} ==")
    print(f"{'call':<52} {'p50':>8} {'p99':>8} {'noop p50':>8} {'noop p99':>8} "
          f"{'p50 ratio':>9} {'p99 ratio':>9}")


def row(label, ks, ns):
    k50, k99, n50, n99 = pct(ks, 50), pct(ks, 99), pct(ns, 50), pct(ns, 99)
    print(f"{label:<52} {k50:8.0f} {k99:8.0f} {n50:8.0f} {n99:8.0f} "
          f"{k50 / n50:8.2f}x {k99 / n99:8.2f}x")
    return k50 / n50


class Json:
    def __init__(self):
        self.kit = lalr.json_kit()
        self.vocab = load_vocab("gpt2")
        self.tok = {b: i for i, b in enumerate(self.vocab)}

    def verdicts(self):
        v = self.kit.verdicts()
        upload(v, self.kit.lexer, self.vocab)
        return v

    def open(self, v, text):
        sid = v.session_new([0], EOS)
        for t in greedy_tokens(text.encode(), self.vocab):
            assert v.session_accept(sid, t), text
        return sid


def section_fill(js, args):
    print(f"\n== warm session_fill against numpy.copyto of the same row, {args.calls} calls each, "
          f"ns per call (timer floor {timer_floor():.0f} ns included) ==")
    print(f"{'vocab':<6} {'words':>6} {'session':<24} {'fill p50':>8} {'fill p99':>8} "
          f"{'copy p50':>8} {'copy p99':>8} {'p50 x':>6} {'p99 x':>6}")
    kit = js.kit
    for name, label in (("gpt2", "50k"), ("cl100k_base", "100k"), ("o200k_base", "200k")):
        vocab = load_vocab(name)
        n_vocab = len(vocab) + 1  # the end-of-sequence id, just past the table
        walker = kit.lexer.walker(build_trie(vocab))
        v = kit.verdicts()
        upload(v, kit.lexer, vocab)
        w = n_vocab // 32 + 1
        batch = np.zeros((64, w), np.uint32)
        for text, case in (('{"k": "t', "in a string, no eos"), ('{"k": 1}', "may end, eos set")):
            sid = v.session_new([0], len(vocab))
            for t in greedy_tokens(text.encode(), vocab):
                assert v.session_accept(sid, t), text
            mask, rem = v.session_walk_inputs(sid)
            ci, blob = walker.walk_payload(rem, mask)
            v.session_bind(sid, v.register_blob(blob, ci, text.encode(), n_vocab)[0])
            out = batch[17]
            assert v.session_fill(sid, out) >= 0  # the miss that stores the row
            row = np.array(out)
            fill, copy = alternate([(v.session_fill, (sid, out)), (np.copyto, (out, row))],
                                   args.calls)
            print(f"{label:<6} {w:>6} {case:<24} {pct(fill, 50):>8.0f} {pct(fill, 99):>8.0f} "
                  f"{pct(copy, 50):>8.0f} {pct(copy, 99):>8.0f} "
                  f"{pct(fill, 50) / pct(copy, 50):>6.2f} {pct(fill, 99) / pct(copy, 99):>6.2f}")
        del walker


def section_accept(js, args):
    header("warm session_accept, ns per call")
    v = js.verdicts()
    sid = js.open(v, "[1")
    one, comma = js.tok[b"1"], js.tok[b","]
    calls = [(sid, comma), (sid, one)] * 100
    noop = tolm_bench_noop.Noop(value=5)
    for a in calls * 5:  # the configurations of the cycle, memoized
        v.session_accept(*a)
    ks, ns = [], []
    for _ in range(args.batches):
        ks.append(batch_ns(v.session_accept, calls))
        v.session_rollback(sid, len(calls))  # untimed: keeps the log and chain steady
        ns.append(batch_ns(noop.session_accept, calls))
    one_lexeme = row("one-lexeme tokens '1' ',' in an array", ks, ns)

    sid = js.open(v, '["' + "a" * 1000)
    letters = [js.tok[bytes([c])] for c in b"abcdefghij"]
    calls = [(sid, letters[i % 10]) for i in range(100)]
    ks, ns = [], []
    for _ in range(args.batches):
        ks.append(batch_ns(v.session_accept, calls))
        v.session_rollback(sid, len(calls))
        ns.append(batch_ns(noop.session_accept, calls))
    inside = row("one-byte tokens inside a 1 KB string", ks, ns)
    print(f"inside a 1 KB string / one-lexeme tokens (p50 ratios): {inside / one_lexeme:.2f}")


def section_state(js, args):
    header("warm session_state and session_walk_inputs, ns per call")
    v = js.verdicts()
    for text in ('{"key": [1, 2', '{"key": "' + "x" * 200):
        sid = js.open(v, text)
        rem = v.session_state(sid)[1]
        calls = [(sid,)] * 200
        for name in ("session_state", "session_walk_inputs"):
            kernel = getattr(v, name)
            noop = getattr(tolm_bench_noop.Noop(width=v.width, nbytes=len(rem)), name)
            for _ in range(20):
                batch_ns(kernel, calls), batch_ns(noop, calls)
            ks, ns = [], []
            for _ in range(args.batches):
                ks.append(batch_ns(kernel, calls))
                ns.append(batch_ns(noop, calls))
            row(f"{name}, remainder of {len(rem)} bytes", ks, ns)


def section_rollback(js, args):
    print("\n== session_rollback(sid, 1) after n accepts, ns per call (one call per sample) ==")
    print(f"{'accepts':>10} {'p50':>8} {'p99':>8} {'noop p50':>8}")
    v = js.verdicts()
    one, comma = js.tok[b"1"], js.tok[b","]
    noop = tolm_bench_noop.Noop()
    p50s = []
    for n in (10, 10**3, 10**6):
        sid = js.open(v, "[")
        for i in range(n):
            v.session_accept(sid, one if i % 2 == 0 else comma)
        last = one if (n - 1) % 2 == 0 else comma
        ks, ns = [], []
        for _ in range(args.samples):
            t0 = time.perf_counter_ns()
            v.session_rollback(sid, 1)
            t1 = time.perf_counter_ns()
            v.session_accept(sid, last)  # back to n accepts
            t2 = time.perf_counter_ns()
            noop.session_rollback(sid, 1)
            t3 = time.perf_counter_ns()
            ks.append(t1 - t0)
            ns.append(t3 - t2)
        p50s.append(pct(ks, 50))
        print(f"{n:>10} {pct(ks, 50):>8.0f} {pct(ks, 99):>8.0f} {pct(ns, 50):>8.0f}")
        v.session_free(sid)
    print(f"largest / smallest p50: {max(p50s) / min(p50s):.2f}")


SECTIONS = {"fill": section_fill, "accept": section_accept, "state": section_state, "rollback": section_rollback}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--batches", type=int, default=400)
    p.add_argument("--samples", type=int, default=20000)
    p.add_argument("--calls", type=int, default=100000)
    p.add_argument("--only", nargs="*", choices=sorted(SECTIONS))
    args = p.parse_args()
    js = Json()
    for name in args.only or SECTIONS:
        SECTIONS[name](js, args)


if __name__ == "__main__":
    main()

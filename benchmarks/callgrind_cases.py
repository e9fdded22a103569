"""Instruction counts of the kernel's hot calls under callgrind, to compare two builds.

    cmake -S . -B build/callgrind -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
          -DTOLM_TESTS=OFF -DPython_EXECUTABLE="$(command -v python)"
    cmake --build build/callgrind -j3
    python benchmarks/callgrind_cases.py [--module-dir build/callgrind] [--only CASE ...]
           [--save FILE.json [--label TEXT]] [--compare FILE.json] [--jobs N] [--scale K]

Every case runs in its own process under `valgrind --tool=callgrind`, on the o200k_base
vocabulary. Its setup (the trie, slice tables and token ids are made once, natively, by this
script and handed over in a pickle) runs uninstrumented; then each measured loop runs once
uninstrumented to warm the memos, the lazy bindings of the loader and the interpreter's
specialised code, and once more instrumented, with collection toggled on around the calls
only (callgrind's client requests, through a small C shim loaded with ctypes) and dumped.

A count is the inclusive cost of every call that enters the module's shared object from
outside it: the method bodies, their argument parsing and whatever they call (libc, the
C++ runtime, the C API), and not the interpreter's loop or dispatch around them. It is
taken from the object's arcs, not from function names, so a refactor that renames or
inlines kernel functions is measured the same way. "all/call" is everything collected in
the window, the interpreter's part included.

Two runs of one build give the same counts to the instruction: the measured process runs
with PYTHONHASHSEED=0, the cyclic collector off around each loop, the same arguments and a
fixed environment (the caller's is not passed on), and the shim, preloaded, stands in for
the random source that keys the kernel's hash maps (see SHIM_SOURCE); without that a walk's
count moves by about 0.1% between runs. Anything else that moves the stack or the heap
(another build of the module, a checkout at another path, `--layout-shift`) moves the counts
of malloc, memcmp and memcpy with it, by up to about 0.1% a row with malloc's fastbins off
(they are, through GLIBC_TUNABLES): the floor under a comparison of two builds.

Cases (rows):
  walk-dense    RustWalker.walk at a few lexer states, no slices, sequential
  walk-sliced   the same walker with the string-interior slice tables, inside a string
  walk-lazy     a walker over the lazy scanner payload ("mixed" components), warm
  fill_bits     warm fill_bits of a registered entry's row at a node (no eos / eos set)
  session_fill  warm session_fill of a bound session (inside a string / may end)
  accept-docs   session_accept replaying generated JSON documents, per accept
  accept-long   session_accept replaying a document with a 20,000-character string

`--scale K` multiplies every measured loop (the per-call figures must not move: a check that
the window holds exactly the measured calls). `--compare FILE` prints the ratio of each
row's count per call to FILE's and flags those more than 2% above.
"""

import argparse
import concurrent.futures
import ctypes
import gc
import json
import os
import pickle
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import kit_path  # noqa: F401  (tests/ and tests/py on sys.path)

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_MODULE_DIR = ROOT / "build" / "callgrind"
VOCAB = "o200k_base"
THRESHOLD = 1.02

CASES = ("walk-dense", "walk-sliced", "walk-lazy", "fill_bits", "session_fill",
         "accept-docs", "accept-long")

# (label, remainder, allowed terminals or None for all): some of the walk benchmark's states,
# written out here so that a change to that benchmark does not change what a saved run measured.
VALUE_START = ("LBRACE", "LBRACK", "STRING", "NUMBER", "TRUE", "FALSE", "NULL")
DENSE_STATES = [
    ("value start", b"", VALUE_START),
    ("inside a string", b'"abc', ("STRING",)),
    ("inside a number", b"12", ("NUMBER", "COMMA", "RBRACE", "RBRACK")),
    ("after a value", b"", ("COMMA", "RBRACE", "RBRACK")),
    ("everything", b"", None),
]
SLICED_STATES = [
    ("inside a string", b'"abc', ("STRING",)),
    ("string just opened", b'"', ("STRING",)),
]
LAZY_STATES = DENSE_STATES
WALK_CALLS = 2
FILL_CALLS = 1000
ACCEPT_DOCS = 3
LONG_CHARS = 20_000
FILL_PREFIXES = {"in a string": '{"k": "t', "may end": '{"k": 1}'}

# The shim is also preloaded into the measured process, where its randombytes_buf takes the
# place of the random source: the kernel's hash maps draw their keys from it, and random keys
# would make every run probe its tables differently (about 0.1% of a walk's count).
SHIM_SOURCE = r"""
#include <stddef.h>
#include <stdint.h>
#include <valgrind/callgrind.h>
static uint64_t cg_seed = 0x9E3779B97F4A7C15u;
void randombytes_buf(void* buf, size_t n) {
  unsigned char* p = buf;
  for (size_t i = 0; i < n; ++i) {
    uint64_t z = (cg_seed += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    p[i] = (unsigned char)(z ^ (z >> 31));
  }
}
int cg_running(void) { return RUNNING_ON_VALGRIND; }
void cg_instrument(int on) {
  if (on) { CALLGRIND_START_INSTRUMENTATION; } else { CALLGRIND_STOP_INSTRUMENTATION; }
}
void cg_toggle(void) { CALLGRIND_TOGGLE_COLLECT; }
void cg_zero(void) { CALLGRIND_ZERO_STATS; }
void cg_dump(const char* name) { CALLGRIND_DUMP_STATS_AT(name); }
"""


def build_commands(module_dir):
    py = shlex.quote(sys.executable)
    d = shlex.quote(str(module_dir))
    return [
        f"cmake -S {shlex.quote(str(ROOT))} -B {d} -G Ninja -DCMAKE_BUILD_TYPE=Release "
        f"-DCMAKE_CXX_FLAGS=-g -DTOLM_TESTS=OFF -DPython_EXECUTABLE={py}",
        f"cmake --build {d} -j3",
    ]


def module_file(module_dir):
    found = sorted(Path(module_dir).glob("tolm_core*.so"))
    return found[0].resolve() if found else None


# ---------------------------------------------------------------- inputs (native, once)

def long_document():
    """A document whose one string is LONG_CHARS characters of prose with escapes."""
    from decoding.documents import prose

    text = prose(random.Random(18), 3 * LONG_CHARS)[:LONG_CHARS]
    return ("long-string", json.dumps({"id": 18, "text": text}, ensure_ascii=False))


def make_inputs(path):
    from kit import STRING_INTERIOR, build_slices, build_trie, duplicate_aliases, load_vocab
    from kit.sessions import token_table

    from decoding.documents import replay_documents
    from decoding.tokens import tokenizer

    vocab = tuple(load_vocab(VOCAB))
    nodes = bytes(build_trie(vocab))
    aliases = duplicate_aliases(vocab) or None
    tok = tokenizer(VOCAB)
    prefixes = {label: tok(text.encode()) for label, text in FILL_PREFIXES.items()}
    docs = {
        "accept-docs": [(n, t, tok(t.encode())) for n, t in replay_documents(ACCEPT_DOCS)],
        "accept-long": [(n, t, tok(t.encode())) for n, t in [long_document()]],
    }
    inputs = {
        "vocab": vocab,
        "nodes": nodes,
        "aliases": aliases,
        "slices": build_slices(vocab, STRING_INTERIOR),
        "pair_slices": build_slices(vocab, STRING_INTERIOR, aliases),
        "token_table": token_table(vocab),
        "docs": docs,
        "prefixes": prefixes,
    }
    with open(path, "wb") as f:
        pickle.dump(inputs, f, protocol=pickle.HIGHEST_PROTOCOL)


def build_shim(out_dir):
    src = Path(out_dir) / "cg_marks.c"
    lib = Path(out_dir) / "cg_marks.so"
    src.write_text(SHIM_SOURCE)
    cc = os.environ.get("CC") or shutil.which("cc") or "gcc"
    r = subprocess.run([cc, "-O1", "-shared", "-fPIC", "-o", str(lib), str(src)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"cannot build the callgrind shim (valgrind/callgrind.h comes with the "
                 f"valgrind package):\n{r.stderr}")
    return lib


# ---------------------------------------------------------------- the measured process

class Marks:
    """Callgrind's client requests: instrumentation, collection and dumps."""

    def __init__(self, lib):
        self.lib = ctypes.CDLL(str(lib))
        self.lib.cg_dump.argtypes = [ctypes.c_char_p]
        if not self.lib.cg_running():
            sys.exit("the measured process must run under valgrind --tool=callgrind")
        self.measuring = False
        self.collecting = False
        self.rows = []

    def on(self):
        if self.measuring and not self.collecting:
            self.lib.cg_toggle()
            self.collecting = True

    def off(self):
        if self.collecting:
            self.lib.cg_toggle()
            self.collecting = False

    def measure(self, name, run):
        """run() makes the measured calls (it may pause collection with off()/on() around
        untimed work) and returns how many it made. It runs once to warm, then measured.
        The cyclic collector is off meanwhile: a collection set off by an allocation in a
        kernel call would be counted in it."""
        gc.collect()
        gc.disable()
        run()
        self.lib.cg_instrument(1)
        self.lib.cg_zero()
        self.measuring = True
        self.on()
        calls = run()
        self.off()
        self.measuring = False
        self.lib.cg_dump(name.encode())
        self.lib.cg_instrument(0)
        gc.enable()
        self.rows.append({"name": name, "calls": calls})


def repeat(fn, args, n):
    def run():
        for _ in range(n):
            fn(*args)
        return n
    return run


def child_walk(case, inp, marks, scale):
    import tolm_core
    from kit import json_lexer

    lexer = json_lexer()
    nodes = inp["nodes"]
    if case == "walk-dense":
        w, states = tolm_core.RustWalker(*lexer.walker_args(nodes)), DENSE_STATES
    elif case == "walk-sliced":
        w = tolm_core.RustWalker(*lexer.walker_args(nodes, slices=inp["slices"]))
        states = SLICED_STATES
    else:
        w, states = tolm_core.RustWalker(*lexer.walker_args(nodes, lazy="mixed")), LAZY_STATES
    for label, rem, names in states:
        mask = lexer.mask(*(names or lexer.names))
        sliced_before = w.slice_stats()[0]
        marks.measure(f"{case}: {label}", repeat(w.walk, (rem, mask), WALK_CALLS * scale))
        if case == "walk-sliced" and w.slice_stats()[0] == sliced_before:
            sys.exit(f"walk-sliced: the slice proof fails at {rem!r}: the row would measure "
                     f"the full walk")


def decoding_pair(inp):
    from decoding import pair as pair_mod

    cached = (inp["vocab"], inp["nodes"], inp["aliases"], inp["pair_slices"])
    pair_mod.walker_inputs = lambda name: cached
    pair_mod.session_tables = lambda name: inp["token_table"]
    return pair_mod.DecodingPair(VOCAB)


def bound_session(pair, inp, label):
    """A session that accepted the tokens of FILL_PREFIXES[label], bound to the entry of its
    walk."""
    v = pair.verdicts
    sid = v.session_new(pair.start_chain, pair.eos)
    for t in inp["prefixes"][label]:
        assert v.session_accept(sid, t), label
    mask, rem = v.session_walk_inputs(sid)
    ci, blob = pair.walker.walk_payload(rem, mask)
    h = v.register_blob(blob, ci, label.encode(), pair.n_vocab)[0]
    v.session_bind(sid, h)
    return sid, h


def child_fill(case, inp, marks, scale):
    import numpy as np

    pair = decoding_pair(inp)
    v = pair.verdicts
    batch = np.zeros((64, pair.row_words), np.uint32)
    out = batch[17]
    n = FILL_CALLS * scale
    if case == "fill_bits":
        sid, h = bound_session(pair, inp, "in a string")
        kidx = v.session_state(sid)[0]
        for label, eos in (("no eos", -1), ("eos set", pair.eos)):
            v.fill_bits(h, kidx, eos, out)
            marks.measure(f"fill_bits: {label}", repeat(v.fill_bits, (h, kidx, eos, out), n))
    else:
        for label in FILL_PREFIXES:
            sid, _ = bound_session(pair, inp, label)
            assert v.session_fill(sid, out) >= 0
            marks.measure(f"session_fill: {label}", repeat(v.session_fill, (sid, out), n))


def child_accept(case, inp, marks, scale):
    from decoding.driver import Decoder, Replay

    pair = decoding_pair(inp)
    v = pair.verdicts
    docs = inp["docs"][case]
    ids = {t.encode(): tokens for _, t, tokens in docs}
    # The serving loop once over the documents (fills, walks, binds): the accepts measured
    # next meet the memos and bindings that loop leaves.
    report = Decoder(pair).run(Replay([(n, t) for n, t, _ in docs], ids.__getitem__))
    if report.failures:
        sys.exit(f"{case}: the replay failed: {report.failures}")
    streams = [tokens + [pair.eos] for _, _, tokens in docs] * scale

    def run():
        calls = 0
        for tokens in streams:
            marks.off()
            sid = v.session_new(pair.start_chain, pair.eos)
            marks.on()
            for t in tokens:
                v.session_accept(sid, t)
            marks.off()
            v.session_free(sid)
            marks.on()
            calls += len(tokens)
        return calls

    label = "documents" if case == "accept-docs" else f"{LONG_CHARS}-character string"
    marks.measure(f"{case}: {label}", run)


def child_main(args):
    import tolm_core

    if Path(tolm_core.__file__).resolve() != Path(args.kernel):
        sys.exit(f"imported {tolm_core.__file__}, not the module measured ({args.kernel})")
    with open(args.inputs, "rb") as f:
        inp = pickle.load(f)
    marks = Marks(args.shim)
    if args.child.startswith("walk-"):
        child_walk(args.child, inp, marks, args.scale)
    elif args.child in ("fill_bits", "session_fill"):
        child_fill(args.child, inp, marks, args.scale)
    else:
        child_accept(args.child, inp, marks, args.scale)
    with open(args.rows, "w") as f:
        json.dump(marks.rows, f)


# ---------------------------------------------------------------- reading the dumps

def read_dump(path, kernel):
    """(description, everything collected, cost of the calls into `kernel`, their count)."""
    desc = ""
    total = None
    ob = cob = None
    pending = None  # after a calls= line: whether the cost line below it enters `kernel`
    inside = outside_calls = 0
    with open(path) as f:
        for line in f:
            if pending is not None:
                parts = line.split()
                if pending:
                    inside += int(parts[1]) if len(parts) > 1 else 0
                pending = None
                continue
            if line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("cob="):
                cob = line[4:].strip()
            elif line.startswith("calls="):
                callee = cob if cob is not None else ob
                cob = None
                into = callee == kernel and ob != kernel
                if into:
                    outside_calls += int(line[6:].split()[0])
                pending = into
            elif line.startswith(("fn=", "fl=", "fi=", "fe=")):
                cob = None
            elif line.startswith("desc: Trigger:"):
                desc = line.split("Client Request:", 1)[-1].strip()
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    return desc, total or 0, inside, outside_calls


def run_case(case, args, work, kernel):
    # The process runs in `work` and names its files relative to it, so that its arguments
    # and environment are the same bytes in every run (a different temporary name moves the
    # heap a little, and with it the counts of memcmp and malloc by up to about 0.05%).
    out = f"{case}.out"
    rows_file = work / f"{case}.rows.json"
    # A fixed environment, not the caller's: no TOLM_WALK_* (the walks are sequential), and
    # nothing that differs between two shells.
    env = {
        "PATH": "/usr/bin:/bin",
        # Without fastbins, malloc's cost no longer swings with how the heap happens to lie
        # (their consolidations moved a small walk's count by 1% between two layouts).
        "GLIBC_TUNABLES": "glibc.malloc.mxfast=0",
        "PYTHONHASHSEED": "0",
        "OPENBLAS_NUM_THREADS": "1",
        "LD_PRELOAD": "./cg_marks.so",
        "PYTHONPATH": os.pathsep.join(
            [str(args.module_dir), str(ROOT / "tests"), str(ROOT / "benchmarks")]),
    }
    if args.layout_shift:
        env["LAYOUT_SHIFT"] = "x" * args.layout_shift
    cmd = [shutil.which("valgrind"), "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
           "--compress-strings=no", "--compress-pos=no", f"--callgrind-out-file={out}",
           sys.executable, str(Path(__file__).resolve()), "--child", case,
           "--inputs", "inputs.pickle", "--shim", "./cg_marks.so",
           "--rows", rows_file.name, "--kernel", kernel, "--scale", str(args.scale)]
    t0 = time.perf_counter()
    r = subprocess.run(cmd, env=env, cwd=work, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if r.returncode != 0 or not rows_file.exists():
        tail = "\n".join(r.stderr.splitlines()[-25:])
        raise RuntimeError(f"{case} failed (exit {r.returncode}):\n{tail}")
    rows = json.loads(rows_file.read_text())
    dumps = {}
    for p in sorted(work.glob(f"{case}.out.*")):
        desc, total, inside, entries = read_dump(p, kernel)
        if desc:
            dumps[desc] = (total, inside, entries)
    result = {}
    for row in rows:
        name = row["name"]
        if name not in dumps:
            raise RuntimeError(f"{case}: no dump for {name!r}")
        total, inside, entries = dumps[name]
        if entries < row["calls"] or inside == 0:
            raise RuntimeError(f"{name}: {entries} calls into the module seen, "
                               f"{row['calls']} made")
        result[name] = {"calls": row["calls"], "kernel_ir": inside, "all_ir": total,
                        "module_calls": entries}
    return case, result, seconds


# ---------------------------------------------------------------- the table

def table(results, baseline=None):
    lines = []
    head = f"| {'case':<42} | {'calls':>6} | {'Ir/call':>12} | {'all/call':>12} |"
    rule = f"|{'-' * 44}|{'-' * 7}:|{'-' * 13}:|{'-' * 13}:|"
    if baseline is not None:
        head += f" {'before':>12} | {'ratio':>7} |"
        rule += f"{'-' * 13}:|{'-' * 8}:|"
    lines += [head, rule]
    flagged = []
    for name, r in results.items():
        per = r["kernel_ir"] / r["calls"]
        line = f"| {name:<42} | {r['calls']:>6} | {per:>12,.0f} | {r['all_ir'] / r['calls']:>12,.0f} |"
        if baseline is not None:
            b = baseline.get(name)
            if b is None:
                line += f" {'-':>12} | {'-':>7} |"
            else:
                before = b["kernel_ir"] / b["calls"]
                ratio = per / before
                mark = " SLOWER" if ratio > THRESHOLD else ""
                if mark:
                    flagged.append(name)
                line += f" {before:>12,.0f} | {ratio:>7.4f} |{mark}"
        lines.append(line)
    return lines, flagged


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--module-dir", type=Path, default=DEFAULT_MODULE_DIR,
                    help="folder of a tolm_core built with symbols (default build/callgrind)")
    ap.add_argument("--only", nargs="*", choices=CASES, default=list(CASES))
    ap.add_argument("--jobs", type=int, default=3, help="cases run at once (default 3)")
    ap.add_argument("--scale", type=int, default=1, help="multiplies every measured loop")
    ap.add_argument("--save", type=Path, help="write the counts as JSON")
    ap.add_argument("--label", default="", help="what was built (kept with --save)")
    ap.add_argument("--compare", type=Path, help="a JSON of an earlier run (--save)")
    ap.add_argument("--keep", type=Path, help="keep the callgrind dumps in this folder")
    ap.add_argument("--layout-shift", type=int, default=0, metavar="N",
                    help="pad the measured environment by N bytes, which moves the stack and "
                         "heap: runs at two shifts show the floor of a comparison")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--inputs", help=argparse.SUPPRESS)
    ap.add_argument("--shim", help=argparse.SUPPRESS)
    ap.add_argument("--rows", help=argparse.SUPPRESS)
    ap.add_argument("--kernel", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child_main(args)

    args.module_dir = args.module_dir.resolve()
    kernel = module_file(args.module_dir)
    if kernel is None:
        print(f"no tolm_core module in {args.module_dir}; build one with symbols:", file=sys.stderr)
        for c in build_commands(args.module_dir):
            print("  " + c, file=sys.stderr)
        sys.exit(2)
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed (apt-get install valgrind)")
    baseline = None
    if args.compare:
        baseline = json.loads(args.compare.read_text())["cases"]

    sys.path.insert(0, str(args.module_dir))
    t_start = time.perf_counter()
    work = Path(tempfile.mkdtemp(prefix="callgrind_cases."))
    try:
        build_shim(work)
        t0 = time.perf_counter()
        make_inputs(work / "inputs.pickle")
        print(f"module {kernel}\ninputs made in {time.perf_counter() - t0:.1f} s; "
              f"running {len(args.only)} cases under callgrind, {args.jobs} at a time",
              file=sys.stderr)
        results = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = [pool.submit(run_case, c, args, work, str(kernel)) for c in args.only]
            for fut in concurrent.futures.as_completed(futures):
                case, rows, s = fut.result()
                results[case] = rows
                print(f"  {case}: {s:.0f} s", file=sys.stderr)
        if args.keep:
            args.keep.mkdir(parents=True, exist_ok=True)
            for p in work.glob("*.out*"):
                shutil.copy(p, args.keep / p.name)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ordered = {name: r for case in args.only for name, r in results[case].items()}
    lines, flagged = table(ordered, baseline)
    elapsed = time.perf_counter() - t_start
    print("\n".join(lines))
    print(f"\nIr/call: instructions in the module per call (callees included); all/call: "
          f"everything in the window. Run time {elapsed:.0f} s.")
    if baseline is not None:
        print(f"{len(flagged)} case(s) more than {100 * (THRESHOLD - 1):.0f}% above "
              f"{args.compare}" + (": " + ", ".join(flagged) if flagged else ""))
    if args.save:
        meta = {"label": args.label, "module": str(kernel), "scale": args.scale,
                "layout_shift": args.layout_shift, "seconds": round(elapsed),
                "git": subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                      capture_output=True, text=True).stdout.strip()}
        args.save.write_text(json.dumps({"meta": meta, "cases": ordered}, indent=1) + "\n")
    return 1 if flagged else 0


if __name__ == "__main__":
    sys.exit(main())

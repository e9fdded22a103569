"""Lazily scanned walkers: payload checks, results equal to dense walkers, the state cap."""

import struct

import pytest

from kit import compile_nfa, lazy_payload
from kit import lazy as kit_lazy
from walk_helpers import REMAINDERS, SANITIZED, in_threads, lexer, masks, run_fresh, trie, walk_env

tolm_core = pytest.importorskip("tolm_core")
RustWalker = tolm_core.RustWalker
LAZY_ABORT = "tolm_core lazy walk aborted (state intern cap exceeded)"


def dense_blob(n_states, trans, accept, live, n_classes=1):
    return (struct.pack("<BHI", 0, n_classes, n_states) + struct.pack(f"<{len(trans)}i", *trans)
            + bytes(accept) + bytes(live))


def nfa_blob(n_states, final, live_set, start_set, offsets, dests, n_classes=1, n_words=None):
    n_words = -(-n_states // 64) if n_words is None else n_words
    return (struct.pack("<BHIII", 1, n_classes, n_states, final, n_words)
            + struct.pack(f"<{len(live_set)}Q", *live_set) + struct.pack(f"<{len(start_set)}Q", *start_set)
            + struct.pack(f"<{len(offsets)}I", *offsets) + struct.pack(f"<{len(dests)}I", *dests))


ONE_DENSE = dense_blob(1, [-1], [0], [0])  # a component that never accepts
G1 = [0] * 256


def lazy_walker(payload, n_terminals=1, trans=b"", accept=b"", accepts_all=(), live=(), dfa_start=0,
                slices=None):
    return RustWalker(b"", trans, accept, n_terminals, list(accepts_all), list(live), dfa_start, [], [],
                      None, None, slices, payload)


def expect_value_error(text, **kw):
    payload = kw.pop("payload")
    with pytest.raises(ValueError) as e:
        lazy_walker(payload, **kw)
    assert str(e.value) == text


P = "lazy scanner payload: "
B = "lazy component blob: "
PAYLOAD_ERRORS = [
    ("gclass_of 255", ([0] * 255, [ONE_DENSE], [[0]]), P + "gclass_of must have 256 entries"),
    ("gclass_of 257 before blobs", ([0] * 257, [b""], [[0]]), P + "gclass_of must have 256 entries"),
    ("no components", (G1, [], []), P + "component count exceeds n_terminals"),
    ("too many components", (G1, [ONE_DENSE] * 2, [[0]] * 2, 1), P + "component count exceeds n_terminals"),
    ("cmap count", (G1, [ONE_DENSE], []), P + "cmap length must match component count"),
    ("blob of 0 bytes", (G1, [b""], [[0]]), "truncated v7 blob"),
    ("blob of 2 bytes", (G1, [b"\x00\x01"], [[0]]), "truncated v7 blob"),
    ("n_classes 0 before kind", (G1, [bytes([7, 0, 0])], [[0]]), B + "n_classes out of range"),
    ("n_classes 257", (G1, [struct.pack("<BH", 0, 257)], [[0]]), B + "n_classes out of range"),
    ("kind 2", (G1, [struct.pack("<BH", 2, 1)], [[0]]), B + "unknown component kind 2"),
    ("dense header short", (G1, [struct.pack("<BHH", 0, 1, 0)], [[0]]), "truncated v7 blob"),
    ("dense zero states", (G1, [struct.pack("<BHI", 0, 1, 0)], [[0]]), B + "dense component with zero states"),
    ("dense transition before accept", (G1, [struct.pack("<BHIi", 0, 1, 1, 1)], [[0]]),
     B + "dense transition out of range"),
    ("dense transition -2", (G1, [struct.pack("<BHIi", 0, 1, 1, -2) + b"\0\0"], [[0]]),
     B + "dense transition out of range"),
    ("dense accept missing", (G1, [struct.pack("<BHIi", 0, 1, 1, -1)], [[0]]), "truncated v7 blob"),
    ("dense trailing byte", (G1, [ONE_DENSE + b"\0"], [[0]]), B + "trailing bytes"),
    ("nfa header short", (G1, [struct.pack("<BHI", 1, 1, 1)], [[0]]), "truncated v7 blob"),
    ("nfa 64 states need 1 word", (G1, [nfa_blob(64, 0, [0, 0], [0, 0], [0] * 65, [], n_words=2)], [[0]]),
     B + "nfa header out of range"),
    ("nfa 65 states need 2 words", (G1, [nfa_blob(65, 0, [0], [0], [0] * 66, [], n_words=1)], [[0]]),
     B + "nfa header out of range"),
    ("nfa final past states", (G1, [nfa_blob(1, 1, [0], [1], [0, 0], [])], [[0]]), B + "nfa header out of range"),
    ("nfa offsets not from 0", (G1, [nfa_blob(1, 0, [1], [1], [1, 1], [0])], [[0]]), B + "offsets not monotone"),
    ("nfa offsets falling", (G1, [nfa_blob(2, 0, [3], [1], [0, 1, 0], [0])], [[0]]), B + "offsets not monotone"),
    ("nfa dest past states", (G1, [nfa_blob(1, 0, [1], [1], [0, 1], [1])], [[0]]), B + "dest out of range"),
    ("nfa dests short", (G1, [nfa_blob(1, 0, [1], [1], [0, 2], [0])], [[0]]), "truncated v7 blob"),
    ("nfa trailing", (G1, [nfa_blob(1, 0, [1], [1], [0, 0], []) + b"\0"], [[0]]), B + "trailing bytes"),
    ("cmap row length", (G1, [ONE_DENSE], [[0, 0]]), P + "cmap row length must equal the global class count"),
    ("cmap entry past classes", (G1, [ONE_DENSE], [[1]]), P + "cmap entry out of component class range"),
    ("cmap row 0 before blob 1", (G1, [ONE_DENSE, b""], [[0, 0], [0]]),
     P + "cmap row length must equal the global class count"),
    ("blob 0 before cmap row 0", (G1, [b"", ONE_DENSE], [[0, 0], [0]]), "truncated v7 blob"),
    ("start state past n_states", (G1, [nfa_blob(1, 0, [1], [2], [0, 0], [])], [[0]]), None),
    ("live state past n_states", (G1, [nfa_blob(1, 0, [3], [1], [0, 0], [])], [[0]]), None),
]


@pytest.mark.parametrize("payload,text", [c[1:] for c in PAYLOAD_ERRORS], ids=[c[0] for c in PAYLOAD_ERRORS])
def test_payload_errors(payload, text):
    *payload, n = payload if len(payload) == 4 else (*payload, max(1, len(payload[1])))
    with pytest.raises(ValueError) as e:
        lazy_walker(tuple(payload), n_terminals=n)
    if text is None:  # a state set with bits past n_states: refused, with a text of ours
        assert str(e.value).startswith(B)
    else:
        assert str(e.value) == text


VALID = (G1, [ONE_DENSE], [[0]])


@pytest.mark.parametrize(
    "kw,text",
    [
        (dict(trans=b"\0" * 3), None),
        (dict(trans=b"\0" * 4), "lazy_scanner excludes dense trans/accept/accepts_all/live"),
        (dict(accept=b"\0" * 4), "lazy_scanner excludes dense trans/accept/accepts_all/live"),
        (dict(live=[[]]), "lazy_scanner excludes dense trans/accept/accepts_all/live"),
        (dict(slices=([0] * 4, b"", b"")), "lazy_scanner excludes slice tables"),
        (dict(dfa_start=1), "lazy_scanner requires dfa_start == 0"),
        (dict(dfa_start=1, slices=([0] * 4, b"", b"")), "lazy_scanner excludes slice tables"),
        (dict(n_terminals=600), "600 terminals exceeds the 512-terminal kernel bound"),
    ],
    ids=["3-byte trans passes", "4-byte trans", "accept", "live row", "slices", "dfa_start",
         "slices before dfa_start", "width last"])
def test_lazy_exclusions_in_order(kw, text):
    if text is None:
        assert lazy_walker(VALID, **kw).width == 1
        return
    with pytest.raises(ValueError) as e:
        lazy_walker(VALID, **kw)
    assert str(e.value) == text


def test_payload_error_comes_before_exclusions():
    with pytest.raises(ValueError) as e:
        lazy_walker(([0] * 3, [], []), trans=b"\0" * 4, dfa_start=1)
    assert str(e.value) == P + "gclass_of must have 256 entries"


def test_exactly_n_terminals_components_and_one_global_class():
    w = lazy_walker((G1, [ONE_DENSE] * 3, [[0]] * 3), n_terminals=3)
    assert w.walk(b"", []) == (b"", [])


# ---------------------------------------------------------------- lazy equals dense


@pytest.fixture(scope="module")
def dense_walker():
    return lexer().walker(trie())


@pytest.mark.parametrize("kinds", ["dense", "nfa", "mixed"])
@pytest.mark.parametrize("threads", [0, 4])
def test_lazy_walk_equals_dense_walk(dense_walker, kinds, threads):
    lazy = lexer().walker(trie(), lazy=kinds)
    with walk_env(TOLM_WALK_THREADS=threads, TOLM_WALK_PAR_MIN=64):
        for _ in range(2):  # first walk builds states, the second reads them
            for _, rem in REMAINDERS:
                for _, m in masks(lexer()):
                    assert lazy.walk(rem, m) == dense_walker.walk(rem, m)
                    assert lazy.walk_payload(rem, m) == dense_walker.walk_payload(rem, m)


def spread_classes(payload):
    """The same scanner with its global classes renumbered sparsely and in reverse, up to
    65535, and cmap rows padded with entries for the classes no byte uses."""
    gclass_of, blobs, cmap = payload
    n = max(gclass_of) + 1
    new_of = {g: 65535 - 257 * g for g in range(n)}
    size = max(new_of.values()) + 1
    rows = []
    for row in cmap:
        wide = [0] * size
        for g in range(n):
            wide[new_of[g]] = row[g]
        rows.append(wide)
    return [new_of[g] for g in gclass_of], blobs, rows


@pytest.mark.parametrize("kinds", ["dense", "mixed"])
def test_sparse_global_class_numbers_walk_like_dense_ones(dense_walker, kinds):
    lx = lexer()
    spread = lx.walker(trie(), lazy_scanner=spread_classes(lazy_payload(lx.terminals, kinds)))
    for _, rem in REMAINDERS:
        for _, m in masks(lx):
            assert spread.walk(rem, m) == dense_walker.walk(rem, m)


def test_threads_interning_at_once_agree(dense_walker):
    cases = [(r, m) for _, r in REMAINDERS for _, m in masks(lexer())]
    want = [dense_walker.walk(*c) for c in cases]
    lazy = lexer().walker(trie(), lazy="mixed")  # cold: every thread builds states

    def run(k):
        for j in range(len(cases)):
            i = (j * 7 + k) % len(cases)
            assert lazy.walk(*cases[i]) == want[i], i

    with walk_env(TOLM_WALK_THREADS=3, TOLM_WALK_PAR_MIN=32):
        in_threads(6, run)


# ---------------------------------------------------------------- the state cap


def counter_payload():
    """Components that count bytes modulo 2, 3, 5, ..., 17: after k bytes the product state is
    (k mod 2, k mod 3, ...), all distinct below 2*3*5*7*11*13*17 = 510,510 bytes, so a long
    enough remainder needs more than the 262,144 states an arena can hold."""
    primes = [2, 3, 5, 7, 11, 13, 17]
    blobs = [dense_blob(p, [(s + 1) % p for s in range(p)], [s == 0 for s in range(p)], [1] * p)
             for p in primes]
    return (G1, blobs, [[0]] * len(primes)), len(primes)


def test_cap_makes_the_walk_fail_and_stored_transitions_keep_serving():
    payload, n = counter_payload()
    w = lazy_walker(payload, n_terminals=n)
    ok = w.walk(b"a" * 1000, [])  # 1,001 states
    with pytest.raises(ValueError) as e:
        w.walk(b"a" * 300000, [])
    assert str(e.value) == LAZY_ABORT
    # Transitions stored before the cap still serve, lock-free.
    assert w.walk(b"a" * 1000, []) == ok
    assert w.walk(b"a" * 262143, []) == (b"", [])
    # Anything new fails the same way: the scanner is poisoned.
    with pytest.raises(ValueError) as e:
        w.walk(b"a" * 262144, [])
    assert str(e.value) == LAZY_ABORT
    with pytest.raises(ValueError):
        w.walk(b"a" * 300001, [])


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space")
def test_a_class_numbered_65535_costs_no_more_memory_per_state():
    # One gclass_of entry of 65535 gives 65,536 class numbers but 2 used classes. Rows of
    # 65,536 cells would make the 262,144 states of this walk 64 GiB; dense renumbering keeps
    # them to a few MB, well inside the child's 1 GiB of address space.
    out = run_fresh(
        """
        import resource
        import test_lazy_walk as t
        (g, blobs, cmap), n = t.counter_payload()
        g = [65535] + g[1:]
        cmap = [row * 65536 for row in cmap]
        w = t.lazy_walker((g, blobs, cmap), n_terminals=n)
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        assert w.walk(b"a" * 262143, []) == (b"", [])
        assert w.walk(b"\\0a" * 1000, []) == (b"", [])  # the byte of class 65535 steps alike
        print("walked")
        """)
    assert out.split() == ["walked"]


# ---------------------------------------------------------------- the byte budget


def de_bruijn(order):
    """The binary de Bruijn sequence of `order` over b"ab": 2^order bytes in which every string
    of `order` bytes starts once (cyclically), so no two of its windows are alike."""
    a = [0] * (order + 1)
    out = []

    def db(t, p):
        if t > order:
            if order % p == 0:
                out.extend(a[1:p + 1])
            return
        a[t] = a[t - p]
        db(t + 1, p)
        for j in range(a[t - p] + 1, 2):
            a[t] = j
            db(t + 1, t)

    db(1, 1)
    return bytes(b"ab"[x] for x in out)


def wide_sets_payload():
    """16 NFA components of "an 'a' 18 bytes back" over 256 classes. A determinised set is
    about 1 KiB (its row of 256 cells), and every window of a de Bruijn remainder is new, so
    each byte adds a set to every component: 18 KB a byte, about 4.7 GB by the state cap,
    from a payload of 0.6 MB."""
    every = list(range(256))
    blob, _ = kit_lazy.nfa_component(compile_nfa("(a|b)*a(a|b){17}"), class_of=every)
    return (every, [blob] * 16, [every] * 16), 16, de_bruijn(18)


def long_sets_payload():
    """One NFA of 2^20 states over one class: a set is 128 KiB. Its first 100 states are
    cycles of the primes 2 to 23, all started at once, so every byte reaches a new set: the cap
    would allow 35 GB, from a payload of 4.5 MB."""
    edges, start, base = {}, [], 0
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23):
        start.append(base)
        edges.update({base + i: [base + (i + 1) % p] for i in range(p)})
        base += p
    blob = kit_lazy.nfa_blob(1 << 20, 1, 0, start, edges, live=range(base))
    return ([0] * 256, [blob], [[0]]), 1, b"a" * 40000


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space")
@pytest.mark.parametrize("build", ["wide_sets_payload", "long_sets_payload"])
def test_memory_budget_fails_the_walk_not_the_process(build):
    # Small payloads whose component sets would outgrow any memory long before the state cap.
    # The scanner's arenas stop at 2 GiB, inside the child's 2.5 GiB of address space on top
    # of what it has mapped already; past that the walk fails as at the cap, and what was
    # interned before keeps serving.
    out = run_fresh(
        f"""
        import resource
        import test_lazy_walk as t
        payload, n, rem = t.{build}()
        w = t.lazy_walker(payload, n_terminals=n)
        assert w.walk(rem[:2000], []) == (b"", [])
        mapped = next(int(line.split()[1]) << 10 for line in open("/proc/self/status")
                      if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (5 << 29), mapped + (5 << 29)))
        for _ in range(2):  # the second walk needs a new transition too: the lock is poisoned
            try:
                w.walk(rem, [])
            except ValueError as e:
                print(e)
        assert w.walk(rem[:2000], []) == (b"", [])
        print("walked")
        """)
    assert out.splitlines() == [LAZY_ABORT, LAZY_ABORT, "walked"]

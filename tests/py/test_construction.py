"""RustWalker construction: the width rule (over the three constructors: RustWalker,
RustVerdicts and the test kit's), the order of checks, and refused tables."""

import struct
import subprocess
import sys
import textwrap

import pytest

from kit import kernel_width, to_words
from kit.lalr import ACCEPT, ERROR, SHIFT, LalrTables
from walk_helpers import SANITIZED

tolm_core = pytest.importorskip("tolm_core")
RustWalker, RustVerdicts = tolm_core.RustWalker, tolm_core.RustVerdicts

ASCENDING = "slice ids must be strictly ascending (sorted-merge contract)"
CI_LEN = "ci byte buffer length must be a multiple of 4 (i32-le ids)"
BITMAP = "slice class bitmap must be 4 u64 words (256 bits)"
REST_LEN = "rest-trie byte buffer length must be a multiple of 8 (u64-le nodes)"


def node(byte, token=None, size=1):
    return byte | ((0 if token is None else token + 1) << 8) | (size << 32)


def nodes_bytes(*words):
    return struct.pack(f"<{len(words)}Q", *words)


def ids_bytes(*ids):
    return struct.pack(f"<{len(ids)}i", *ids)


def walker(n_terminals=0, nodes=b"", trans=b"", accept=b"", accepts_all=(), live=(), dfa_start=0, **kw):
    return RustWalker(nodes, trans, accept, n_terminals, list(accepts_all), list(live), dfa_start,
                      [], [], **kw)


def one_state(n_terminals=1, **kw):
    """A one-state scanner that takes every byte."""
    return walker(n_terminals, trans=struct.pack("<256i", *([0] * 256)), accept=struct.pack("<i", 0),
                  accepts_all=[[1]], live=[[1]], **kw)


# ---------------------------------------------------------------- the width rule
# n terminals take the fewest of 1, 2, 4 or 8 u64 words that hold n bits; past 512 every
# constructor refuses, in the same words.

WIDTHS = [(0, 1), (1, 1), (64, 1), (65, 2), (100, 2), (128, 2), (129, 4), (256, 4), (257, 8),
          (512, 8)]


def empty_verdicts(n_terminals):
    return RustVerdicts(b"", b"", 0, n_terminals, b"", 0, [], 0, [], [], b"", [], 0)


def one_state_lalr(n_terminals):
    """One LALR state whose last terminal is end_id and accepts, and whose one before it (if
    any) shifts: its allowed mask has that one bit, in the last word."""
    row = [(ERROR, 0)] * n_terminals
    row[n_terminals - 1] = (ACCEPT, 0)
    if n_terminals >= 2:
        row[n_terminals - 2] = (SHIFT, 0)
    return LalrTables([row], [], [], n_terminals, n_terminals - 1)


@pytest.mark.parametrize("n, width", WIDTHS)
def test_width_rule(n, width):
    assert walker(n).width == width
    assert empty_verdicts(n).width == width
    assert kernel_width(n) == width
    if n:
        tables = one_state_lalr(n)
        v = tables.verdicts()
        assert tables.width == v.width == width
        assert v.allowed_mask([0]) == to_words(1 << (n - 2) if n >= 2 else 0, width)
        assert v.eos_ok([0]) is True


@pytest.mark.parametrize("n", [513, 2**64 - 1])
def test_too_many_terminals(n):
    for build in (walker, empty_verdicts, kernel_width):
        with pytest.raises(ValueError) as e:
            build(n)
        assert str(e.value) == f"{n} terminals exceeds the 512-terminal kernel bound", build


# ---------------------------------------------------------------- construction


def test_nine_argument_call_builds_an_empty_walker():
    w = RustWalker(b"", b"", b"", 0, [], [], 0, [], [])
    assert w.width == 1 and w.walk(b"", []) == (b"", []) and w.slice_stats() == (0, 0)


def test_partial_words_are_ignored():
    # 7 bytes of nodes decode to no node at all.
    assert walker(nodes=b"\x01" * 7).walk(b"", []) == (b"", [])


SLICE_CASES = [
    ("bitmap before ids", ([0] * 3, b"\x01" * 6, b""), BITMAP),
    ("bitmap of 5 words", ([0] * 5, b"", b""), BITMAP),
    ("ci length before order", ([0] * 4, b"\x00" * 6, b""), CI_LEN),
    ("order before rest length", ([0] * 4, ids_bytes(9, 3), b"\x00" * 12), ASCENDING),
    ("equal ids", ([0] * 4, ids_bytes(7, 7), b""), ASCENDING),
    ("rest length", ([0] * 4, ids_bytes(1, 2), b"\x00" * 12), REST_LEN),
    ("unsigned order accepted", ([0] * 4, ids_bytes(5, -1), b""), None),
    ("single id", ([0] * 4, ids_bytes(3), b""), None),
    ("empty ids", ([0] * 4, b"", b""), None),
]


@pytest.mark.parametrize("slices,text", [c[1:] for c in SLICE_CASES], ids=[c[0] for c in SLICE_CASES])
def test_slice_table_checks(slices, text):
    if text is None:
        walker(slices=slices)
        return
    with pytest.raises(ValueError) as e:
        walker(slices=slices)
    assert str(e.value) == text


def test_lexicon_error_comes_before_slice_error():
    with pytest.raises(TypeError) as e:
        walker(lexicon={1: "x"}, slices=([0] * 3, b"", b""))
    assert "str" in str(e.value)


def test_width_error_comes_after_slice_errors():
    with pytest.raises(ValueError) as e:
        walker(600, slices=([0] * 3, b"", b""))
    assert str(e.value) == BITMAP


@pytest.mark.parametrize(
    "n_terminals,key,ok",
    [(10, 63, True), (10, 64, False), (100, 127, True), (100, 128, False), (512, 511, True)],
)
def test_lexicon_key_must_fit_the_width(n_terminals, key, ok):
    if ok:
        walker(n_terminals, lexicon={key: [b"a"]})
    else:
        with pytest.raises(ValueError, match="lexicon terminal"):
            walker(n_terminals, lexicon={key: [b"a"]})


# Tables a walk could not run on are refused when the walker is built.
TRANS1 = struct.pack("<256i", *([0] * 256))
REFUSED = [
    ("subtree size 0", dict(nodes=nodes_bytes(node(97, 0, size=0))), "subtree size 0"),
    ("subtree past the trie", dict(nodes=nodes_bytes(node(97, 0, size=3), node(98, 1))),
     "node 0 subtree reaches past the end of the trie"),
    ("child overruns parent",
     dict(nodes=nodes_bytes(node(97, 0, size=2), node(98, 1, size=2), node(99, 2))),
     "node 1 subtree reaches past its parent's end"),
    ("last node past the trie",
     dict(nodes=nodes_bytes(node(97, 0, size=2), node(98, 1, size=2))), "node 1 subtree reaches past"),
    ("rest trie checked too",
     dict(slices=([0] * 4, b"", nodes_bytes(node(97, 0, size=0)))), "rest-trie node 0 has subtree size 0"),
    ("partial trans row", dict(trans=struct.pack("<300i", *([0] * 300)), accept=b"\0" * 8,
                               accepts_all=[[0]] * 2, live=[[0]] * 2), "256 entries per DFA state"),
    ("trans target not a state", dict(trans=struct.pack("<256i", *([1] + [0] * 255)), accept=b"\0" * 4,
                                      accepts_all=[[0]], live=[[0]]), "trans entry 0 targets 1"),
    ("trans target -2", dict(trans=struct.pack("<256i", *([-2] + [0] * 255)), accept=b"\0" * 4,
                             accepts_all=[[0]], live=[[0]]), "targets -2"),
    ("accept short", dict(trans=TRANS1, accept=b"", accepts_all=[[0]], live=[[0]]), "accept has 0 entries"),
    ("accepts_all short", dict(trans=TRANS1, accept=b"\0" * 4, accepts_all=[], live=[[0]]), "accepts_all has 0"),
    ("live short", dict(trans=TRANS1, accept=b"\0" * 4, accepts_all=[[0]], live=[]), "live has 0"),
    ("dfa_start not a state", dict(trans=TRANS1, accept=b"\0" * 4, accepts_all=[[0]], live=[[0]], dfa_start=1),
     "dfa_start 1 is not"),
    ("negative dfa_start", dict(trans=TRANS1, accept=b"\0" * 4, accepts_all=[[0]], live=[[0]], dfa_start=-1),
     "dfa_start -1 is not"),
]


@pytest.mark.parametrize("kw,fragment", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_unsafe_tables_are_refused(kw, fragment):
    with pytest.raises(ValueError) as e:
        walker(1, **kw)
    assert fragment in str(e.value)


def chain(length, overrun_at=None):
    """A chain of `length` nested nodes (node i at depth i) then one top-level sibling; with
    `overrun_at`, that node's subtree also takes in the sibling, past its parent's end."""
    words = [node(97, None, size=length - i) for i in range(length)] + [node(98, 0)]
    if overrun_at is not None:
        words[overrun_at] = node(97, None, size=length - overrun_at + 1)
    return nodes_bytes(*words)


# A child overrunning its parent is refused at every depth, below and beyond what the
# one-byte depth table holds, in the same words.
@pytest.mark.parametrize("depth", [1, 11, 253, 254, 255, 256, 300, 999])
def test_overrun_is_refused_at_every_depth(depth):
    with pytest.raises(ValueError) as e:
        walker(1, nodes=chain(1000, overrun_at=depth))
    assert str(e.value) == f"trie node {depth} subtree reaches past its parent's end"
    with pytest.raises(ValueError) as e:
        walker(1, slices=([0] * 4, b"", chain(1000, overrun_at=depth)))
    assert str(e.value) == f"rest-trie node {depth} subtree reaches past its parent's end"


@pytest.mark.parametrize("length", [1, 254, 255, 256, 1000])
def test_deep_well_nested_chain_is_accepted(length):
    walker(1, nodes=chain(length))


def test_well_formed_nested_trie_is_accepted():
    # a, ab, abc, b: sizes nest exactly.
    nodes = nodes_bytes(node(97, 0, size=3), node(98, 1, size=2), node(99, 2), node(98, 3))
    one_state(nodes=nodes)


def test_trailing_partial_rows_extra_words_and_short_rows_are_accepted():
    # accepts_all / live rows longer or shorter than the width, and extra table entries.
    w = walker(1, trans=TRANS1, accept=b"\0" * 9, accepts_all=[[1, 2, 3], [5]], live=[[], [1]])
    assert w.width == 1


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space")
def test_running_out_of_memory_ends_the_process_with_a_message():
    # The trie copy cannot be allocated under this address-space limit; the process must end
    # with a message, not raise or carry on with half-built tables.
    code = textwrap.dedent(
        """
        import resource, tolm_core
        nodes = bytes(400 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (700 << 20, 700 << 20))
        tolm_core.RustWalker(nodes, b"", b"", 0, [], [], 0, [], [])
        print("survived")
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode != 0
    assert "survived" not in out.stdout
    assert "out of memory" in out.stderr

"""RustWalker.walk against a plain model of the per-token rule, on a real vocabulary."""

import struct

import pytest
from hypothesis import given, settings, strategies as st

from kit import (DenseLexer, STRING_INTERIOR, build_slices, build_trie, ci_list, duplicate_aliases,
                 model_walk, normalize_walk)
from walk_helpers import (REMAINDERS, calls_until_another_thread_runs, in_threads, lexer, masks,
                          other_thread_ran_during, read_v7_blob, run_fresh, trie, vocab)

tolm_core = pytest.importorskip("tolm_core")


@pytest.fixture(scope="module")
def json_walker():
    return lexer().walker(trie())


GRID = [(r, m) for r in range(len(REMAINDERS)) for m in range(5)]


def grid_id(rm):
    r, m = rm
    return f"{REMAINDERS[r][0]}/{masks(lexer())[m][0]}"


@pytest.mark.parametrize("rm", GRID, ids=[grid_id(x) for x in GRID])
def test_walk_matches_model_on_real_vocabulary(json_walker, rm):
    remainder = REMAINDERS[rm[0]][1]
    mask = masks(lexer())[rm[1]][1]
    got = normalize_walk(json_walker.walk(remainder, mask))
    want = model_walk(lexer(), list(vocab()), remainder, mask)
    assert got == want


LEXICONS = [
    ("absent", None),
    ("empty", {}),
    ("restricting", "restricting"),
]


def restricting_lexicon(lx):
    return {
        lx.index["STRING"]: [b'"a"', b'"ab"', b'"key"', b'"abc\\n"'],
        lx.index["NUMBER"]: [b"1", b"12", b"123", b"2"],
        lx.index["TRUE"]: [],  # admits nothing
    }


ALIASES = [
    ("absent", None),
    ("empty dict", {}),
    ("edited", "edited"),
]


def edited_aliases(v):
    # Some tokens vanish, some stand for several ids (duplicates kept), ids past 2**31.
    ids = {data: tid for tid, data in enumerate(v) if data}
    return {
        ids[b"1"]: [],
        ids[b'"']: [ids[b'"'], ids[b'"'], 2**31 + 7],
        ids[b" "]: [5, ids[b"1"]],
        ids[b"true"]: [],
    }


COMBOS = [
    (r, m, lexi, ali)
    for r in (0, 1, 3, 4)
    for m in (0, 1)
    for lexi in range(3)
    for ali in range(3)
    if (lexi, ali) != (0, 0)
]


@pytest.mark.parametrize(
    "combo", COMBOS,
    ids=[f"{REMAINDERS[r][0]}/{masks(lexer())[m][0]}/lex-{LEXICONS[x][0]}/alias-{ALIASES[a][0]}"
         for r, m, x, a in COMBOS])
def test_walk_matches_model_with_lexicon_and_aliases(combo):
    r, m, lexi, ali = combo
    lx = lexer()
    lexicon = LEXICONS[lexi][1]
    if lexicon == "restricting":
        lexicon = restricting_lexicon(lx)
    aliases = ALIASES[ali][1]
    if aliases == "edited":
        aliases = edited_aliases(vocab())
    w = lx.walker(trie(), lexicon=lexicon, aliases=aliases)
    remainder, mask = REMAINDERS[r][1], masks(lx)[m][1]
    got = normalize_walk(w.walk(remainder, mask))
    assert got == model_walk(lx, list(vocab()), remainder, mask, lexicon=lexicon, aliases=aliases)


def test_empty_lexicon_groups_like_absent_lexicon():
    lx = lexer()
    a = lx.walker(trie())
    b = lx.walker(trie(), lexicon={})
    for _, remainder in REMAINDERS:
        for _, mask in masks(lx):
            assert a.walk(remainder, mask) == b.walk(remainder, mask)


LONG_LEXEME_SCRIPT = """
import random, resource
from kit import build_trie
from walk_helpers import SANITIZED, heap_bytes, lexer

lx = lexer()
rng = random.Random(5)
body = bytes(rng.choice(b"abcdefghij") for _ in range(1 << 20))
long = b'"' + body + b'"'
cut = len(long) - 4  # the tokens continue the lexeme near its end, the last one closes it
tokens = [long[cut:cut + 2], b"zz", long[cut:cut + 1], long[cut:]]
nodes = build_trie(tokens)
if not SANITIZED:
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), vm + (512 << 20)))
before = heap_bytes()
w = lx.walker(nodes, lexicon={lx.index["STRING"]: [long, b'"x"']})
# A remainder one byte off the lexeme admits nothing: the prefix test fails at every node.
assert w.walk(long[:cut - 1] + b"z", lx.mask("STRING")) == (b"", [])
ci, groups = w.walk(long[:cut], lx.mask("STRING"))
print(sorted(int.from_bytes(ci[i:i + 4], "little") for i in range(0, len(ci), 4)))
print("growth", 0 if SANITIZED else heap_bytes() - before)
"""


def test_one_long_lexicon_lexeme_costs_linear_memory():
    # Every prefix of a 1 MB lexeme stored as a string of its own would be 500 GB.
    ids, growth = run_fresh(LONG_LEXEME_SCRIPT).splitlines()
    assert ids == "[0, 2, 3]"  # the continuations and the closing token; 'zz' is dropped
    # The lexeme is held twice (whole-lexeme set and sorted list), beside the trie and
    # tables: a few MB.
    assert int(growth.split()[1]) < 16 << 20, growth


# ---------------------------------------------------------------- the worked example


def example_walker():
    lx = DenseLexer([("NUM", "[0-9]+"), ("PLUS", "+", True), ("WS", " +", False, True)])
    # Trie in the pre-order '3', '+', '+3', ' ', ' +', 'a' (ids 0..5).
    def node(b, tok, size=1):
        return ord(b) | ((tok + 1) << 8) | (size << 32)

    words = [node("3", 0), node("+", 1, 2), node("3", 2), node(" ", 3, 2), node("+", 4), node("a", 5)]
    return lx, lx.walker(struct.pack("<6Q", *words))


def test_worked_example():
    lx, w = example_walker()
    num, plus, ws = (lx.mask(n) for n in ("NUM", "PLUS", "WS"))
    ci, groups = w.walk(b"12", num)
    assert ci_list(ci) == [0, 3]
    assert groups == [
        ([(num, 2)], [b"12"], b"+", [1]),
        ([(num, 2), (plus, 1)], [b"12", b"+"], b"3", [2]),
        ([(num, 2), (ws, 1)], [b"12", b" "], b"+", [4]),
    ]
    assert w.walk(b"12", plus) == (b"", [])


# ---------------------------------------------------------------- walk edge cases


@pytest.mark.parametrize(
    "mask_words", [[], [0], [0, 0, 0], [0, 12345, 99]], ids=["empty", "one", "longer", "extra words ignored"])
def test_mask_words_past_the_width_are_ignored(mask_words):
    lx, w = example_walker()
    padded = (list(mask_words) + [0])[:1]
    assert w.walk(b"1", mask_words) == w.walk(b"1", padded)


def death_offset(lx, remainder):
    """The model's answer: the offset of the first byte the lexer cannot take, or None."""
    for i in range(len(remainder)):
        if lx.scan(remainder[:i + 1]) == -1:
            return i
    return None


# Remainders the JSON lexer dies on, and where.
DEAD_REMAINDERS = [
    ("close twice", b"}}"),
    ("NUL", b"\x00"),
    ("minus after digit", b"1-"),
    ("control byte in a string", b'"ab\x01'),
    ("keyword typo", b"tru e"),
    ("high byte", b"\xff"),
]


@pytest.fixture(scope="module")
def walkers_of_every_kind():
    lx = lexer()
    nodes = trie()
    kinds = {"dense": lx.walker(nodes),
             "sliced": lx.walker(nodes, slices=build_slices(list(vocab()), STRING_INTERIOR))}
    for k in ("dense", "nfa", "mixed"):
        kinds[f"lazy {k}"] = lx.walker(nodes, lazy=k)
    return kinds


@pytest.mark.parametrize("remainder", [c[1] for c in DEAD_REMAINDERS], ids=[c[0] for c in DEAD_REMAINDERS])
@pytest.mark.parametrize("kind", ["dense", "sliced", "lazy dense", "lazy nfa", "lazy mixed"])
@pytest.mark.parametrize("method", ["walk", "walk_payload"])
def test_dead_remainder_is_a_value_error_naming_the_byte(walkers_of_every_kind, capfd, remainder, kind, method):
    w = walkers_of_every_kind[kind]
    at = death_offset(lexer(), remainder)
    assert at is not None
    mask = masks(lexer())[0][1]
    before = w.slice_stats()
    with pytest.raises(ValueError) as e:
        getattr(w, method)(remainder, mask)
    assert str(e.value) == f"remainder dies in the lexer at byte {at}"
    assert w.slice_stats() == before  # refused before the slice proof is decided
    assert capfd.readouterr().err == ""  # bad input, not a kernel failure: nothing printed
    # The walker stays usable and gives what a fresh one gives.
    good = remainder[:at]
    assert getattr(w, method)(good, mask) == getattr(walkers_of_every_kind["dense"], method)(good, mask)


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=6) | st.lists(st.sampled_from([b'"', b"a", b"\\", b"1", b"-", b".", b"e",
                                                             b" ", b"}", b"t", b"\x00"]))
       .map(b"".join))
def test_remainders_are_refused_exactly_where_the_lexer_dies(remainder):
    w = lexer().walker(build_trie([b"a", b"1", b'"']))
    at = death_offset(lexer(), remainder)
    if at is None:
        w.walk(remainder, [])
    else:
        with pytest.raises(ValueError, match=f"^remainder dies in the lexer at byte {at}$"):
            w.walk(remainder, [])


def test_tries_deeper_than_the_depth_table_walk_the_same():
    # Tokens of up to 300 bytes inside a string: deeper than a one-byte depth table holds, so
    # this trie walks by popping frames; its shallow twin keeps the depth table.
    lx = lexer()
    long_tokens = [b"a" * k for k in (1, 2, 100, 253, 254, 255, 256, 300)] + [b"a" * 254 + b'"']
    short_tokens = [t for t in long_tokens if len(t) <= 200]
    for tokens in (long_tokens, short_tokens):
        w = lx.walker(build_trie(tokens))
        got = normalize_walk(w.walk(b'"x', lx.mask("STRING")))
        assert got == model_walk(lx, tokens, b'"x', lx.mask("STRING"))


# ---------------------------------------------------------------- walk_payload


@pytest.mark.parametrize("r", range(len(REMAINDERS)), ids=[x[0] for x in REMAINDERS])
def test_walk_payload_matches_walk(json_walker, r):
    remainder = REMAINDERS[r][1]
    for _, mask in masks(lexer()):
        ci, groups = json_walker.walk(remainder, mask)
        ci2, blob = json_walker.walk_payload(remainder, mask)
        assert ci2 == ci
        width, read = read_v7_blob(blob)
        assert width == json_walker.width
        assert [(list(e), s, t, i) for e, s, t, i in groups] == read


def test_walk_payload_without_groups_is_the_nine_byte_blob(json_walker):
    ci, blob = json_walker.walk_payload(b"", [])
    assert blob == bytes([1, 1, 0, 0, 0, 0, 0, 0, 0])


# ---------------------------------------------------------------- sliced walks


@pytest.fixture(scope="module")
def sliced_pair():
    lx = lexer()
    full = lx.walker(trie())
    sliced = tolm_core.RustWalker(*lx.walker_args(trie(), slices=build_slices(list(vocab()), STRING_INTERIOR)))
    return full, sliced


@pytest.mark.parametrize("r", range(len(REMAINDERS)), ids=[x[0] for x in REMAINDERS])
def test_sliced_walk_equals_full_walk(sliced_pair, r):
    full, sliced = sliced_pair
    remainder = REMAINDERS[r][1]
    for _, mask in masks(lexer()):
        before = sum(sliced.slice_stats())
        assert sliced.walk(remainder, mask) == full.walk(remainder, mask)
        assert sliced.walk_payload(remainder, mask) == full.walk_payload(remainder, mask)
        assert sum(sliced.slice_stats()) == before + 2
    assert full.slice_stats() == (0, 0)


def test_slice_proof_holds_inside_a_string_only(sliced_pair):
    _, sliced = sliced_pair
    lx = lexer()
    s0, f0 = sliced.slice_stats()
    sliced.walk(b'"ab', lx.mask("STRING"))
    s1, f1 = sliced.slice_stats()
    assert (s1, f1) == (s0 + 1, f0)
    sliced.walk(b'"ab', lx.mask("STRING"))  # served from the proof cache, counted again
    assert sliced.slice_stats() == (s0 + 2, f0)
    for remainder in (b"", b"12", b" "):
        sliced.walk(remainder, lx.mask(*lx.names))
    assert sliced.slice_stats() == (s0 + 2, f0 + 3)


def test_failed_call_changes_no_counter(sliced_pair):
    _, sliced = sliced_pair
    before = sliced.slice_stats()
    for bad in [("x", []), (b"", [-1])]:
        with pytest.raises((TypeError, OverflowError)):
            sliced.walk(*bad)
    with pytest.raises(BaseException):
        sliced.walk(b"}x", [])  # the scan fails before the proof
    assert sliced.slice_stats() == before


# ---------------------------------------------------------------- fast paths with aliases and a lexicon
# The sliced and the lazily scanned walker against the dense walker with the same aliases and
# lexicon, over the whole grid, on a vocabulary with real duplicates (mistral's 125 byte
# strings held by two ids each): the aliases report both ids, and some ids vanish or stand
# for ids past the vocabulary. One lexicon leaves strings free, so that the sliced walk takes
# its slices beside a lexicon; the other restricts strings too, so that the slice proof must
# fail inside a string and the sliced walker walk the whole trie.

FAST_VOCAB = "mistral-7b-v0.1"


def duplicates_and_edits(v):
    ids = {}
    for tid, data in enumerate(v):
        if data:
            ids.setdefault(data, tid)  # the trie's owner of the bytes: the lowest id
    aliases = duplicate_aliases(v)
    aliases.update({ids[b"1"]: [], ids[b'"']: [ids[b'"'], 2**31 + 7], ids[b"a"]: [ids[b"a"], 2**32 - 1],
                    ids[b"true"]: []})
    return aliases


def strings_free(lx):
    return {t: words for t, words in restricting_lexicon(lx).items() if t != lx.index["STRING"]}


# (options, whether the sliced walker takes its slices inside a string)
OPTION_SETS = {
    "aliases": (lambda lx, v: dict(aliases=duplicates_and_edits(v)), True),
    "aliases, lexicon leaving strings free": (
        lambda lx, v: dict(aliases=duplicates_and_edits(v), lexicon=strings_free(lx)), True),
    "aliases, lexicon restricting strings": (
        lambda lx, v: dict(aliases=duplicates_and_edits(v), lexicon=restricting_lexicon(lx)), False),
}


@pytest.mark.parametrize("options", OPTION_SETS)
def test_sliced_and_lazy_walkers_with_aliases_and_a_lexicon_equal_the_dense_one(options):
    lx, v = lexer(), list(vocab(FAST_VOCAB))
    make, slices_taken = OPTION_SETS[options]
    kw = make(lx, v)
    dense = lx.walker(trie(FAST_VOCAB), **kw)
    slices = build_slices(v, STRING_INTERIOR, aliases=kw["aliases"])
    fast = {"sliced": lx.walker(trie(FAST_VOCAB), slices=slices, **kw),
            "lazy": lx.walker(trie(FAST_VOCAB), lazy="mixed", **kw)}
    for _, remainder in REMAINDERS:
        for mask_id, mask in masks(lx):
            want = dense.walk(remainder, mask), dense.walk_payload(remainder, mask)
            for kind, w in fast.items():
                got = w.walk(remainder, mask), w.walk_payload(remainder, mask)
                assert got == want, (kind, remainder, mask_id)
    sliced, fallback = fast["sliced"].slice_stats()
    assert sliced + fallback == 2 * len(REMAINDERS) * len(masks(lx))  # every walk counted once
    assert (sliced > 0) is slices_taken
    # The aliases took effect: duplicates of the owners the dense walk reports are reported too.
    ci, groups = dense.walk(b"", masks(lx)[0][1])
    reported = set(ci_list(ci)) | {i for g in groups for i in g[3]}
    assert reported & {ids[-1] for ids in duplicate_aliases(v).values()}
    assert not reported & {t for t, ids in kw["aliases"].items() if not ids}


# ---------------------------------------------------------------- threads


@pytest.mark.parametrize("lazy, method", [(None, "walk"), (None, "walk_payload"), ("mixed", "walk")],
                         ids=["walk", "walk_payload", "lazily scanned walk"])
def test_walk_releases_the_interpreter_lock(json_walker, lazy, method):
    w = json_walker if lazy is None else lexer().walker(trie(), lazy=lazy)
    walk = getattr(w, method)
    mask = lexer().mask("STRING")
    # The probe cannot pass by itself: Python code as long as a walk keeps the lock.
    assert not other_thread_ran_during(lambda: sum(range(300_000)))
    assert calls_until_another_thread_runs(lambda: walk(b'"ab', mask))


def test_threads_walking_one_walker_get_single_threaded_results(json_walker):
    cases = [(r, m) for _, r in REMAINDERS for _, m in masks(lexer())]
    want = [json_walker.walk(r, m) for r, m in cases]

    def run(offset):
        for k in range(len(cases)):
            i = (k + offset) % len(cases)
            assert json_walker.walk(*cases[i]) == want[i], i

    in_threads(8, run)

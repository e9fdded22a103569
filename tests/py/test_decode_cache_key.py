"""The decoding loop's entry key: what it is for each kind of remainder, and the proof that
remainders sharing a key share their walk's answer.

The proof walks every real remainder of the JSON corpus (and of a generated document with
long strings, escapes, unicode and numbers) at its configuration's allowed terminals on
gpt2, groups the walks by key, and for every group of two or more distinct remainders
compares the entry registered under the key (the first remainder's walk) with the entry of
each real remainder's own walk: the same ci ids, and the same packed row at every parser
configuration of the group. Under a lexicon whose terminals are live in the remainder's
state the key falls back to the bytes, and two such remainders of one scanner state are
shown to need it.
"""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))

from kit import lalr  # noqa: E402
from kit.fit import TokenFit, corpus_configs  # noqa: E402
from kit.lexers import to_words  # noqa: E402
from walk_helpers import trie, vocab  # noqa: E402

pytest.importorskip("tolm_core")
pytest.importorskip("lark")

from decoding import KeyRule, generated, key_repr  # noqa: E402

KIT = lalr.json_kit()
LEX = KIT.lexer
T = {name: LEX.index[name] for name in LEX.names}
MASK = 0x1F  # width 1: the key holds the one mask word
N_VOCAB = len(vocab("gpt2"))
WORDS = N_VOCAB // 32 + 1


def after(text):
    return LEX.scan(text)


# (id, lexicon, remainder, expected key without the mask: (kind, tail))
KEY_CASES = [
    ("empty", None, b"", (-1, LEX.dfa_start)),
    ("in a string", None, b'"ab', (-1, after(b'"ab'))),
    ("after an escape", None, b'"a\\', (-1, after(b'"a\\'))),
    ("in a unicode escape", None, b'"\\u00', (-1, after(b'"\\u00'))),
    ("keyword prefix", None, b"tr", (-1, after(b"tr"))),
    ("minus", None, b"-", (-1, after(b"-"))),
    ("whole number", None, b"12", (after(b"12"), b"")),
    ("number, dot", None, b"12.", (after(b"12"), b".")),
    ("number, exponent sign", None, b"1.5e+", (after(b"1.5"), b"e+")),
    ("closed string", None, b'"ab"', (after(b'"ab"'), b"")),
    ("whitespace", None, b" \n", (after(b" \n"), b"")),
    ("string lexicon, in a string", {T["STRING"]: [b'"ab"']}, b'"ab', (-2, b'"ab')),
    ("string lexicon, empty", {T["STRING"]: [b'"ab"']}, b"", (-2, b"")),
    ("string lexicon, number", {T["STRING"]: [b'"ab"']}, b"12.", (after(b"12"), b".")),
    ("number lexicon, number", {T["NUMBER"]: [b"12.5"]}, b"12.", (-2, b"12.")),
    ("number lexicon, in a string", {T["NUMBER"]: [b"12.5"]}, b'"ab', (-1, after(b'"ab'))),
    ("keyword lexicon, prefix", {T["TRUE"]: []}, b"tr", (-2, b"tr")),
    ("keyword lexicon, whitespace", {T["TRUE"]: []}, b" ", (after(b" "), b"")),
]


@pytest.mark.parametrize("lexicon, rem, want", [c[1:] for c in KEY_CASES],
                         ids=[c[0] for c in KEY_CASES])
def test_key_of_each_kind_of_remainder(lexicon, rem, want):
    rule = KeyRule(LEX, lexicon)
    assert rule.key([MASK], rem, rule.new_scan()) == (MASK,) + want


# Remainders one session passes through: extensions, a lexeme closing, unrelated ones.
SCAN_RUNS = [
    [b'"a', b'"ab', b'"ab\\', b'"ab\\n', b'"ab\\n"'],
    [b"1", b"12", b"12.", b"12.5", b"12.5e", b"12.5e-", b"12.5e-3"],
    [b'"abc', b"1", b" ", b'"x', b'"xy', b"tr", b"true"],
    [b"12.", b"1", b"12."],
]


@pytest.mark.parametrize("run", SCAN_RUNS, ids=[r[-1].decode() for r in SCAN_RUNS])
def test_incremental_scan_equals_a_fresh_scan(run):
    rule = KeyRule(LEX)
    sc = rule.new_scan()
    for rem in run:
        assert rule.key([MASK], rem, sc) == rule.key([MASK], rem, rule.new_scan()), rem


@pytest.mark.parametrize("rem", [b'"ab', b"12.", b""])
def test_key_repr_tells_keys_apart(rem):
    rule = KeyRule(LEX)
    keys = {rule.key([m], rem, rule.new_scan()) for m in (0x1F, 0x1E)}
    keys |= {rule.key([MASK], r, rule.new_scan()) for r in (rem + b"0", rem + b"a")}
    reprs = {key_repr(k) for k in keys}
    assert len(reprs) == len(keys)


# ---------------------------------------------------------------- the proof

def fresh_pair(lexicon=None):
    walker = LEX.walker(trie("gpt2"), lexicon=lexicon)
    v = KIT.verdicts(**({"lexicon": lexicon} if lexicon else {}))
    return walker, v


def entry(walker, v, rem, words, key_bytes):
    ci, blob = walker.walk_payload(rem, words)
    return ci, v.register_blob(blob, ci, key_bytes, N_VOCAB)[0]


def row(v, handle, kidx):
    out = np.zeros(WORDS, np.uint32)
    v.fill_bits(handle, kidx, -1, out)
    return out


def spread(items, n):
    """At most n items, evenly spread, the first and last included."""
    if len(items) <= n:
        return list(items)
    return [items[round(i * (len(items) - 1) / (n - 1))] for i in range(n)]


@pytest.fixture(scope="module")
def groups():
    """key -> (remainders in order of appearance, stacks) over the corpus configurations."""
    docs = lalr.json_corpus() + generated(1, seed=7, scale=0.05)
    fit, rule = TokenFit(KIT), KeyRule(LEX)
    out = {}
    for stack, rem in corpus_configs(KIT, docs):
        words = to_words(fit.allowed(stack), LEX.width)
        key = rule.key(words, rem, rule.new_scan())
        rems, stacks = out.setdefault(key, ([], []))
        if rem not in rems:
            rems.append(rem)
        if stack not in stacks:
            stacks.append(stack)
    return {k: g for k, g in out.items() if len(g[0]) > 1}


def test_shared_entries_answer_as_the_real_remainders_walks(groups):
    walker, v = fresh_pair()
    kinds = set()
    for key, (rems, stacks) in groups.items():
        words = [key[0]]
        kinds.add("open" if key[1] == -1 else "after an accepting position")
        shared_ci, shared = entry(walker, v, rems[0], words, key_repr(key))
        kidxs = [v.intern_chain(list(s)) for s in spread(stacks, 6)]
        shared_rows = [row(v, shared, k) for k in kidxs]
        for rem in spread(rems, 6)[1:]:
            ci, own = entry(walker, v, rem, words, b"real " + rem)
            assert ci == shared_ci, (key, rem)
            for k, want in zip(kidxs, shared_rows):
                assert np.array_equal(row(v, own, k), want), (key, rem, k)
    assert kinds == {"open", "after an accepting position"}
    assert len(groups) >= 10


def test_a_lexicon_on_a_live_terminal_needs_the_bytes():
    """'"a' and '"x' reach one scanner state. Without a lexicon they share a key and their
    walks answer alike; with a lexicon on STRING they get keys of their own, and their walks
    do differ there, so a key by state would be wrong."""
    a, x = b'"a', b'"x'
    stack = [KIT.tables.start]
    words = to_words(TokenFit(KIT).allowed(stack), LEX.width)
    assert after(a) == after(x)
    for lexicon, shared in ((None, True), ({T["STRING"]: [b'"ab"', b'"abc"']}, False)):
        rule = KeyRule(LEX, lexicon)
        assert (rule.key(words, a, rule.new_scan()) == rule.key(words, x, rule.new_scan())) == shared
        walker, v = fresh_pair(lexicon)
        k = v.intern_chain(stack)
        rows = [row(v, entry(walker, v, r, words, r)[1], k) for r in (a, x)]
        assert np.array_equal(*rows) == shared

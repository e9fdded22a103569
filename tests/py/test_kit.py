"""Checks of the test kit where a fault would hide the kernel's own faults."""

import re
import struct

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kit
from kit.lexers import iter_bits

FAST = settings(max_examples=150, deadline=None,
                suppress_health_check=[HealthCheck.too_slow])

# ---------------------------------------------------------------- regex

ALPHA = b"abc-.\n\x00\xff"


def _byte(b):
    return bytes([b]) if chr(b).isalnum() else b"\\x%02x" % b


leaf = st.one_of(
    st.sampled_from(ALPHA).map(_byte),
    st.just(b"."),
    st.tuples(st.booleans(), st.sets(st.sampled_from(ALPHA), min_size=1, max_size=3))
      .map(lambda t: b"[" + (b"^" if t[0] else b"") + b"".join(map(_byte, sorted(t[1]))) + b"]"),
    st.just(b"[a-c]"),
    st.just(b"\\."),
)


def _quant(p):
    return st.sampled_from([b"*", b"+", b"?", b"{2}", b"{0,2}", b"{1,}", b"{,1}"]).map(
        lambda q: b"(?:" + p + b")" + q)


patterns = st.recursive(
    leaf,
    lambda sub: st.one_of(
        st.lists(sub, min_size=2, max_size=3).map(b"".join),
        st.lists(sub, min_size=2, max_size=3).map(lambda xs: b"(?:" + b"|".join(xs) + b")"),
        sub.flatmap(_quant),
    ),
    max_leaves=6,
)
subjects = st.binary(max_size=8).map(lambda s: bytes(ALPHA[b % len(ALPHA)] for b in s))


def _eps_free_match(nfa, s):
    _, cur, final, moves = nfa.epsilon_free()
    for b in s:
        cur = {t for q in cur for m, ts in moves[q] if m >> b & 1 for t in ts}
    return final in cur


@FAST
@given(patterns, st.lists(subjects, min_size=1, max_size=6))
def test_regex_agrees_with_re(pattern, strings):
    dfa = kit.compile_dfa(pattern)
    nfa = kit.compile_nfa(pattern)
    for s in strings:
        want = re.fullmatch(pattern, s, re.DOTALL) is not None
        assert dfa.fullmatch(s) == want == nfa.fullmatch(s) == _eps_free_match(nfa, s), (pattern, s)
        for k in range(len(s) + 1):
            state = dfa.run(s[:k])
            if state < 0:
                assert not want, (pattern, s, k)  # a dead prefix cannot extend to a match
            else:
                tail = dfa.shortest_suffix(state)
                assert re.fullmatch(pattern, s[:k] + tail, re.DOTALL), (pattern, s, k)


@pytest.mark.parametrize("pattern, yes, no", [
    (rb"[]a]+", [b"]", b"a]a"], [b"", b"b"]),
    (rb"[a-]", [b"a", b"-"], [b"b"]),
    (rb"[^\n]", [b"x", b"\xff"], [b"\n"]),
    (rb"a{x}", [b"a{x}"], [b"a"]),
    (rb"a{,2}", [b"", b"aa"], [b"aaa"]),
    (rb"\x41\\\"\t", [b'A\\"\t'], [b"A"]),
    (rb"(?:ab|)c", [b"c", b"abc"], [b"ac"]),
    (rb"\d\s\w", [b"1 _"], [b"a a"]),
    (kit.lexers.STRING_RE, [b'""', b'"\\u00e9"', b'"\xc3\xa9\x7f"', b'"\\/"'],
     [b'"\\x"', b'"\x1f"', b'"\\u12"', b'"a']),
    (kit.lexers.NUMBER_RE, [b"0", b"-12.5e+3", b"1E9"], [b"01", b"1.", b"-", b".5"]),
])
def test_regex_cases(pattern, yes, no):
    dfa = kit.compile_dfa(pattern)
    assert [dfa.fullmatch(s) for s in yes] == [True] * len(yes)
    assert [dfa.fullmatch(s) for s in no] == [False] * len(no)


@pytest.mark.parametrize("pattern", [b"*a", b"a**", b"(a", b"a)", b"[a", b"\\q", b"a{3,1}", b"\\x4"])
def test_regex_errors(pattern):
    with pytest.raises(kit.RegexError):
        kit.parse(pattern)


def test_literal_pattern_is_not_a_regex():
    assert kit.compile_dfa("a{2}", literal=True).fullmatch(b"a{2}")
    assert not kit.compile_dfa("a{2}", literal=True).fullmatch(b"aa")


# ---------------------------------------------------------------- trie

def _brute_nodes(tokens):
    """Pre-order (path, token id, size) from the set of all prefixes."""
    items = dict(kit.token_items(tokens))
    paths = sorted({t[:k] for t in items for k in range(1, len(t) + 1)})
    return [(p, items.get(p), sum(q.startswith(p) for q in paths)) for p in paths]


@pytest.mark.parametrize("tokens", [
    [],
    [b"a"],
    [b"a", b"ab", b"abc", b"b"],
    [b"abc", None, b"", b"ab", b"\x00", b"\x00\x00", b"\xff"],
    {7: b"xy", 3: b"x", 9: b"xy"},           # shared bytes: lowest id owns the node
    [(12, b"q"), (5, b"qq"), (6, b"qr")],
])
def test_trie_round_trip_and_sizes(tokens):
    nodes = kit.build_trie(tokens)
    dec = kit.decode_trie(nodes)
    want = _brute_nodes(tokens)
    assert [(p[-1], tid, size) for p, tid, size in want] == dec
    assert kit.trie_tokens(nodes) == [(p, tid) for p, tid, _ in want if tid is not None]


def test_trie_limits_and_aliases():
    with pytest.raises(ValueError):
        kit.build_trie([((1 << 24) - 1, b"a")])
    assert kit.decode_trie(kit.build_trie([((1 << 24) - 2, b"a")])) == [(97, (1 << 24) - 2, 1)]
    assert kit.duplicate_aliases([b"a", b"b", b"a", None, b"a"]) == {0: [0, 2, 4]}


@pytest.mark.parametrize("name", ["mistral-7b-v0.1", "gpt2"])
def test_trie_of_real_vocab(name):
    vocab = kit.load_vocab(name)
    nodes = kit.build_trie(vocab)
    assert kit.trie_tokens(nodes) == kit.token_items(vocab)
    # every token is reachable under its own id, or aliased to its owner
    dups = kit.duplicate_aliases(vocab)
    owned = {tid for _, tid in kit.trie_tokens(nodes)}
    assert owned | {i for ids in dups.values() for i in ids} == \
        {i for i, t in enumerate(vocab) if t}


def test_vocab_files():
    assert kit.LARGEST == "o200k_base" and kit.LARGEST in kit.VOCABS
    mistral = kit.load_vocab("mistral-7b-v0.1")
    assert len(mistral) == 32000 and mistral[:3] == [None] * 3 and mistral[35] == b" "
    assert kit.load_special("gpt2") == {50256: b"<|endoftext|>"}


# ---------------------------------------------------------------- lexers

# kit.kernel_width is checked with the kernel's constructors, in test_construction.py.

EXAMPLE = [("NUM", "[0-9]+"), ("PLUS", "+", True), ("WS", " +", False, True)]
LEXERS = [kit.json_lexer(), kit.json_lexer(shuffle=5), kit.DenseLexer(EXAMPLE),
          kit.DenseLexer([("A", "a"), ("AB", "abc"), ("B", "b+"), ("E", "[^\\x00-\\xff]")])]


def _re_of(t):
    p = t.pattern.encode() if isinstance(t.pattern, str) else t.pattern
    return re.escape(p) if t.literal else p


@pytest.mark.parametrize("lexer", LEXERS)
def test_lexer_tables_consistent(lexer):
    n, w = lexer.n_states, lexer.width
    trans = struct.unpack(f"<{len(lexer.trans) // 4}i", lexer.trans)
    accept = struct.unpack(f"<{n}i", lexer.accept)
    assert len(trans) == 256 * n and all(-1 <= t < n for t in trans)
    assert len(lexer.accepts_all) == len(lexer.live) == n
    assert all(len(r) == w for r in lexer.accepts_all + lexer.live)
    reach = {lexer.dfa_start}
    todo = [lexer.dfa_start]
    while todo:
        s = todo.pop()
        for t in trans[256 * s:256 * s + 256]:
            if t >= 0 and t not in reach:
                reach.add(t)
                todo.append(t)
    assert reach == set(range(n))
    for s in range(n):
        cand = kit.from_words(lexer.accepts_all[s])
        assert accept[s] == ((cand & -cand).bit_length() - 1 if cand else -1)
        # live = what some reachable state accepts
        seen, todo, live = {s}, [s], 0
        while todo:
            q = todo.pop()
            live |= kit.from_words(lexer.accepts_all[q])
            for t in trans[256 * q:256 * q + 256]:
                if t >= 0 and t not in seen:
                    seen.add(t)
                    todo.append(t)
        assert kit.from_words(lexer.live[s]) == live
        assert live or s == lexer.dfa_start, "states that cannot accept must be gone"
    assert kit.from_words(lexer.ignored_mask) == sum(
        1 << i for i, t in enumerate(lexer.terminals) if t.ignored)
    assert kit.from_words(lexer.literal_mask) == sum(
        1 << i for i, t in enumerate(lexer.terminals) if t.literal)


JSON_ALPHA = b'{}[]:,truefalsn"\\/u0123456789aAbBeE.-+ \t\n\r\x00\x1f\x7f\xc3\xa9'
json_text = st.binary(min_size=1, max_size=10).map(
    lambda s: bytes(JSON_ALPHA[b % len(JSON_ALPHA)] for b in s))


@FAST
@given(json_text)
def test_json_lexer_against_re(s):
    lexer = kit.json_lexer()
    state = lexer.scan(s)
    matches = {t.name for t in lexer.terminals if re.fullmatch(_re_of(t), s, re.DOTALL)}
    if state < 0:
        assert not matches
    else:
        assert set(lexer.names_of(lexer.cand_bits(state))) == matches
        for t in iter_bits(lexer.live_bits(state)):  # a live terminal has some completion
            dfa = kit.compile_dfa(lexer.terminals[t].pattern, lexer.terminals[t].literal)
            assert dfa.run(s) >= 0


def test_json_lexer_layout():
    lexer = kit.json_lexer()
    assert lexer.names == ["LBRACE", "RBRACE", "LBRACK", "RBRACK", "COLON", "COMMA",
                           "TRUE", "FALSE", "NULL", "STRING", "NUMBER", "WS"]
    assert lexer.ignored_mask == [1 << 11] and lexer.literal_mask == [0x1FF]
    assert lexer.mask("STRING", "WS") == [(1 << 9) | (1 << 11)]
    args = lexer.walker_args([b"a"])
    assert len(args) == 13 and args[0] == kit.build_trie([b"a"]) and args[6] == lexer.dfa_start
    lazy_args = lexer.walker_args(b"", lazy="mixed")
    assert lazy_args[1:7] == (b"", b"", 12, [], [], 0) and len(lazy_args[12]) == 3


def test_shuffled_lexer_same_language():
    a, b = kit.json_lexer(), kit.json_lexer(shuffle=5)
    assert b.dfa_start != a.dfa_start
    for s in [b'"ab"', b"tru", b"-1.5e3", b"  ", b"nulx"]:
        sa, sb = a.scan(s), b.scan(s)
        assert (sa < 0) == (sb < 0)
        if sa >= 0:
            assert (a.cand_bits(sa), a.live_bits(sa)) == (b.cand_bits(sb), b.live_bits(sb))


# ---------------------------------------------------------------- lazy payload

_SCANNERS = {}


def _lazy(which, kinds):
    if (which, kinds) not in _SCANNERS:
        lexer = {"json": LEXERS[0], "example": LEXERS[2], "abc": LEXERS[3]}[which]
        _SCANNERS[which, kinds] = lexer, kit.lazy_payload(lexer.terminals, kinds)
    lexer, payload = _SCANNERS[which, kinds]
    return lexer, payload, kit.LazyScanner(payload)


@pytest.mark.parametrize("kinds", ["dense", "nfa", "mixed"])
@pytest.mark.parametrize("which", ["json", "example", "abc"])
def test_lazy_payload_layout(which, kinds):
    lexer, (gclass_of, blobs, cmap), _ = _lazy(which, kinds)
    assert len(gclass_of) == 256 and len(blobs) == len(cmap) == lexer.n_terminals
    n_g = max(gclass_of) + 1
    assert sorted(set(gclass_of)) == list(range(n_g))
    assert all(len(row) == n_g for row in cmap)
    # coarsest: no two global classes map alike in every component
    assert len({tuple(row[g] for row in cmap) for g in range(n_g)}) == n_g
    comps = [kit.decode_component(b) for b in blobs]
    assert all(max(row) < c["n_classes"] for row, c in zip(cmap, comps))
    want = {"dense": [0] * len(blobs), "nfa": [1] * len(blobs),
            "mixed": [i % 2 for i in range(len(blobs))]}[kinds]
    assert [c["kind"] for c in comps] == want


@FAST
@pytest.mark.parametrize("kinds", ["dense", "nfa", "mixed"])
@pytest.mark.parametrize("which", ["json", "example", "abc"])
@given(s=json_text)
def test_lazy_payload_steps_like_dense(which, kinds, s):
    lexer, _, scanner = _lazy(which, kinds)
    a, b = lexer.dfa_start, scanner.dfa_start
    for c in s:
        a, b = lexer.step(a, c), scanner.step(b, c)
        assert (a < 0) == (b < 0)
        if a < 0:
            return
        assert (lexer.cand_bits(a), lexer.live_bits(a)) == (scanner.cand_bits(b), scanner.live_bits(b))


@pytest.mark.parametrize("blob, text", [
    (b"\x00\x01", "truncated v7 blob"),
    (b"\x07\x00\x00", "n_classes out of range"),
    (b"\x02\x01\x00", "unknown component kind 2"),
    (b"\x00\x01\x00\x01\x00\x00\x00" + struct.pack("<i", -1) + b"\x00\x00", None),
    (b"\x00\x01\x00\x01\x00\x00\x00" + struct.pack("<i", -1) + b"\x00\x00\x00", "trailing bytes"),
    (b"\x01\x01\x00" + struct.pack("<III", 65, 0, 1), "nfa header out of range"),
])
def test_component_decoder(blob, text):
    if text is None:
        assert kit.decode_component(blob)["trans"] == [-1]
    else:
        with pytest.raises(ValueError, match=text):
            kit.decode_component(blob)


# ---------------------------------------------------------------- slices

def test_build_slices():
    vocab = [b"ab", b'a"', b"\\n", b" x", b"\xc3\xa9", b"ab", None, b"\n"]
    bitmap, ids, rest = kit.build_slices(vocab, kit.STRING_INTERIOR, aliases={4: [40, 41]})
    assert len(bitmap) == 4
    assert [b for b in range(256) if bitmap[b // 64] >> (b % 64) & 1] == list(kit.STRING_INTERIOR)
    assert kit.STRING_INTERIOR == bytes(b for b in range(0x20, 0x100) if b not in (0x22, 0x5C))
    assert kit.ci_list(ids) == [0, 3, 40, 41]
    assert kit.trie_tokens(rest) == [(b"\n", 7), (b"\\n", 2), (b'a"', 1)]
    with pytest.raises(ValueError):
        kit.build_slices([b"a", b"b"], b"ab", aliases={0: [5], 1: [5]})


# ---------------------------------------------------------------- model

def test_model_worked_example():
    lexer = kit.DenseLexer(EXAMPLE)
    toks = {0: b"3", 1: b"+", 2: b"+3", 3: b" ", 4: b" +", 5: b"a"}
    num, plus, ws = [1], [2], [4]
    group_a = ([(num, 2)], [b"12"], b"+", [1])
    group_b = ([(num, 2), (plus, 1)], [b"12", b"+"], b"3", [2])
    group_c = ([(num, 2), (ws, 1)], [b"12", b" "], b"+", [4])
    # our tries order children by byte, so " +" comes before "+"
    assert kit.model_walk(lexer, toks, b"12", lexer.mask("NUM")) == ([0, 3], [group_c, group_a, group_b])
    assert kit.model_walk(lexer, toks, b"12", lexer.mask("PLUS")) == ([], [])


ABC = kit.DenseLexer([("A", "a"), ("ABC", "abc"), ("B", "b+"), ("S", " ", False, True)])
# " " is both the ignored S and the visible T
TWO = kit.DenseLexer([("A", "a"), ("S", " ", False, True), ("T", " ")])


@pytest.mark.parametrize("lexer, vocab, remainder, allowed, kw, want", [
    # a prefix whose pending lexeme is not viable drops everything below it,
    # though "abb" alone would lex as A then B
    (ABC, [b"ab", b"abb"], b"", ["A"], {}, ([], [])),
    (ABC, [b"abb"], b"", ["A"], {}, ([], [])),
    (ABC, [b"a", b"ab"], b"", ["A", "ABC"], {}, ([0, 1], [])),
    # remainder bytes past the accepted prefix are lexed again
    (ABC, [b"b"], b"ab", ["A"], {}, ([], [([([1], 1)], [b"a"], b"bb", [0])])),
    # empty a_mask: nothing can commit, so no groups
    (ABC, [b" ", b"a", b"  "], b"", [], {}, ([0, 2], [])),
    # committed, then only ignored lexemes: ci while the tail can still be ignored
    (ABC, [b" ", b"  ", b"  b"], b"a", ["A"], {},
     ([0, 1], [([([1], 1), ([8], 1), ([8], 1)], [b"a", b" ", b" "], b"b", [2])])),
    # aliases: empty list removes, several ids are all reported, duplicates kept
    (ABC, [b"a", b"b", b"bb"], b"", ["A", "B"], {"aliases": {0: [], 1: [7, 2]}}, ([2, 2, 7], [])),
    # a lexicon entry without the lexeme rejects the candidate
    (ABC, [b"b", b" "], b"a", ["A"], {"lexicon": {0: [b"x"]}}, ([], [])),
    (ABC, [b"b"], b"bb", ["B"], {"lexicon": {2: [b"bb"]}}, ([], [])),
    (ABC, [b"b"], b"b", ["B"], {"lexicon": {2: [b"bb"]}}, ([0], [])),
    # after the commit, a lexeme that can also be a visible terminal: CD
    (TWO, [b" ", b"  "], b"a", ["A"], {}, ([0], [([([1], 1), ([6], 1)], [b"a", b" "], b" ", [1])])),
])
def test_model_cases(lexer, vocab, remainder, allowed, kw, want):
    assert kit.model_walk(lexer, vocab, remainder, lexer.mask(*allowed), **kw) == want


def test_model_groups_and_empty_lexicon():
    lexer = kit.json_lexer()
    vocab = kit.load_vocab("gpt2")[:3000]
    for rem, allowed in [(b"", ["LBRACE", "LBRACK"]), (b'"ab', ["STRING"]), (b"12", ["NUMBER"]),
                         (b"tr", ["TRUE"]), (b" ", ["COMMA", "RBRACE"])]:
        a = lexer.mask(*allowed)
        plain = kit.model_walk(lexer, vocab, rem, a)
        assert kit.model_walk(lexer, vocab, rem, a, lexicon={}) == plain
        for events, segs, tail, ids in plain[1]:
            assert tail and ids and [n for _, n in events] == [len(x) for x in segs]


def test_model_against_kernel():
    pytest.importorskip("tolm_core")
    lexer = kit.json_lexer()
    vocab = kit.load_vocab("gpt2")[:5000]
    for kw in [{}, {"lazy": "mixed"}, {"slices": kit.build_slices(vocab, kit.STRING_INTERIOR)}]:
        walker = lexer.walker(vocab, **kw)
        for rem, allowed in [(b"", ["LBRACE"]), (b'"a', ["STRING"]), (b"1", ["NUMBER", "COMMA"])]:
            got = kit.normalize_walk(walker.walk(rem, lexer.mask(*allowed)))
            assert got == kit.model_walk(lexer, vocab, rem, lexer.mask(*allowed)), (kw, rem)

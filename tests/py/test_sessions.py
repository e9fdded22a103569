"""RustVerdicts decoding sessions: token step, status, undo log, bindings, state queries.

The kernel is checked against the kit's session model (tests/kit/sessions.py: explicit chain,
kit lexer, LALR simulator, fresh status derivation, undo by snapshots) on the JSON grammar with
the gpt2 vocabulary (its end-of-text id 50256 lies outside the uploaded table): sessions driven
by the greedy longest-match tokenisation of the JSON corpus and by seeded random picks, with
random probes and rollbacks on the way; then rollbacks, threads, a table of the cases that
matter most on small hand-made grammars, and every refusal, each followed by a valid call.
"""

import random
import struct

import numpy as np
import pytest

from kit import lalr, load_vocab
from kit.lalr import ACCEPT, ERROR, REDUCE, SHIFT, GrammarKit, LalrTables
from kit.lexers import DenseLexer, Terminal, to_words
from kit.sessions import (ACCEPTING, ACTIVE, COMPLETE, GRAMMAR_END, Grammar,
                          SessionModel, greedy_tokens, token_table, upload)
from pass_helpers import check_raised
from walk_helpers import in_threads

tolm_core = pytest.importorskip("tolm_core")
pytest.importorskip("lark")
RustVerdicts = tolm_core.RustVerdicts

GPT2_EOS = 50256
NARROW = "out of range integral type conversion attempted"
STR_REFUSAL = "a str cannot be taken as a sequence of values"
NOT_SET = "session tables not set (set_token_bytes / set_dfa_accept first)"


@pytest.fixture(scope="module")
def gpt2():
    return load_vocab("gpt2")


@pytest.fixture(scope="module")
def json_grammar(gpt2):
    return Grammar(lalr.json_kit(), gpt2)


def json_session_object(vocab):
    kit = lalr.json_kit()
    v = kit.verdicts()
    upload(v, kit.lexer, vocab)
    return v


def check_same(v, sid, m, where):
    assert v.session_state(sid) == m.state(v.intern_chain), where
    assert v.session_walk_inputs(sid) == (m.allowed_words(), m.remainder), where


def probes(rng, n_tokens):
    """Token ids every step is probed with: no bytes, end of text, anything."""
    return [-1, n_tokens, GPT2_EOS, -2**63, 2**63 - 1, rng.randrange(n_tokens),
            rng.randrange(n_tokens)]


# ---------------------------------------------------------------- differential

def corpus_lexicon(text, grammar):
    """A lexicon admitting exactly the strings and numbers of a JSON document (as its own
    lexing cuts them), its keywords as themselves and the keywords it does not use as
    nothing, so that probes meet every test of the lexicon: admitted, not admitted, an entry
    that admits nothing; the punctuation has no entry at all."""
    kit = lalr.json_kit()
    data = text.encode()
    spans, _ = grammar.lex_spans(data, close_end=True)
    lexemes = {kit.tables.symbol("STRING"): set(), kit.tables.symbol("NUMBER"): set()}
    for start, end, state in spans:
        for t, words in lexemes.items():
            if kit.lexer.cand_bits(state) >> t & 1:
                words.add(data[start:end])
    out = {t: sorted(w) for t, w in lexemes.items()}
    for word in (b"true", b"false", b"null"):
        out[kit.tables.symbol(word.decode().upper())] = [word] if word in data else []
    return out


CORPUS_RUNS = [(n, t, lex) for n, t in lalr.json_corpus() for lex in (False, True)]


@pytest.mark.parametrize("name, text, with_lexicon", CORPUS_RUNS,
                         ids=[f"{n}{'-lexicon' if x else ''}" for n, _, x in CORPUS_RUNS])
def test_corpus_tokenisation_matches_model(name, text, with_lexicon, gpt2, json_grammar):
    kit = lalr.json_kit()
    lexicon = corpus_lexicon(text, json_grammar) if with_lexicon else None
    v = kit.verdicts(**({"lexicon": lexicon} if lexicon else {}))
    upload(v, kit.lexer, gpt2)
    sid = v.session_new([0], GPT2_EOS)
    m = SessionModel(Grammar(kit, gpt2, lexicon) if lexicon else json_grammar, [0], GPT2_EOS)
    check_same(v, sid, m, "new")
    tokens = greedy_tokens(text.encode(), gpt2)
    rng = random.Random(name)
    assert v.session_validate(sid, tokens) == m.validate(tokens) == len(tokens)
    for i, t in enumerate(tokens):
        for p in probes(rng, len(gpt2)):
            assert v.session_validate(sid, [p]) == m.validate([p]), (i, p)
        rest = tokens[i:i + 12] + [rng.randrange(len(gpt2))]
        assert v.session_validate(sid, rest) == m.validate(rest), i
        assert v.session_accept(sid, t) == m.accept(t), i
        check_same(v, sid, m, i)
        if rng.random() < 0.05:  # an undo, then the same tokens again
            k = rng.randrange(1, 4)
            v.session_rollback(sid, k)
            m.rollback(k)
            check_same(v, sid, m, (i, "rollback", k))
            for u in tokens[max(0, i + 1 - k):i + 1]:
                assert v.session_accept(sid, u) == m.accept(u), (i, "redo")
            check_same(v, sid, m, (i, "redo"))
    assert m.status == ACCEPTING
    for _ in range(2):  # end of text, then again from COMPLETE
        assert v.session_accept(sid, GPT2_EOS) == m.accept(GPT2_EOS) == 7
        check_same(v, sid, m, "eos")
    assert v.session_accept(sid, tokens[0]) == 0
    v.session_reset(sid)
    m.rollback(len(m.snapshots))
    check_same(v, sid, m, "reset")


@pytest.mark.parametrize("seed", range(6))
def test_seeded_random_picks_match_model(seed, gpt2, json_grammar):
    """Random sessions: at each step sample ids, keep those the kernel accepts (the model must
    agree on every sampled id), and take one, sometimes undoing a few steps."""
    rng = random.Random(seed)
    v = json_session_object(gpt2)
    sid = v.session_new([0], GPT2_EOS)
    m = SessionModel(json_grammar, [0], GPT2_EOS)
    # Ids whose bytes open or close structure, so that picks leave strings now and then.
    structural = [i for i, b in enumerate(gpt2) if b and (set(b) & set(b'{}[]",:'))]
    for step in range(60):
        sample = rng.sample(range(len(gpt2)), 40) + rng.sample(structural, 40)
        ok = []
        for t in sample:
            got = v.session_validate(sid, [t])
            assert got == m.validate([t]), (step, t)
            if got:
                ok.append(t)
        if not ok:
            break
        t = rng.choice(ok)
        assert v.session_accept(sid, t) == m.accept(t), step
        check_same(v, sid, m, step)
        if rng.random() < 0.1:
            k = rng.randrange(0, 5)
            v.session_rollback(sid, k)
            m.rollback(k)
            check_same(v, sid, m, (step, "rollback"))
    want = m.accept(GPT2_EOS)
    assert v.session_accept(sid, GPT2_EOS) == want
    check_same(v, sid, m, "eos")


# ---------------------------------------------------------------- small grammars

@pytest.fixture(scope="module")
def small():
    """Small grammars over tiny vocabularies, each with its model grammar."""
    out = {}

    def add(name, grammar, terminals, vocab, lexicon=None):
        lexer = DenseLexer(terminals)
        kit = GrammarKit(lalr.from_lark(grammar, lexer.names), lexer)
        out[name] = (kit, vocab, lexicon)

    # Backtracking: "ab" may still become "abc"; "xy" may only become "xyz".
    add("items", "start: items\nitems: | items item\nitem: A | ABC | B | D | XYZ",
        [Terminal("A", "a", True), Terminal("ABC", "abc", True), Terminal("B", "b", True),
         Terminal("D", "d", True), Terminal("XYZ", "xyz", True),
         Terminal("WS", rb"[ ]+", False, True)],
        [b"a", b"ab", b"b", b"c", b"d", b"x", b"xy", b"z", b" ", b"a b", b"", b"q"])
    # Only ABC is allowed: "ab" stays viable, but closing it gives A.
    add("only_abc", "start: ABC", [Terminal("A", "a", True), Terminal("ABC", "abc", True)],
        [b"a", b"ab", b"c", b"abc"])
    return out


def open_small(small, name, chain=(0,), eos_id=None, **kw):
    kit, vocab, lexicon = small[name]
    v = kit.verdicts(**({"lexicon": lexicon} if lexicon else {}), **kw)
    upload(v, kit.lexer, vocab)
    eos = len(vocab) if eos_id is None else eos_id
    sid = v.session_new(list(chain), eos)
    m = SessionModel(Grammar(kit, vocab, lexicon), list(chain), eos)
    return v, sid, m


def json_open(gpt2, text="", lexicon=None, chain=(0,)):
    """A JSON session (gpt2 tokens) after the greedy tokens of `text`, and its model."""
    kit = lalr.json_kit()
    v = kit.verdicts(**({"lexicon": lexicon} if lexicon else {}))
    upload(v, kit.lexer, gpt2)
    sid = v.session_new(list(chain), GPT2_EOS)
    m = SessionModel(Grammar(kit, gpt2, lexicon), list(chain), GPT2_EOS)
    for t in greedy_tokens(text.encode(), gpt2):
        assert v.session_accept(sid, t) == m.accept(t) != 0
    return v, sid, m


def tok(vocab, b):
    return vocab.index(b)


def accept_both(v, sid, m, t):
    r = v.session_accept(sid, t)
    assert r == m.accept(t)
    check_same(v, sid, m, t)
    return r


# ---------------------------------------------------------------- cases that matter most

def case_eos_in_each_status(gpt2, small):
    kit = lalr.json_kit()
    end_state = kit.tables.goto[0][kit.tables.nonterminals.index("start")]
    for chain, text, before in [((0,), "", ACTIVE), ((0,), "1", ACCEPTING),
                                ((0, end_state), "", GRAMMAR_END)]:
        v, sid, m = json_open(gpt2, text, chain=chain)
        assert v.session_state(sid)[2] == before
        if before == ACTIVE:
            assert v.session_accept(sid, GPT2_EOS) == 0
            continue
        n = v.session_state(sid)[3]
        for _ in range(2):  # into COMPLETE, then again from it
            assert accept_both(v, sid, m, GPT2_EOS) == 7
            assert v.session_state(sid)[2:] == (COMPLETE, n, GPT2_EOS)
        # Bound: the configuration stays, so the end-of-text accept reports it bound.
        v.session_bind(sid, v.register([], []))
        m.bind(0)
        assert accept_both(v, sid, m, GPT2_EOS) == 3
        v.session_rollback(sid, 1)
        m.rollback(1)
        assert v.session_accept(sid, tok(gpt2, b"1")) == 0  # only the eos id from COMPLETE
        v.session_rollback(sid, 2)
        assert v.session_state(sid)[2:4] == (before, n)


def case_eos_id_inside_the_table_is_never_lexed(gpt2, small):
    kit = lalr.json_kit()
    v = kit.verdicts()
    upload(v, kit.lexer, gpt2)
    colon = tok(gpt2, b":")  # rejected as a token at the start
    sid = v.session_new([0], colon)
    assert v.session_accept(sid, colon) == 0  # ACTIVE: the eos id is refused by id
    assert v.session_accept(sid, tok(gpt2, b"1")) == 5
    assert v.session_accept(sid, colon) == 7  # ACCEPTING: accepted by id, bytes not lexed
    assert v.session_state(sid)[1:] == (b"1", COMPLETE, 1, colon)


def case_backtracking_over_x_y(gpt2, small):
    v, sid, m = open_small(small, "items")
    _, vocab, _ = small["items"]
    accept_both(v, sid, m, tok(vocab, b"ab"))
    assert v.session_state(sid)[1:3] == (b"ab", ACCEPTING)  # closing "ab" gives a, b
    accept_both(v, sid, m, tok(vocab, b"d"))  # "a" closes, "b" is lexed again, "d" pending
    assert m.chain != [0] and v.session_state(sid)[1] == b"d"
    accept_both(v, sid, m, tok(vocab, b"xy"))  # "d" closes
    assert v.session_state(sid)[1:3] == (b"xy", ACTIVE)
    assert v.session_accept(sid, tok(vocab, b"d")) == 0  # no accepting prefix of "xy"
    assert v.session_validate(sid, [tok(vocab, b"z"), tok(vocab, b"d")]) == 2


def case_two_lexemes_popping_into_the_chain(gpt2, small):
    v, sid, m = json_open(gpt2, '[{"a":1')
    before = list(m.chain)  # [start, '[', '{', STRING, ':'], "1" pending
    # "1" shifts NUMBER; "}" reduces NUMBER (this token's own state) to a value, then the
    # pair pops the value and the chain's ':' and STRING before '}' is shifted; "," is pending
    accept_both(v, sid, m, tok(gpt2, b"},"))
    assert m.chain[:len(before) - 2] == before[:-2] and m.chain[len(before) - 2] != before[-2]
    assert v.session_state(sid)[1] == b","
    v.session_rollback(sid, 1)
    m.rollback(1)
    check_same(v, sid, m, "undone")
    assert m.chain == before


def case_ignored_only_tokens(gpt2, small):
    v, sid, m = json_open(gpt2)
    accept_both(v, sid, m, tok(gpt2, b" "))
    assert v.session_state(sid)[:3] == (v.intern_chain([0]), b" ", ACTIVE)
    accept_both(v, sid, m, tok(gpt2, b" 1"))  # the closed lexeme is ignored: chain stays
    assert v.session_state(sid)[:3] == (v.intern_chain([0]), b"1", ACCEPTING)


def case_pending_terminal_not_allowed(gpt2, small):
    v, sid, m = json_open(gpt2)
    count = v.intern_count()
    assert v.session_accept(sid, tok(gpt2, b":")) == 0
    assert v.session_validate(sid, [tok(gpt2, b"}")]) == 0
    assert v.intern_count() == count and v.session_state(sid)[1] == b""


def case_lexicon_prefix_in_remainder_viable(gpt2, small):
    kit = lalr.json_kit()
    string = kit.tables.symbol("STRING")
    lexicon = {string: [b'"abc"']}
    v, sid, m = json_open(gpt2, lexicon=lexicon)
    quote, ab, ac = tok(gpt2, b'"'), tok(gpt2, b"ab"), tok(gpt2, b"ac")
    accept_both(v, sid, m, quote)
    assert v.session_validate(sid, [ac]) == m.validate([ac]) == 0  # '"ac' is no prefix
    accept_both(v, sid, m, ab)
    accept_both(v, sid, m, tok(gpt2, b"c"))
    accept_both(v, sid, m, quote)
    assert v.session_state(sid)[1:3] == (b'"abc"', ACCEPTING)
    # A terminal without an entry is not restricted.
    v2, sid2, m2 = json_open(gpt2, '"', lexicon={kit.tables.symbol("TRUE"): [b"true"]})
    assert v2.session_validate(sid2, [ac]) == m2.validate([ac]) == 1


def case_statuses(gpt2, small):
    expr = lalr.expr_kit()
    v = expr.verdicts()
    upload(v, expr.lexer, [b"1", b";"])
    # empty remainder: eos possible and something allowed -> ACCEPTING
    assert v.session_state(v.session_new([0], 9))[2] == ACCEPTING
    for pieces, status in [([b"1"], ACCEPTING),        # complete, though it could grow
                           ([b"t"], ACTIVE),           # no accepting prefix yet
                           ([b"1", b"."], ACTIVE),     # "1" then a "." that forms nothing
                           ([b"1", b" "], ACCEPTING),  # one ignored lexeme, accepting node
                           ([b" "], ACTIVE)]:          # one ignored lexeme at the start
        w, sid, m = json_open(gpt2)
        for p in pieces:
            accept_both(w, sid, m, tok(gpt2, p))
        assert w.session_state(sid)[2] == m.status == status, pieces
    # A remainder that closes into two lexemes.
    vv, sid, m = open_small(small, "items")
    accept_both(vv, sid, m, tok(small["items"][1], b"ab"))
    assert m.status == ACCEPTING
    # Closing gives a candidate that is neither allowed nor ignored.
    vo, sid, m = open_small(small, "only_abc")
    vocab = small["only_abc"][1]
    accept_both(vo, sid, m, tok(vocab, b"ab"))
    assert m.status == ACTIVE
    accept_both(vo, sid, m, tok(vocab, b"c"))
    assert m.status == ACCEPTING
    assert vo.session_validate(sid, [tok(vocab, b"a")]) == 0


def case_sids_and_counters(gpt2, small):
    v = json_session_object(gpt2)
    stats = v.session_stats()
    assert list(stats) == ["fills_hit", "fills_miss", "accepts", "rejects", "binds", "sessions",
                           "bindings"]
    assert set(stats.values()) == {0}
    assert [v.session_new([0], GPT2_EOS) for _ in range(2)] == [1, 2]
    assert v.session_free(1) is True and v.session_free(1) is False
    assert v.session_free(99) is False
    assert v.session_new([0], GPT2_EOS) == 3
    assert v.session_stats()["sessions"] == 2
    one = tok(gpt2, b"1")
    assert v.session_accept(2, one) == 5 and v.session_accept(2, one) == 5  # "11"
    assert v.session_accept(2, tok(gpt2, b":")) == 0
    v.session_validate(3, [one, one])
    v.session_rollback(2, 1)
    v.session_reset(3)
    assert v.session_stats() == dict(fills_hit=0, fills_miss=0, accepts=2, rejects=1, binds=0,
                                     sessions=2, bindings=0)


def case_new_session_after_reset_interning(gpt2, small):
    v, sid, m = json_open(gpt2, '{"a": [1')
    v.reset_interning()
    assert v.intern_count() == 0
    check_same(v, sid, m, "after reset")  # interned again on first use
    v.reset_interning()
    assert v.session_walk_inputs(sid) == (m.allowed_words(), m.remainder)
    accept_both(v, sid, m, tok(gpt2, b"]"))


def case_second_upload_applies_to_open_sessions(gpt2, small):
    v, sid, m = json_open(gpt2, "[")
    one = tok(gpt2, b"1")
    v.set_token_bytes(*token_table(gpt2[:one]))  # a shorter table: "1" is gone
    assert v.session_accept(sid, one) == 0
    assert v.session_accept(sid, tok(gpt2, b"0")) == 5
    assert v.session_state(sid)[1] == b"0"


def case_rejected_token_leaves_the_session(gpt2, small):
    v, sid, m = json_open(gpt2, '{"a"')
    state = v.session_state(sid)
    for t in (-1, len(gpt2), 2**63 - 1, tok(gpt2, b"]"), GPT2_EOS):
        assert v.session_accept(sid, t) == 0
    assert v.session_state(sid) == state
    v.session_rollback(sid, 1)  # still one log entry per accepted token only
    m.rollback(1)
    check_same(v, sid, m, "rollback")


CASES = [
    case_eos_in_each_status,
    case_eos_id_inside_the_table_is_never_lexed,
    case_backtracking_over_x_y,
    case_two_lexemes_popping_into_the_chain,
    case_ignored_only_tokens,
    case_pending_terminal_not_allowed,
    case_lexicon_prefix_in_remainder_viable,
    case_statuses,
    case_sids_and_counters,
    case_new_session_after_reset_interning,
    case_second_upload_applies_to_open_sessions,
    case_rejected_token_leaves_the_session,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__[5:] for c in CASES])
def test_cases_that_matter(case, gpt2, small):
    case(gpt2, small)


# ---------------------------------------------------------------- rollback

@pytest.mark.parametrize("n", [0, 1, 3, 7, 8, 100, 2**64 - 1, "reset"])
def test_rollback_lands_on_the_model_snapshot(n, gpt2):
    v, sid, m = json_open(gpt2, '{"k": [1, 2')  # 7 accepted tokens
    assert len(m.snapshots) == 7
    kidx = v.session_state(sid)[0]
    v.session_reset(sid) if n == "reset" else v.session_rollback(sid, n)
    m.rollback(len(m.snapshots) if n == "reset" else n)
    check_same(v, sid, m, n)
    if n == 0:
        assert v.session_state(sid)[0] == kidx
    rest = greedy_tokens(b'{"k": [1, 2]}', gpt2)[len(m.snapshots):]
    for t in rest:
        accept_both(v, sid, m, t)
    assert m.status == ACCEPTING


def test_rollback_inside_a_long_string(gpt2):
    """Tokens that only extend an open lexeme log the old remainder by its length; undoing
    them must give back the same bytes."""
    v, sid, m = json_open(gpt2, '{"k": "')
    rng = random.Random(5)
    words = [t for t, b in enumerate(gpt2) if b and b.isalpha() and len(b) > 2][:500]
    for _ in range(300):
        accept_both(v, sid, m, rng.choice(words))
    for k in (1, 17, 100, 3):
        v.session_rollback(sid, k)
        m.rollback(k)
        check_same(v, sid, m, k)
    accept_both(v, sid, m, tok(gpt2, b'"}'))
    assert m.status == ACCEPTING


# ---------------------------------------------------------------- threads

def test_threads_decode_while_memos_are_reset(gpt2, json_grammar):
    """8 threads each decode their own session on one object while another thread resets the
    interning and drops the bindings at random; every result and final state is the model's."""
    kit = lalr.json_kit()
    v = json_session_object(gpt2)
    docs = [text for _, text in lalr.json_corpus()][:8]
    docs += [docs[0]] * (8 - len(docs))
    plans = []
    for text in docs:
        m = SessionModel(json_grammar, [0], GPT2_EOS)
        tokens = greedy_tokens(text.encode(), gpt2) + [GPT2_EOS]
        plans.append((tokens, [m.accept(t) for t in tokens], m))
    sids = [v.session_new([0], GPT2_EOS) for _ in plans]

    def decode(k):
        tokens, want, _ = plans[k]
        for t, w in zip(tokens, want):
            assert v.session_accept(sids[k], t) & 3 == w & 3
            v.session_walk_inputs(sids[k])

    def churn(stop):
        rng = random.Random(1)
        while not stop.is_set():
            (v.reset_interning if rng.random() < 0.5 else v.clear_bindings)()

    in_threads(len(plans), decode, beside=churn)
    for sid, (_, _, m) in zip(sids, plans):
        check_same(v, sid, m, sid)
    assert v.session_stats()["accepts"] == sum(len(p[0]) for p in plans)


# ---------------------------------------------------------------- uploads

def scanner_object(**kw):
    """The expression grammar's verdicts object (its scanner has several states)."""
    return lalr.expr_kit().verdicts(**kw)


def i32s(*vals):
    return struct.pack(f"<{len(vals)}i", *vals)


UPLOAD_CASES = [
    # (case id, call, exception type or None, text)
    ("offsets four zero bytes", lambda v, lx: v.set_token_bytes(b"", i32s(0)), None, None),
    ("offsets empty", lambda v, lx: v.set_token_bytes(b"", b""), ValueError,
     "offsets must be i32-le with at least one entry"),
    ("offsets 2 bytes", lambda v, lx: v.set_token_bytes(b"", b"\0\0"), ValueError,
     "offsets must be i32-le with at least one entry"),
    ("offsets 6 bytes", lambda v, lx: v.set_token_bytes(b"", i32s(0) + b"\0\0"), ValueError,
     "offsets must be i32-le with at least one entry"),
    ("offsets 7 bytes", lambda v, lx: v.set_token_bytes(b"", i32s(0) + b"\0\0\0"), ValueError,
     "offsets must be i32-le with at least one entry"),
    ("equal neighbours", lambda v, lx: v.set_token_bytes(b"abcde", i32s(0, 3, 3, 5)), None, None),
    ("end past the blob", lambda v, lx: v.set_token_bytes(b"abcd", i32s(0, 5)), ValueError,
     "offsets must be monotone from 0 to len(blob)"),
    ("start not 0", lambda v, lx: v.set_token_bytes(b"abcd", i32s(1, 4)), ValueError,
     "offsets must be monotone from 0 to len(blob)"),
    ("decreasing", lambda v, lx: v.set_token_bytes(b"abcd", i32s(0, 3, 2, 4)), ValueError,
     "offsets must be monotone from 0 to len(blob)"),
    ("negative", lambda v, lx: v.set_token_bytes(b"abcd", i32s(0, -1, 4)), ValueError,
     "offsets must be monotone from 0 to len(blob)"),
    ("blob a bytearray", lambda v, lx: v.set_token_bytes(bytearray(b"a"), i32s(0, 1)), TypeError,
     "argument 'blob': 'bytearray' object cannot be cast as 'bytes'"),
    ("offsets a memoryview", lambda v, lx: v.set_token_bytes(b"a", memoryview(i32s(0, 1))),
     TypeError, "argument 'offsets': 'memoryview' object cannot be cast as 'bytes'"),
    ("accept one part byte extra", lambda v, lx: v.set_dfa_accept(lx.accept + b"\0",
                                                                  lx.accepts_all), None, None),
    ("accept one state short", lambda v, lx: v.set_dfa_accept(lx.accept[:-4], lx.accepts_all),
     ValueError, "accept table length must match the DFA state count"),
    ("accepts_all one row short", lambda v, lx: v.set_dfa_accept(lx.accept, lx.accepts_all[:-1]),
     ValueError, "accept table length must match the DFA state count"),
    ("accepts_all rows cut and padded", lambda v, lx: v.set_dfa_accept(
        lx.accept, [r + [7, 7] if i % 2 else [] for i, r in enumerate(lx.accepts_all)]),
     None, None),
    ("accept a bytearray", lambda v, lx: v.set_dfa_accept(bytearray(lx.accept), lx.accepts_all),
     TypeError, "argument 'accept': 'bytearray' object cannot be cast as 'bytes'"),
    ("accepts_all a str", lambda v, lx: v.set_dfa_accept(lx.accept, "ab"), TypeError,
     "argument 'accepts_all': " + STR_REFUSAL),
    ("accepts_all row item -1", lambda v, lx: v.set_dfa_accept(lx.accept, [[-1]] * lx.n_states),
     OverflowError, None),
]


@pytest.mark.parametrize("call, exc, text", [c[1:] for c in UPLOAD_CASES],
                         ids=[c[0] for c in UPLOAD_CASES])
def test_uploads(call, exc, text):
    kit = lalr.expr_kit()
    v = kit.verdicts()
    # Valid tables first: a refused upload must keep them.
    upload(v, kit.lexer, [b"1", b";"])
    if exc is None:
        call(v, kit.lexer)
    else:
        with pytest.raises(exc) as e:
            call(v, kit.lexer)
        check_raised(e, exc, text)
    sid = v.session_new([0], 99)
    if exc is not None:
        assert v.session_accept(sid, 0) == 5  # the old tables are in place


def test_token_bytes_with_empty_and_short_tokens():
    kit = lalr.expr_kit()
    v = kit.verdicts()
    v.set_dfa_accept(kit.lexer.accept, kit.lexer.accepts_all)
    v.set_token_bytes(b"1+2;3", i32s(0, 3, 3, 5))  # "1+2", "" and ";3"
    sid = v.session_new([0], 77)
    assert v.session_validate(sid, [1]) == 0
    assert v.session_validate(sid, [0, 2]) == 2
    assert v.session_validate(sid, [3]) == 0  # n_tokens
    v.set_token_bytes(b"", i32s(0))  # no tokens: only the eos id can pass
    assert v.session_validate(sid, [0]) == 0
    assert v.session_accept(sid, 77) == 7


def test_scanner_without_states_uploads_but_stays_unset():
    kw = lalr.ladder(1).verdicts_kwargs()  # trans b"", live []: no scanner states
    v = RustVerdicts(**{**kw, "dfa_start": 5})
    v.set_dfa_accept(b"", [])
    v.set_token_bytes(b"", i32s(0))
    with pytest.raises(ValueError, match=r"^session tables not set \(set_token_bytes / "):
        v.session_new([0], 0)


UNSOUND = [
    # (case id, trans words, live rows, dfa_start, text)
    ("trans short", [0] * 255, [[1]], 0,
     "session scanner: trans has 255 entries, not 256 per live row (1 rows)"),
    ("trans target past the rows", [0] * 255 + [1], [[1]], 0,
     "session scanner: trans entry 255 (state 0, byte 255) is 1, not -1 or below the 1 DFA "
     "states"),
    ("trans target below -1", [-2] + [0] * 255, [[1]], 0,
     "session scanner: trans entry 0 (state 0, byte 0) is -2, not -1 or below the 1 DFA states"),
    ("dfa_start past the rows", [0] * 256, [[1]], 1,
     "session scanner: dfa_start 1 is not below the 1 DFA states"),
    ("dfa_start negative", [-1] * 512, [[1], [1]], -1,
     "session scanner: dfa_start -1 is not below the 2 DFA states"),
]


@pytest.mark.parametrize("trans, live, start, text", [c[1:] for c in UNSOUND],
                         ids=[c[0] for c in UNSOUND])
def test_unsound_session_scanner_is_refused_at_upload(trans, live, start, text):
    v = RustVerdicts(bytes(2), i32s(0, 0), 1, 2, b"", 0, [], 1, [], [], i32s(*trans), live,
                     start)
    n = len(live)
    with pytest.raises(ValueError) as e:
        v.set_dfa_accept(i32s(*([0] * (n + 1))), [[1]] * n)  # the length check comes first
    assert str(e.value) == "accept table length must match the DFA state count"
    with pytest.raises(ValueError) as e:
        v.set_dfa_accept(i32s(*([0] * n)), [[1]] * n)
    assert str(e.value) == text
    v.set_token_bytes(b"", i32s(0))
    with pytest.raises(ValueError) as e:
        v.session_new([0], 0)
    assert str(e.value) == NOT_SET


# ---------------------------------------------------------------- refusals

N_STATES = lalr.json_kit().tables.n_states

SESSION_ERRORS = [
    # (case id, call, exception type, text or None for the interpreter's own)
    ("new empty stack before tables", lambda v, w: w.session_new([], 0), ValueError,
     "empty stack"),
    ("new state past the tables before tables", lambda v, w: w.session_new([0, N_STATES], 0),
     ValueError, f"stack state {N_STATES} is not below n_states {N_STATES}"),
    ("new without tables", lambda v, w: w.session_new([0], 0), ValueError, NOT_SET),
    ("new with token bytes only", lambda v, w: (w.set_token_bytes(b"", i32s(0)),
                                                w.session_new([0], 0)), ValueError, NOT_SET),
    ("new empty stack", lambda v, w: v.session_new([], 0), ValueError, "empty stack"),
    ("new state past the tables", lambda v, w: v.session_new([2**32 - 1], 0), ValueError,
     f"stack state 4294967295 is not below n_states {N_STATES}"),
    ("new eos 2**32", lambda v, w: v.session_new([0], 2**32), OverflowError, NARROW),
    ("new chain converted first", lambda v, w: v.session_new("0", 2**32), TypeError,
     "argument 'chain': " + STR_REFUSAL),
    ("state unknown", lambda v, w: v.session_state(99), ValueError, "unknown session"),
    ("walk inputs unknown", lambda v, w: v.session_walk_inputs(0), ValueError, "unknown session"),
    ("accept unknown", lambda v, w: v.session_accept(99, 0), ValueError, "unknown session"),
    ("validate unknown, empty tokens", lambda v, w: v.session_validate(99, []), ValueError,
     "unknown session"),
    ("validate tokens str", lambda v, w: v.session_validate(99, "12"), TypeError,
     "argument 'tokens': " + STR_REFUSAL),
    ("validate token not an int", lambda v, w: v.session_validate(99, [1, 1.5]), TypeError,
     "argument 'tokens': "),
    ("validate token too wide", lambda v, w: v.session_validate(99, [2**63]), OverflowError,
     None),
    ("accept token too wide", lambda v, w: v.session_accept(99, -2**63 - 1), OverflowError, None),
    ("accept sid negative", lambda v, w: v.session_accept(-1, 0), OverflowError, None),
    ("rollback unknown, n 0", lambda v, w: v.session_rollback(99, 0), ValueError,
     "unknown session"),
    ("rollback n negative", lambda v, w: v.session_rollback(99, -1), OverflowError, None),
    ("reset unknown", lambda v, w: v.session_reset(99), ValueError, "unknown session"),
    ("bind handle before session", lambda v, w: v.session_bind(99, 0), ValueError,
     "unknown entry handle"),
    ("bind handle 2**32 before session", lambda v, w: v.session_bind(1, 2**32), ValueError,
     "unknown entry handle"),
    ("free sid float", lambda v, w: v.session_free(1.0), TypeError, "argument 'sid': "),
]


@pytest.mark.parametrize("call, exc, text", [c[1:] for c in SESSION_ERRORS],
                         ids=[c[0] for c in SESSION_ERRORS])
def test_refusals_leave_the_object_usable(call, exc, text, gpt2):
    v, sid, m = json_open(gpt2, "[1")
    bare = lalr.json_kit().verdicts()  # no session tables
    stats = v.session_stats()
    with pytest.raises(exc) as e:
        call(v, bare)
    check_raised(e, exc, text)
    assert v.session_stats() == stats
    check_same(v, sid, m, "after")
    assert v.session_new([0], 1) == sid + 1  # a refused session_new consumes no id
    accept_both(v, sid, m, tok(gpt2, b"]"))


# ---------------------------------------------------------------- bindings

def test_bindings_are_shared_by_configuration(gpt2):
    v, sid, m = json_open(gpt2, "[")
    h0, h1 = v.register([], []), v.register([], [5])
    one = tok(gpt2, b"1")
    assert v.session_accept(sid, one) == m.accept(one) == 5
    v.session_bind(sid, h1)
    m.bind(h1)
    other = v.session_new([0], GPT2_EOS)  # another session reaching the same configuration
    mo = SessionModel(m.g, [0], GPT2_EOS, m.bindings)
    for t in (tok(gpt2, b"["), one):
        assert v.session_accept(other, t) == mo.accept(t)
    assert v.session_accept(other, one) == mo.accept(one) == 5  # "11": not bound
    v.session_rollback(other, 1)
    v.session_bind(sid, h0)  # last write wins; binds counts both
    stats = v.session_stats()
    assert (stats["binds"], stats["bindings"]) == (2, 1)
    # rolled back onto the bound configuration: an accept that comes back to it is bound
    v.session_rollback(sid, 1)
    assert v.session_accept(sid, one) == 1
    v.session_free(sid)
    assert v.session_stats()["bindings"] == 1  # freeing a session keeps its bindings
    v.clear_bindings()
    assert v.session_stats()["bindings"] == 0 and v.session_stats()["binds"] == 2
    v.session_rollback(other, 1)
    assert v.session_accept(other, one) == 5
    v.session_bind(other, h1)
    v.reset_interning()  # drops the bindings with every kidx
    assert v.session_stats()["bindings"] == 0
    v.session_rollback(other, 1)
    assert v.session_accept(other, one) == 5


def test_bind_refusals(gpt2):
    v, sid, m = json_open(gpt2, "[")
    h = v.register([], [])
    for handle, sid_, text in [(h + 1, sid, "unknown entry handle"),
                               (h + 1, 99, "unknown entry handle"),
                               (h + 2**32, sid, "unknown entry handle"),  # all 64 bits count
                               (h, 99, "unknown session")]:
        with pytest.raises(ValueError) as e:
            v.session_bind(sid_, handle)
        assert str(e.value) == text
    assert v.session_stats()["binds"] == 0
    v.session_bind(sid, h)
    assert v.session_stats()["binds"] == 1


def test_bindings_empty_at_a_million():
    """1,000 x 1,000 two-state chains of a synthetic 1,000-state table fill the bindings to
    1,000,000 configurations; the next bind empties the map first."""
    n = 1000
    kw = LalrTables([[(ERROR, 0)]] * n, [], [], 1, 0).verdicts_kwargs()
    kw.update(trans=i32s(*([-1] * 256)), live=[[0]], dfa_start=0)
    v = RustVerdicts(**kw)
    v.set_token_bytes(b"", i32s(0))
    v.set_dfa_accept(i32s(-1), [[]])
    h = v.register([], [])
    new, bind, free = v.session_new, v.session_bind, v.session_free
    for a in range(n):
        for b in range(n):
            sid = new([a, b], 0)
            bind(sid, h)
            free(sid)
    assert v.session_stats()["bindings"] == n * n
    sid = new([0], 0)
    bind(sid, h)
    stats = v.session_stats()
    assert (stats["bindings"], stats["binds"]) == (1, n * n + 1)


# ---------------------------------------------------------------- warm fills

@pytest.fixture(scope="module")
def gpt2_walker(gpt2):
    from kit.trie import build_trie
    return lalr.json_kit().lexer.walker(build_trie(gpt2))


def row_ids(out):
    words = np.asarray(out, dtype=np.uint32)
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    return set(np.flatnonzero(bits).tolist())


def bind_by_walk(v, walker, sid, n_vocab, cache):
    """The miss path of the Python side: walk at the session's inputs, register the walk's
    entry (found again by its key), bind it. Returns the handle and the walk's CD ids."""
    mask, rem = v.session_walk_inputs(sid)
    key = repr((mask, rem)).encode()
    if key not in cache:
        ci, groups = walker.walk(rem, mask)
        ci2, blob = walker.walk_payload(rem, mask)
        assert ci2 == ci
        handle = v.register_blob(blob, ci, key, n_vocab)[0]
        cache[key] = (handle, {i for g in groups for i in g[3]})
    handle, cd = cache[key]
    v.session_bind(sid, handle)
    return handle, cd


@pytest.mark.parametrize("seed", range(4))
def test_fill_rows_agree_with_the_step(seed, gpt2, gpt2_walker, json_grammar):
    """Sessions driven by seeded picks from their own filled rows: every token of the row is
    accepted, CD tokens and the end-of-text id are in the row exactly when they are accepted,
    and the row equals fill_bits at the session's node."""
    rng = random.Random(seed)
    v, sid, m = json_open(gpt2, '{"k": [')  # inside structure, where a pick can leave it
    n_vocab = len(gpt2) + 1  # the end-of-text id included
    words = (n_vocab + 31) // 32
    cache = {}
    for step in range(60):
        out = np.zeros(words, dtype=np.uint32)
        h = v.session_fill(sid, out)
        if h == -1:
            assert not out.any()
            h, cd = bind_by_walk(v, gpt2_walker, sid, n_vocab, cache)
            m.bind(h)
            assert v.session_fill(sid, out) == h
        else:
            cd = next(c for hh, c in cache.values() if hh == h)
        ids = row_ids(out)
        kidx, _, status, _, _ = v.session_state(sid)
        eos = GPT2_EOS if status in (ACCEPTING, GRAMMAR_END) else -1
        ref = np.full(words, 0xFFFFFFFF, dtype=np.uint32)
        v.fill_bits(h, kidx, eos, ref)
        assert (ref == out).all(), step
        for t in rng.sample(sorted(ids), min(30, len(ids))):
            assert v.session_validate(sid, [t]) == 1, (step, t)
        for t in sorted(cd)[:200]:
            assert (t in ids) == (v.session_validate(sid, [t]) == 1), (step, t)
        assert (GPT2_EOS in ids) == (v.session_validate(sid, [GPT2_EOS]) == 1)
        picks = sorted(ids - {GPT2_EOS})
        if not picks:
            break
        # Half the picks open or close structure, so that sessions leave strings and numbers.
        shaped = [t for t in picks if set(gpt2[t]) & set(b'{}[]",:')]
        t = rng.choice(shaped if shaped and rng.random() < 0.5 else picks)
        assert v.session_accept(sid, t) == m.accept(t)
        check_same(v, sid, m, step)


def bound_session(gpt2, text="[1"):
    v, sid, m = json_open(gpt2, text)
    h = v.register([], [3, 40, 2**16])
    v.session_bind(sid, h)
    return v, sid, h


def case_fill_before_any_bind(gpt2):
    v, sid, m = json_open(gpt2, "[1")
    out = np.full(4, 7, dtype=np.uint32)
    assert v.session_fill(sid, out) == -1
    assert (out == 7).all()
    assert v.session_stats()["fills_miss"] == 1 and v.session_stats()["fills_hit"] == 0


def case_fill_writes_the_fill_bits_row(gpt2):
    v, sid, h = bound_session(gpt2, "1")  # "1" pending: ACCEPTING, so the eos bit is set
    out = np.full(2049, 7, dtype=np.uint32)
    ref = np.zeros(2049, dtype=np.uint32)
    assert v.session_fill(sid, out) == h
    v.fill_bits(h, v.session_state(sid)[0], GPT2_EOS, ref)
    assert (out == ref).all() and row_ids(out) == {3, 40, 2**16, GPT2_EOS}
    short = np.zeros(2, dtype=np.uint32)  # ids past the row are dropped, the eos bit too
    assert v.session_fill(sid, short) == h and row_ids(short) == {3, 40}
    base = np.full(8, 7, dtype=np.uint32)  # every second item of a larger array
    assert v.session_fill(sid, base[::2]) == h and row_ids(base[::2].copy()) == {3, 40}
    assert (base[1::2] == 7).all()
    assert v.session_stats()["fills_hit"] == 3


def case_second_session_shares_the_binding(gpt2):
    v, sid, h = bound_session(gpt2, "[")
    other = v.session_new([0], GPT2_EOS)
    assert v.session_accept(other, tok(gpt2, b"[")) == 1
    out = np.zeros(4, dtype=np.uint32)
    assert v.session_fill(other, out) == h and row_ids(out) == {3, 40}


def case_last_bind_wins(gpt2):
    v, sid, h = bound_session(gpt2)
    h2 = v.register([], [5])
    v.session_bind(sid, h2)
    out = np.zeros(4, dtype=np.uint32)
    assert v.session_fill(sid, out) == h2 and row_ids(out) == {5}
    assert v.session_stats()["binds"] == 2


def case_clear_and_reset_drop_bindings(gpt2):
    for drop in ("clear_bindings", "reset_interning"):
        v, sid, h = bound_session(gpt2)
        getattr(v, drop)()
        out = np.zeros(4, dtype=np.uint32)
        assert v.session_fill(sid, out) == -1, drop
        assert v.session_stats()["binds"] == 1


def case_complete_session_gets_no_eos_bit(gpt2):
    v, sid, h = bound_session(gpt2, "1")
    for status_eos in (True, False):
        out = np.zeros(2048, dtype=np.uint32)
        assert v.session_fill(sid, out) == h
        assert (GPT2_EOS in row_ids(out)) is status_eos
        if status_eos:
            assert v.session_accept(sid, GPT2_EOS) == 3  # COMPLETE, same configuration


def case_active_session_gets_no_eos_bit(gpt2):
    v, sid, h = bound_session(gpt2, "[")
    out = np.zeros(2048, dtype=np.uint32)
    assert v.session_fill(sid, out) == h and GPT2_EOS not in row_ids(out)


def case_read_only_fill_moves_no_counter(gpt2):
    v, sid, h = bound_session(gpt2)
    stats = v.session_stats()
    ro = memoryview(bytes(16)).cast("I")
    with pytest.raises(BufferError, match="^cannot write to read-only buffer$"):
        v.session_fill(sid, ro)
    assert v.session_stats() == stats
    with pytest.raises(ValueError, match="^unknown session$"):
        v.session_fill(99, ro)  # a read-only buffer passes the buffer checks
    with pytest.raises(BufferError, match="^buffer contents are not compatible with u32$"):
        v.session_fill(99, np.zeros(4, dtype=np.uint8))  # the buffer is checked first
    assert v.session_fill(sid, np.zeros(4, dtype=np.uint32)) == h


FILL_CASES = [
    case_fill_before_any_bind,
    case_fill_writes_the_fill_bits_row,
    case_second_session_shares_the_binding,
    case_last_bind_wins,
    case_clear_and_reset_drop_bindings,
    case_complete_session_gets_no_eos_bit,
    case_active_session_gets_no_eos_bit,
    case_read_only_fill_moves_no_counter,
]


@pytest.mark.parametrize("case", FILL_CASES, ids=[c.__name__[5:] for c in FILL_CASES])
def test_fill_cases(case, gpt2):
    case(gpt2)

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
import sys
import threading
from pathlib import Path

import pytest

_TESTS = str(Path(__file__).resolve().parents[1])
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)
from kit import lalr, load_vocab  # noqa: E402
from kit.lalr import ACCEPT, ERROR, REDUCE, SHIFT, GrammarKit, LalrTables  # noqa: E402
from kit.lexers import DenseLexer, Terminal, to_words  # noqa: E402
from kit.sessions import (ACCEPTING, ACTIVE, COMPLETE, GRAMMAR_END, Grammar,  # noqa: E402
                          SessionModel, greedy_tokens, token_table, upload)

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

@pytest.mark.parametrize("name, text", lalr.json_corpus(), ids=[n for n, _ in lalr.json_corpus()])
def test_corpus_tokenisation_matches_model(name, text, gpt2, json_grammar):
    v = json_session_object(gpt2)
    sid = v.session_new([0], GPT2_EOS)
    m = SessionModel(json_grammar, [0], GPT2_EOS)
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

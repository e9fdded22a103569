"""Sessions inside long open lexemes, where the kernel resumes its work on the remainder.

A session keeps its remainder's scan and the hash states of its remainder for the binding and
status maps, so that a token inside a long string costs the token's bytes. Every way the
remainder goes back (undo) makes it start afresh, and every map it hashes for may have been
replaced (reset_interning) or emptied (clear_bindings). The answers must not show any of it:
two sessions on one object decode the same long-string documents (one of them undoing and
redoing steps, which restarts its scan and hashes), configurations are bound by one and
looked up by the other, the memos are reset and the bindings dropped at random, and every
accept result, state and fill is the kit's session model's.
"""

import json
import random

import numpy as np
import pytest

from kit import lalr, load_vocab
from kit.sessions import Grammar, SessionModel, greedy_tokens, token_table, upload

tolm_core = pytest.importorskip("tolm_core")
pytest.importorskip("lark")

EOS = 50256


@pytest.fixture(scope="module")
def gpt2():
    return load_vocab("gpt2")


def long_document(rng):
    pieces = ["plain words ", "\\\"quoted\\\" ", "\\u00e9t\\u00e9 ", "caf\u00e9 ", "\u65e5\u672c ",
              "tab\\t ", "12345 ", "\\\\ "]
    text = "".join(rng.choice(pieces) for _ in range(rng.randrange(60, 120)))
    return json.dumps({"k": json.loads(f'"{text}"'), "n": [1.5, -2e-3], "s": text[:40]})


@pytest.mark.parametrize("seed", range(4))
def test_two_sessions_bind_and_find_each_others_configurations(gpt2, seed):
    rng = random.Random(seed)
    kit = lalr.json_kit()
    v = kit.verdicts()
    upload(v, kit.lexer, gpt2)
    handles = [v.register([], [i]) for i in range(3)]
    g = Grammar(kit, gpt2)
    bindings = {}  # the models' shared map, as the kernel's is shared by configuration
    tokens = greedy_tokens(long_document(rng).encode(), gpt2) + [EOS]
    sessions = []
    for _ in range(2):
        sessions.append((v.session_new([0], EOS), SessionModel(g, [0], EOS, bindings), [0]))
    out = np.zeros(len(gpt2) // 32 + 1, np.uint32)
    longest = [0]

    def check(sid, m, where):
        longest[0] = max(longest[0], len(m.remainder))
        kidx, rem, status, n_gen, prev = v.session_state(sid)
        assert (kidx, rem, status, n_gen, prev) == m.state(v.intern_chain), where
        want = bindings.get(m.config(), -1)
        assert v.session_fill(sid, out) == want, where

    while any(pos[0] < len(tokens) for _, _, pos in sessions):
        for i, (sid, m, pos) in enumerate(sessions):
            if pos[0] == len(tokens):
                continue
            t = tokens[pos[0]]
            assert v.session_accept(sid, t) == m.accept(t), (i, pos[0])
            pos[0] += 1
            r = rng.random()
            if r < 0.3:  # bind this configuration
                h = rng.choice(handles)
                v.session_bind(sid, h)
                m.bind(h)
            elif r < 0.36 and i == 1 and pos[0] > 3:  # undo, then redo the same tokens
                k = rng.randrange(1, 4)
                v.session_rollback(sid, k)
                m.rollback(k)
                check(sid, m, (i, pos[0], "undo"))
                for u in tokens[pos[0] - k:pos[0]]:
                    assert v.session_accept(sid, u) == m.accept(u), (i, "redo")
            elif r < 0.37:
                v.reset_interning()
                bindings.clear()
            elif r < 0.38:
                v.clear_bindings()
                bindings.clear()
            check(sid, m, (i, pos[0]))
    assert longest[0] >= 300  # remainders of many SipHash blocks


def test_a_new_accept_upload_is_not_resumed_past(gpt2):
    # A session keeps its open number's scan, which records where the number last accepted:
    # nowhere, under tables whose number states accept nothing. Once a second set_dfa_accept
    # restores them, the comma that closes the number must be lexed under the new tables,
    # exactly as in a session opened after the upload.
    kit = lalr.json_kit()
    lexer = kit.lexer
    digits = b"12345678"
    tokens = greedy_tokens(b"[" + digits, gpt2)
    comma = greedy_tokens(b",", gpt2)
    assert len(tokens) >= 3 and len(comma) == 1
    accept = np.frombuffer(lexer.accept, "<i4").copy()
    accepts_all = [list(r) for r in lexer.accepts_all]
    s = lexer.dfa_start
    for b in digits:
        s = lexer.step(s, b)
        accept[s] = -1
        accepts_all[s] = [0] * len(accepts_all[s])

    v = kit.verdicts()
    v.set_token_bytes(*token_table(gpt2))
    v.set_dfa_accept(accept.tobytes(), accepts_all)
    before = v.session_new([0], EOS)
    for t in tokens:
        assert v.session_accept(before, t) & 1
    assert v.session_accept(before, comma[0]) == 0  # the number has no accepting prefix
    v.set_dfa_accept(lexer.accept, lexer.accepts_all)
    after = v.session_new([0], EOS)
    for t in tokens:
        assert v.session_accept(after, t) & 1
    assert v.session_state(before)[:2] == v.session_state(after)[:2]
    assert v.session_accept(after, comma[0]) & 1
    assert v.session_accept(before, comma[0]) & 1
    assert v.session_state(before)[:2] == v.session_state(after)[:2]

"""Sessions inside long open lexemes, where the kernel works in proportion to the token.

A session appends each token to its remainder in place and resumes its remainder's scan and
the hash states of its remainder for the binding and status maps, whose keys share their
bytes (the keys of one growing remainder point into one run of the map's store). An undo
cuts the remainder back and may go on with other bytes (the session then starts a new run),
every map it keys into may have been replaced (reset_interning) or emptied (clear_bindings),
and a validation steps ahead on the session's own bytes. The answers must not show any of
it: two sessions on one object decode the same long-string documents (one of them undoing
and redoing steps), undo into the string and go on with other words before coming back,
validate windows ahead, bind configurations the other looks up, while the memos are reset
and the bindings dropped at random. Every accept result, state, fill handle and row, and the
counters, are the kit's session model's, which keeps a full copy of every key.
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
    # Other string content, for undos that go on differently from the document.
    detours = [greedy_tokens(w, gpt2) for w in (b" plain", b"words", b"x", b" \\u00e9", b"!")]
    sessions = []
    for _ in range(2):
        sessions.append((v.session_new([0], EOS), SessionModel(g, [0], EOS, bindings), [0]))
    words = len(gpt2) // 32 + 1
    out = np.zeros(words, np.uint32)
    longest = [0]
    counts = dict.fromkeys(("fills_hit", "fills_miss", "accepts", "rejects", "binds"), 0)

    def accept(sid, m, t, where):
        got = v.session_accept(sid, t)
        assert got == m.accept(t), where
        counts["accepts" if got else "rejects"] += 1
        return got

    def check(sid, m, where):
        longest[0] = max(longest[0], len(m.remainder))
        kidx, rem, status, n_gen, prev = v.session_state(sid)
        assert (kidx, rem, status, n_gen, prev) == m.state(v.intern_chain), where
        want = bindings.get(m.config(), -1)
        out[:] = 0xA5A5A5A5
        assert v.session_fill(sid, out) == want, where
        if want < 0:
            counts["fills_miss"] += 1
            assert (out == 0xA5A5A5A5).all(), where
        else:
            counts["fills_hit"] += 1
            ids = [handles.index(want)] + ([EOS] if status in (1, 2) else [])
            expect = np.zeros(words, np.uint32)
            for i in ids:
                expect[i >> 5] |= np.uint32(1 << (i & 31))
            assert (out == expect).all(), where

    while any(pos[0] < len(tokens) for _, _, pos in sessions):
        for i, (sid, m, pos) in enumerate(sessions):
            if pos[0] == len(tokens):
                continue
            t = tokens[pos[0]]
            accept(sid, m, t, (i, pos[0]))
            pos[0] += 1
            r = rng.random()
            if r < 0.3:  # bind this configuration
                h = rng.choice(handles)
                v.session_bind(sid, h)
                m.bind(h)
                counts["binds"] += 1
            elif r < 0.36 and i == 1 and pos[0] > 3:  # undo, then redo the same tokens
                k = rng.randrange(1, 4)
                v.session_rollback(sid, k)
                m.rollback(k)
                check(sid, m, (i, pos[0], "undo"))
                for u in tokens[pos[0] - k:pos[0]]:
                    accept(sid, m, u, (i, "redo"))
            elif r < 0.40 and pos[0] > 3:  # undo into the string, go on otherwise, then back
                k = rng.randrange(1, 4)
                v.session_rollback(sid, k)
                m.rollback(k)
                taken = sum(accept(sid, m, u, (i, "detour")) > 0 for u in rng.choice(detours))
                if rng.random() < 0.5:
                    v.session_bind(sid, handles[0])
                    m.bind(handles[0])
                    counts["binds"] += 1
                check(sid, m, (i, pos[0], "detour"))
                v.session_rollback(sid, taken)
                m.rollback(taken)
                for u in tokens[pos[0] - k:pos[0]]:
                    accept(sid, m, u, (i, "after the detour"))
            elif r < 0.44:  # validate a window ahead; nothing changes
                ahead = tokens[pos[0]:pos[0] + rng.randrange(1, 6)]
                assert v.session_validate(sid, ahead) == m.validate(ahead), (i, pos[0])
            elif r < 0.45:
                v.reset_interning()
                bindings.clear()
            elif r < 0.46:
                v.clear_bindings()
                bindings.clear()
            check(sid, m, (i, pos[0]))
    assert longest[0] >= 300  # remainders of many SipHash blocks
    stats = v.session_stats()
    assert {k: stats[k] for k in counts} == counts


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

"""cd_pass, cd_pass_at and hit_pass.

The strongest check is differential, on real data: at every configuration the JSON corpus
passes through (the simulator's stack, the lexer's remainder), the real walk of gpt2 under
that stack's allowed terminals is registered (both ways), and every member of every CD group
is in cd_pass's answer exactly when the per-token model (kit/fit.py: maximal munch over
remainder + token, the pick rule per lexeme at the simulator's stack, its advance, the
pending bytes' viability) says the token fits. Then the identities between the three methods,
warm answers against a fresh object's, the cases that matter most on hand-made groups, every
refusal in its order (each followed by a valid call), the memo at its limit, and threads.
"""

import random

import numpy as np
import pytest

from kit import lalr
from pass_helpers import (EOS, Entries, check_raised, configs, i32, ids_of, token_fit, verdicts,
                          walk_of)
from walk_helpers import in_threads, vocab

tolm_core = pytest.importorskip("tolm_core")
pytest.importorskip("lark")

NARROW = "out of range integral type conversion attempted"
STR_REFUSAL = "a str cannot be taken as a sequence of values"


def json_kit():
    return lalr.json_kit()


# ---------------------------------------------------------------- differential

CI_SAMPLE = 40  # ci ids checked per configuration (all of them are, at sampled ones, by rows)


# Without a lexicon over the whole corpus; with the keyword lexicon over the documents where
# the keyword occurs (elsewhere it answers as without).
@pytest.mark.parametrize("lexicon, containing", [("no lexicon", b""),
                                                 ("null admits nothing", b"null")])
def test_cd_pass_matches_token_model_at_every_corpus_prefix(lexicon, containing):
    fit = token_fit(lexicon)
    tokens = vocab("gpt2")
    v = verdicts(lexicon)
    entries = Entries(v, lexicon)
    rng = random.Random(11)
    answers = []  # (handle, kidx, cd bytes), for the warm and fresh checks below
    for n, (stack, rem) in enumerate(configs(containing)):
        h1, h2, ci, groups = entries.get(rem, fit.allowed(stack))
        cd = v.cd_pass(h1, list(stack))
        assert v.cd_pass(h2, list(stack)) == cd, (stack, rem)
        want = []
        for events, segments, tail, ids in groups:
            verdicts_of = {i: fit.fits(stack, rem, tokens[i]) for i in ids}
            passes = verdicts_of[ids[0]]
            # The walk promises every member its group's verdict.
            assert all(x == passes for x in verdicts_of.values()), (stack, rem, verdicts_of)
            if passes:
                want.extend(ids)
        assert ids_of(cd) == want, (stack, rem)
        ci_ids = ids_of(ci)
        for i in rng.sample(ci_ids, min(CI_SAMPLE, len(ci_ids))):
            assert fit.fits(stack, rem, tokens[i]), (stack, rem, i, tokens[i])
        # The three methods agree.
        k = v.intern_chain(list(stack))
        assert v.cd_pass_at(h1, k) == cd
        eos = EOS if n % 2 else -1
        assert v.hit_pass(h2, k, eos) == ci + cd + (i32(eos) if eos >= 0 else b"")
        answers.append((h1, k, cd))
    # Warm: every answer again, now memoized. Fresh: another object with the same entries,
    # asked in the opposite order, so its memos fill differently.
    assert [v.cd_pass_at(h, k) for h, k, _ in answers] == [cd for _, _, cd in answers]
    fresh = verdicts(lexicon)
    entries.replay(fresh)
    for (stack, _), (h, _, cd) in reversed(list(zip(configs(containing), answers))):
        assert fresh.cd_pass(h, list(stack)) == cd


def test_empty_lexicon_answers_as_no_lexicon():
    plain, empty = verdicts("no lexicon"), verdicts("empty lexicon")
    fit = token_fit("no lexicon")
    e_plain, e_empty = Entries(plain, "no lexicon"), Entries(empty, "empty lexicon")
    for stack, rem in configs()[::3]:
        a = fit.allowed(stack)
        p, q = e_plain.get(rem, a), e_empty.get(rem, a)
        assert p[2:] == q[2:], (stack, rem)  # the same walk
        assert empty.cd_pass(q[0], list(stack)) == plain.cd_pass(p[0], list(stack)), (stack, rem)


# ---------------------------------------------------------------- hand-made groups

def terminal(name):
    return json_kit().lexer.index[name]


def bit(*names):
    return [sum(1 << terminal(n) for n in names)]


def start_stack():
    return [json_kit().tables.start]


# Groups in the register form: (events [(mask words, len)], segments, tail, ids).
WS_ONLY = ([(bit("WS"), 1), (bit("WS"), 1)], [b" ", b"\n"], b"", [7])  # ignored events only
DEAD = ([], [], b"\x00", [8])  # the session scanner dies on the tail
OPEN = ([(bit("LBRACE"), 1)], [b"{"], b"", [9])  # a value may start with {
COLON_FIRST = ([(bit("COLON"), 1), (bit("LBRACE"), 1)], [b":", b"{"], b"", [10])
OPEN_TWICE = ([(bit("LBRACE"), 1)], [b"{"], b"", [9, 3])


@pytest.mark.parametrize("lexicon", [None, {terminal("WS"): []}], ids=["masks", "empty masks"])
def test_ignored_only_group_passes_at_every_node(lexicon):
    # With the lexicon, every event's mask is empty and the ignored fallback decides.
    v = json_kit().verdicts(lexicon=lexicon)
    h = v.register([WS_ONLY, DEAD], [])
    for stack, _ in configs()[:200]:
        assert v.cd_pass(h, list(stack)) == i32(7), stack


def test_group_verdicts_on_hand_made_groups():
    v = json_kit().verdicts()
    h = v.register([OPEN, DEAD, COLON_FIRST, WS_ONLY, OPEN_TWICE], [])
    # At the start a value may begin: { moves; a colon may not (the group fails at once).
    assert ids_of(v.cd_pass(h, start_stack())) == [9, 7, 9, 3]
    # After a whole value nothing may follow but the end: only the ignored group passes.
    done = json_kit().sim.feed(json_kit().terms("1"))
    assert ids_of(v.cd_pass(h, done)) == [7]


def test_entry_without_groups_and_the_eos_id():
    v = json_kit().verdicts()
    ci = i32(5, 1, 5)
    h = v.register_bytes([], ci)
    k = v.intern_chain(start_stack())
    assert not v.eos_ok_at(k)  # the eos id is appended all the same
    cases = [(-1, b""), (-12, b""), (0, i32(0)), (EOS, i32(EOS)), (2**31, b"\x00\x00\x00\x80"),
             (2**32 + 3, i32(3)), (2**63 - 1, b"\xff\xff\xff\xff")]
    assert v.cd_pass_at(h, k) == b""
    for eos, tail in cases:
        assert v.hit_pass(h, k, eos) == ci + tail, eos


# ---------------------------------------------------------------- refusals

@pytest.fixture
def obj():
    """(verdicts object, a handle with a passing group, the start node)."""
    v = json_kit().verdicts()
    h = v.register([OPEN], [2])
    return v, h, v.intern_chain(start_stack())


def n_states():
    return json_kit().tables.n_states


def foreign_node(v):
    return v.intern_chain([json_kit().tables.start, n_states() + 4])


# (id, method, args built from (v, handle, kidx), exception, text: whole, a prefix when it
# ends in ": ", or None for the interpreter's own)
ERROR_CASES = [
    ("cd_pass: a str handle", "cd_pass", lambda v, h, k: ("0", [0]), TypeError,
     "argument 'handle': "),
    ("cd_pass: handle before stack", "cd_pass", lambda v, h, k: (-1, "ab"), OverflowError, None),
    ("cd_pass: a handle of 2**64", "cd_pass", lambda v, h, k: (2**64, [0]), OverflowError, None),
    ("cd_pass: a str stack", "cd_pass", lambda v, h, k: (h, "ab"), TypeError,
     "argument 'stack': " + STR_REFUSAL),
    ("cd_pass: a state of 2**32", "cd_pass", lambda v, h, k: (h, [2**32]), OverflowError, NARROW),
    ("cd_pass: empty stack before the handle", "cd_pass", lambda v, h, k: (h + 1, []), ValueError,
     "empty stack"),
    ("cd_pass: handle before the states", "cd_pass", lambda v, h, k: (h + 1, [n_states()]),
     ValueError, "unknown entry handle"),
    ("cd_pass: a state past the tables", "cd_pass", lambda v, h, k: (h, [0, n_states()]),
     ValueError, None),
    ("cd_pass_at: handle before kidx", "cd_pass_at", lambda v, h, k: (h + 1, 10**6), ValueError,
     "unknown entry handle"),
    ("cd_pass_at: a handle whose low 32 bits are valid", "cd_pass_at",
     lambda v, h, k: (h + 2**32, k), ValueError, "unknown entry handle"),
    ("cd_pass_at: unknown kidx", "cd_pass_at", lambda v, h, k: (h, v.intern_count()), ValueError,
     "unknown kidx"),
    ("cd_pass_at: a kidx of 2**32", "cd_pass_at", lambda v, h, k: (h, 2**32), OverflowError,
     NARROW),
    ("cd_pass_at: a str kidx", "cd_pass_at", lambda v, h, k: (h, "0"), TypeError,
     "argument 'kidx': "),
    ("cd_pass_at: a chain past the tables", "cd_pass_at", lambda v, h, k: (h, foreign_node(v)),
     ValueError, None),
    ("hit_pass: kidx before eos_id", "hit_pass", lambda v, h, k: (h, -1, "x"), OverflowError, None),
    ("hit_pass: an eos_id of 2**63", "hit_pass", lambda v, h, k: (h, k, 2**63), OverflowError,
     None),
    ("hit_pass: a str eos_id", "hit_pass", lambda v, h, k: (h, k, "1"), TypeError,
     "argument 'eos_id': "),
    ("hit_pass: handle before kidx", "hit_pass", lambda v, h, k: (h + 1, 10**6, 1), ValueError,
     "unknown entry handle"),
    ("hit_pass: unknown kidx", "hit_pass", lambda v, h, k: (h, v.intern_count(), 1), ValueError,
     "unknown kidx"),
    ("hit_pass: a chain past the tables", "hit_pass", lambda v, h, k: (h, foreign_node(v), 1),
     ValueError, None),
]


@pytest.mark.parametrize("method, make_args, exc, text", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_refusals_in_order_leave_nothing_behind(obj, method, make_args, exc, text):
    v, h, k = obj
    args = make_args(v, h, k)
    count = v.intern_count()
    with pytest.raises(exc) as e:
        getattr(v, method)(*args)
    check_raised(e, exc, text)
    assert v.intern_count() == count  # nothing interned, also for the refused states
    # A valid call on the same object: nothing was poisoned.
    assert v.cd_pass(h, start_stack()) == i32(9)
    assert v.hit_pass(h, k, -1) == i32(2, 9)


def test_refusal_texts_of_states_past_the_tables(obj):
    v, h, k = obj
    n = n_states()
    with pytest.raises(ValueError) as e:
        v.cd_pass(h, [0, n + 1, 0])
    assert str(e.value) == f"stack state {n + 1} is not below n_states {n}"
    bad = foreign_node(v)
    for call in (lambda: v.cd_pass_at(h, bad), lambda: v.hit_pass(h, bad, 3)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f"kidx {bad} names a chain with a state not below n_states {n}"


# ---------------------------------------------------------------- the memo at its limit

def test_cd_memo_emptied_at_a_million_pairs_changes_no_answer():
    """A million (handle, kidx) pairs fill Memos.cd; the next new pair empties it whole. The
    answers before, at and after the emptying are those of a fresh object."""
    v = json_kit().verdicts()
    n_nodes, n_handles = 1000, 1000
    for _ in range(n_handles):
        v.register([OPEN, WS_ONLY], [1])
    v.intern_chain([json_kit().tables.start] * n_nodes)  # nodes 0 .. 999, each state 0
    first = v.cd_pass_at(0, 0)
    calls = 0
    for h in range(n_handles):
        for k in range(n_nodes):
            v.cd_pass_at(h, k)
            calls += 1
    assert calls == 1_000_000
    other = v.intern_chain(start_stack() + [3])  # a new node: a new pair
    fresh = json_kit().verdicts()
    for _ in range(n_handles):
        fresh.register([OPEN, WS_ONLY], [1])
    fresh.intern_chain([json_kit().tables.start] * n_nodes)
    fresh_other = fresh.intern_chain(start_stack() + [3])
    assert v.cd_pass_at(5, other) == fresh.cd_pass_at(5, fresh_other)  # the emptying call
    assert v.cd_pass_at(0, 0) == first == fresh.cd_pass_at(0, 0)
    assert v.cd_pass_at(999, 999) == fresh.cd_pass_at(999, 999)


# ---------------------------------------------------------------- threads

def test_threads_get_the_single_threaded_answers_while_blobs_stream_in():
    fit = token_fit("no lexicon")
    sample = configs()[::40]
    w = len(vocab("gpt2")) // 32 + 1

    def answers(v, h, k):
        out = np.full(w, 0xFFFFFFFF, np.uint32)
        v.fill_bits(h, k, EOS, out)
        return v.cd_pass_at(h, k), v.hit_pass(h, k, EOS), out.tobytes()

    single = verdicts("no lexicon")
    entries = Entries(single, "no lexicon")
    cases = []
    for stack, rem in sample:
        h = entries.get(rem, fit.allowed(stack))[1]
        cases.append((h, single.intern_chain(list(stack))))
    want = [answers(single, h, k) for h, k in cases]

    # The same entries and nodes on a fresh object, asked from four threads while a fifth
    # registers blobs (with the interpreter lock released for their core).
    shared = verdicts("no lexicon")
    entries.replay(shared)
    assert [shared.intern_chain(list(stack)) for stack, _ in sample] == [k for _, k in cases]
    ci, _, blob = walk_of("no lexicon", b'"', fit.allowed(sample[0][0]))

    def stream(stop):
        i = 0
        while not stop.is_set():
            shared.register_blob(blob, ci, b"stream %d" % i, len(vocab("gpt2")))
            i += 1

    def ask(seed):
        rng = random.Random(seed)
        for _ in range(3):
            order = list(range(len(cases)))
            rng.shuffle(order)
            for j in order:
                assert answers(shared, *cases[j]) == want[j], (seed, j)

    in_threads(4, ask, beside=stream)

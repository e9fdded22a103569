"""RustVerdicts parser methods: stack interning, allowed terminals, end of input and advance.

The kernel is checked against the kit's LALR simulator (explicit lists of states) on real
grammars (JSON over the kit's JSON lexer, an expression grammar with empty productions, unit
reductions, and left and right recursion), at every prefix of a corpus; then a table of the
cases that matter most on hand-made tables; then every refusal, each followed by a valid call.
"""

import json
import random

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from kit import lalr
from kit.lalr import ERROR, SHIFT, LalrTables
from kit.lexers import to_words
from pass_helpers import check_raised

tolm_core = pytest.importorskip("tolm_core")
pytest.importorskip("lark")
RustVerdicts = tolm_core.RustVerdicts

NARROW = "out of range integral type conversion attempted"
STR_REFUSAL = "a str cannot be taken as a sequence of values"


# ---------------------------------------------------------------- differential

def check_prefixes(v, tables, terms):
    """At every prefix of `terms`: masks, end of input and every terminal's advance against
    the simulator; the new kidx of an advance is the node of the simulator's next stack."""
    sim = lalr.Simulator(tables)
    stack = [tables.start]
    kidx = v.intern_chain(stack)
    for i in range(len(terms) + 1):
        allowed = sim.allowed(stack)
        words = to_words(allowed, tables.width)
        # cold at a node an advance interned, then warm through the chain form
        assert v.allowed_mask_at(kidx) == words, i
        assert v.allowed_mask(stack) == words, i
        eos = sim.eos_ok(stack)
        assert v.eos_ok_at(kidx) is eos and v.eos_ok(stack) is eos, i
        for t in range(tables.n_terminals):
            got = v.advance_frames(kidx, t)
            want = sim.advance(stack, t)
            assert (got is not None) == bool(allowed >> t & 1 or (t == tables.end_id and eos))
            if want is None:
                assert got is None, (i, t)
                continue
            new_stack, pops, frames = want
            assert got[1:] == (pops, frames), (i, t)
            assert got[0] == v.intern_chain(new_stack), (i, t)
        if i == len(terms):
            return stack
        kidx = v.advance_frames(kidx, terms[i])[0]
        stack = sim.advance(stack, terms[i])[0]


# The JSON grammar at every kernel width: its terminals spread over 64 * W numbers, so that
# they fall in every word.
def json_at_width(width):
    kit = lalr.json_kit()
    if width == 1:
        return kit.tables, list(range(kit.tables.n_terminals))
    n = 64 * width
    mapping = [(i * (n // kit.tables.n_terminals) + i) % n for i in range(kit.tables.n_terminals)]
    mapping[kit.tables.end_id] = n - 1
    return kit.tables.spread(n, mapping), mapping


@pytest.mark.parametrize("width", [1, 2, 4, 8])
def test_json_corpus_matches_simulator(width):
    kit = lalr.json_kit()
    tables, mapping = json_at_width(width)
    v = tables.verdicts()
    assert v.width == width
    docs = lalr.json_corpus() if width == 1 else lalr.json_corpus()[:3]
    for name, text in docs:
        end = check_prefixes(v, tables, [mapping[t] for t in kit.terms(text)])
        assert v.eos_ok(end), name


def random_program(rng):
    def expr(depth):
        if depth <= 0 or rng.random() < 0.3:
            return rng.choice(["1", "x", "42", "f()", "-y"])
        k = rng.randrange(5)
        if k == 0:
            return f"{expr(depth - 1)} + {expr(depth - 1)}"
        if k == 1:
            return f"{expr(depth - 1)} ^ {expr(depth - 1)}"
        if k == 2:
            return f"({expr(depth - 1)})"
        if k == 3:
            return f"-{expr(depth - 1)}"
        return "g(" + ", ".join(expr(depth - 1) for _ in range(rng.randrange(4))) + ")"
    return " ".join(expr(3) + ";" for _ in range(rng.randrange(4)))


def test_expression_grammar_matches_simulator():
    kit = lalr.expr_kit()
    v = kit.verdicts()
    rng = random.Random(9)
    programs = list(lalr.EXPR_CORPUS) + [random_program(rng) for _ in range(30)]
    for text in programs:
        end = check_prefixes(v, kit.tables, kit.terms(text))
        assert v.eos_ok(end), text


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-10**20, 10**20)
    | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=8),
    lambda sub: st.lists(sub, max_size=4) | st.dictionaries(st.text(max_size=4), sub, max_size=4),
    max_leaves=12,
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(value=json_values, indent=st.sampled_from([None, 0, 2, "\t"]),
       ensure_ascii=st.booleans())
def test_json_dumps_output_matches_simulator(value, indent, ensure_ascii):
    kit = lalr.json_kit()
    text = json.dumps(value, indent=indent, ensure_ascii=ensure_ascii)
    end = check_prefixes(_shared_json_verdicts(), kit.tables, kit.terms(text))
    assert lalr.Simulator(kit.tables).eos_ok(end)


_SHARED = {}


def _shared_json_verdicts():
    # One object across examples: later documents run on warm memos of earlier ones.
    if "json" not in _SHARED:
        _SHARED["json"] = lalr.json_kit().verdicts()
    return _SHARED["json"]


def test_warm_answers_match_a_fresh_object():
    kit = lalr.json_kit()
    warm = kit.verdicts()
    text = dict(lalr.json_corpus())["api_response.json"]
    stacks, stack = [], [0]
    for t in kit.terms(text):
        stack = kit.sim.advance(stack, t)[0]
        stacks.append(stack)
    for s in stacks:
        warm.allowed_mask(s), warm.eos_ok(s)
    for s in stacks:
        fresh = kit.verdicts()
        k = warm.intern_chain(s)
        assert warm.allowed_mask_at(k) == fresh.allowed_mask(s)
        assert warm.eos_ok_at(k) is fresh.eos_ok(s)


# ---------------------------------------------------------------- cases that matter most

def hand(action, goto, prods, n_terminals=2, end_id=1):
    return LalrTables(action, goto, prods, n_terminals, end_id).verdicts()


def case_9999_reductions_then_shift():
    v = lalr.ladder(9_999).verdicts()
    k = v.intern_chain([0])
    assert v.allowed_mask_at(k) == [1]
    new, pops, frames = v.advance_frames(k, 0)
    assert pops == 0 and len(frames) == 10_000 and frames[-1] == (10_000, 0)
    assert v.intern_count() == 10_001 and new == 10_000


def case_10000_reductions_is_not_viable():
    v = lalr.ladder(10_000).verdicts()
    k = v.intern_chain([0])
    assert v.allowed_mask_at(k) == [0]
    assert v.intern_count() == 1  # asking interns nothing
    assert v.advance_frames(k, 0) is None
    assert v.intern_count() == 10_001  # the gotos before the cap stay interned


def case_unit_reduction_cycle():
    v = lalr.unit_cycle().verdicts()
    k = v.intern_chain([0, 1])
    assert v.allowed_mask_at(k) == [0]
    assert v.advance_frames(k, 0) is None
    assert v.intern_count() == 3  # [0], [0, 1] and [0, 2], hash-consed round the cycle


def case_pop_below_the_root():
    v = lalr.pop_below_root().verdicts()
    for chain, ok in [([0], False), ([1, 0], False), ([1, 1, 0], True)]:
        k = v.intern_chain(chain)
        assert v.allowed_mask_at(k) == [int(ok)], chain
        assert (v.advance_frames(k, 0) is not None) is ok, chain
    # [1, 1, 0]: both popped states were the chain's; the goto lands on the remaining root
    assert v.advance_frames(v.intern_chain([1, 1, 0]), 0)[1:] == (2, [(1, 2), (0, 0)])


def case_end_id_never_in_a_mask_even_with_shift():
    v = hand([[(SHIFT, 1), (SHIFT, 1)], [(ERROR, 0), (ERROR, 0)]], [[-1], [-1]], [(2, 0)])
    k = v.intern_chain([0])
    assert v.allowed_mask_at(k) == [0b01] and v.allowed_mask([0]) == [0b01]
    assert v.eos_ok_at(k) is True
    assert v.advance_frames(k, 1) == (1, 0, [(1, 1)])


def case_rhs_len_zero_pushes_on_the_current_state():
    kit = lalr.expr_kit()
    v = kit.verdicts()
    number = kit.tables.symbol("NUMBER")
    stmts = kit.tables.symbol("stmts")
    new, pops, frames = v.advance_frames(v.intern_chain([0]), number)
    assert pops == 0 and [sym for _, sym in frames] == [stmts, number]
    assert new == v.intern_chain([0] + [s for s, _ in frames])


def case_pop_of_a_frame_pushed_by_the_same_advance():
    kit = lalr.json_kit()
    v = kit.verdicts()
    stack = kit.sim.feed(kit.terms("[1"))  # [start, '[', NUMBER]
    rbrack = kit.tables.symbol("RBRACK")
    new, pops, frames = v.advance_frames(v.intern_chain(stack), rbrack)
    # value -> NUMBER pops NUMBER (a chain state), elements -> value pops the value frame
    assert pops == 1
    assert [sym for _, sym in frames] == [kit.tables.symbol("elements"), rbrack]
    assert new == v.intern_chain(stack[:-1] + [s for s, _ in frames])


def case_nodes_of_earlier_gotos_stay_after_a_failure():
    v = lalr.missing_goto().verdicts()
    k = v.intern_chain([0, 1])
    assert v.allowed_mask_at(k) == [0]
    assert v.advance_frames(k, 0) is None
    assert v.intern_count() == 3
    assert v.intern_chain([0, 2]) == 2  # the node of the goto before the missing one
    assert v.eos_ok_at(2) is True and v.eos_ok_at(k) is False


def case_error_interns_nothing():
    kit = lalr.json_kit()
    v = kit.verdicts()
    k = v.intern_chain([0])
    for name in ("COLON", "COMMA", "RBRACE", "WS"):
        assert v.advance_frames(k, kit.tables.symbol(name)) is None
    assert v.intern_count() == 1


def case_intern_count_after_chain_and_at_forms():
    kit = lalr.json_kit()
    v = kit.verdicts()
    stack = kit.sim.feed(kit.terms('{"a": [1'))
    v.allowed_mask(stack[:2])
    assert v.intern_count() == 2
    v.eos_ok(stack)
    assert v.intern_count() == len(stack)
    for k in range(len(stack)):
        v.allowed_mask_at(k), v.eos_ok_at(k)
    assert v.intern_count() == len(stack)
    v.intern_chain(stack[:3] + [stack[1]])  # a new top on a shared prefix
    assert v.intern_count() == len(stack) + 1


def case_zero_terminals_give_zero_words():
    v = RustVerdicts(b"", b"", 3, 0, b"", 0, [], 0, [], [], b"", [], 0)
    assert v.allowed_mask([0, 1, 2]) == [0]
    assert v.eos_ok([0]) is False and v.eos_ok_at(0) is False
    with pytest.raises(ValueError, match="^terminal 0 is not below n_terminals 0$"):
        v.advance_frames(0, 0)
    nothing = LalrTables([[(ERROR, 0)] * 200], [], [], 200, 7).verdicts()
    assert nothing.allowed_mask([0]) == [0, 0, 0, 0]


def case_interning_identities():
    v = lalr.json_kit().verdicts()
    assert v.intern_chain([5]) == 0 and v.intern_chain([5]) == 0
    assert v.intern_chain([5, 7]) == 1
    assert v.intern_child(0, 7) == 1 and v.intern_child(-1, 5) == 0
    assert v.intern_count() == 2
    w = lalr.json_kit().verdicts()
    w.intern_chain([1, 2, 3]), w.intern_chain([1, 2, 4])
    assert w.intern_count() == 4
    assert w.intern_chain([10**6, 2**32 - 1]) == 5  # states beyond the tables intern too
    assert w.intern_child(5, 0) == 6


def case_counts_restart_after_reset():
    kit = lalr.json_kit()
    v = kit.verdicts()
    stack = kit.sim.feed(kit.terms("[[true"))
    mask = v.allowed_mask(stack)
    v.reset_interning()
    assert v.intern_count() == 0
    with pytest.raises(ValueError, match="^unknown kidx$"):
        v.allowed_mask_at(0)
    assert v.intern_chain([stack[0]]) == 0
    assert v.allowed_mask(stack) == mask and v.intern_count() == len(stack)
    v.reset_interning()
    v.reset_interning()
    assert v.intern_count() == 0 and v.intern_chain([3]) == 0


def case_eos_after_reductions_and_at_accept():
    kit = lalr.json_kit()
    v = kit.verdicts()
    done = kit.sim.feed(kit.terms('{"a": 1}'))  # reduces to start, then ACCEPT
    assert v.eos_ok(done) is True and v.eos_ok(done[:-1]) is False
    end_state = kit.tables.goto[0][kit.tables.nonterminals.index("start")]
    k = v.intern_chain([0, end_state])
    assert v.eos_ok_at(k) is True and v.allowed_mask_at(k) == [0]
    assert v.advance_frames(k, kit.tables.end_id) == (k, 0, [])  # ACCEPT adds no frame
    new, pops, frames = v.advance_frames(v.intern_chain(done), kit.tables.end_id)
    assert (new, pops) == (k, len(done) - 1) and frames == [(end_state, kit.tables.symbol("start"))]


def case_unknown_action_kinds_act_as_error():
    v = hand([[(7, 1), (SHIFT, 1), (ERROR, 0)], [(255, 0), (ERROR, 0), (4, 0)]], [[-1], [-1]],
             [(3, 0)], 3, 2)
    k = v.intern_chain([0])
    assert v.allowed_mask_at(k) == [0b10]
    assert v.advance_frames(k, 0) is None and v.intern_count() == 1


CASES = [
    case_9999_reductions_then_shift,
    case_10000_reductions_is_not_viable,
    case_unit_reduction_cycle,
    case_pop_below_the_root,
    case_end_id_never_in_a_mask_even_with_shift,
    case_rhs_len_zero_pushes_on_the_current_state,
    case_pop_of_a_frame_pushed_by_the_same_advance,
    case_nodes_of_earlier_gotos_stay_after_a_failure,
    case_error_interns_nothing,
    case_intern_count_after_chain_and_at_forms,
    case_zero_terminals_give_zero_words,
    case_interning_identities,
    case_counts_restart_after_reset,
    case_eos_after_reductions_and_at_accept,
    case_unknown_action_kinds_act_as_error,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__[5:] for c in CASES])
def test_cases_that_matter(case):
    case()


# ---------------------------------------------------------------- refusals

def json_verdicts():
    """A JSON object with [0] (node 0), [0, 2] (node 1) and a foreign chain [0, 999] (node 2)."""
    v = lalr.json_kit().verdicts()
    assert v.intern_chain([0, 2]) == 1
    assert v.intern_chain([0, 999]) == 2
    return v


N_STATES = lalr.json_kit().tables.n_states
FOREIGN = f"kidx 2 names a chain with a state not below n_states {N_STATES}"

ERRORS = [
    # (case id, call, exception type, text or None for the interpreter's own)
    ("intern_chain empty", lambda v: v.intern_chain([]), ValueError, "empty stack"),
    ("allowed_mask empty", lambda v: v.allowed_mask([]), ValueError, "empty stack"),
    ("eos_ok empty", lambda v: v.eos_ok([]), ValueError, "empty stack"),
    ("allowed_mask state past the tables", lambda v: v.allowed_mask([0, 2, N_STATES]),
     ValueError, f"stack state {N_STATES} is not below n_states {N_STATES}"),
    ("eos_ok state past the tables", lambda v: v.eos_ok([2**32 - 1]),
     ValueError, f"stack state 4294967295 is not below n_states {N_STATES}"),
    ("allowed_mask_at unknown", lambda v: v.allowed_mask_at(3), ValueError, "unknown kidx"),
    ("eos_ok_at unknown", lambda v: v.eos_ok_at(2**32 - 1), ValueError, "unknown kidx"),
    ("advance_frames unknown", lambda v: v.advance_frames(3, 0), ValueError, "unknown kidx"),
    ("advance_frames unknown before terminal", lambda v: v.advance_frames(3, 99),
     ValueError, "unknown kidx"),
    ("allowed_mask_at foreign", lambda v: v.allowed_mask_at(2), ValueError, FOREIGN),
    ("eos_ok_at foreign", lambda v: v.eos_ok_at(2), ValueError, FOREIGN),
    ("advance_frames foreign before terminal", lambda v: v.advance_frames(2, 99),
     ValueError, FOREIGN),
    ("foreign is inherited", lambda v: v.allowed_mask_at(v.intern_child(2, 0)), ValueError,
     f"kidx 3 names a chain with a state not below n_states {N_STATES}"),
    ("advance_frames terminal", lambda v: v.advance_frames(1, 13), ValueError,
     "terminal 13 is not below n_terminals 13"),
    ("intern_child parent -2", lambda v: v.intern_child(-2, 0), ValueError,
     "unknown parent kidx"),
    ("intern_child parent = count", lambda v: v.intern_child(3, 0), ValueError,
     "unknown parent kidx"),
    # conversion first, in argument order
    ("kidx 2**32", lambda v: v.allowed_mask_at(2**32), OverflowError, NARROW),
    ("kidx negative", lambda v: v.eos_ok_at(-1), OverflowError, None),
    ("kidx float", lambda v: v.allowed_mask_at(1.0), TypeError, "argument 'kidx': "),
    ("stack str", lambda v: v.intern_chain("01"), TypeError, "argument 'stack': " + STR_REFUSAL),
    ("stack set", lambda v: v.allowed_mask({0}), TypeError,
     "argument 'stack': 'set' object cannot be cast as 'Sequence'"),
    ("stack item too wide", lambda v: v.eos_ok([0, 2**32]), OverflowError, NARROW),
    ("state converted before the parent check", lambda v: v.intern_child(-2, 2**32),
     OverflowError, NARROW),
    ("parent too wide", lambda v: v.intern_child(2**63, 0), OverflowError, None),
    ("kidx converted before t", lambda v: v.advance_frames(2**32, "x"), OverflowError, NARROW),
    ("t not an int", lambda v: v.advance_frames(99, "x"), TypeError, "argument 't': "),
]


@pytest.mark.parametrize("call, exc, text", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_refusals_leave_the_object_usable(call, exc, text):
    v = json_verdicts()
    with pytest.raises(exc) as e:
        call(v)
    check_raised(e, exc, text)
    # nothing poisoned, nothing of the failed call interned
    count = v.intern_count()
    assert count in (3, 4)  # 4 only where the call itself interned a foreign child first
    kit = lalr.json_kit()
    assert v.allowed_mask_at(1) == to_words(kit.sim.allowed([0, 2]), 1)
    assert v.advance_frames(kidx=0, t=kit.tables.symbol("LBRACK"))[0] == 1
    assert v.eos_ok([0]) is False and v.intern_count() == count

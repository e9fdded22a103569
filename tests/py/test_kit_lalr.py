"""Checks of the kit's LALR tables and simulator, where a fault would hide the kernel's own.

The converted tables are checked against Lark's own parser on the same terminal sequences:
at every prefix of every corpus text, the terminals Lark's interactive parser accepts are the
simulator's allowed terminals, plus $END exactly when the simulator may end there.
"""

import json

import pytest

from kit import lalr
from kit.lexers import iter_bits
from walk_helpers import run_fresh

lark = pytest.importorskip("lark")

KITS = {
    "json": (lalr.json_kit, lalr.JSON_GRAMMAR, [t for _, t in lalr.json_corpus()]),
    "expr": (lalr.expr_kit, lalr.EXPR_GRAMMAR, list(lalr.EXPR_CORPUS)),
}


@pytest.mark.parametrize("name", KITS)
def test_simulator_agrees_with_larks_parser(name):
    make, grammar, corpus = KITS[name]
    kit = make()
    names = kit.tables.terminals
    parser = lark.Lark(grammar + "\n%declare " + " ".join(kit.lexer.names) + "\n",
                       parser="lalr", lexer="basic")
    for text in corpus:
        terms = kit.terms(text)
        ip = parser.parse_interactive("")
        stack = [kit.tables.start]
        for i in range(len(terms) + 1):
            expected = set(ip.accepts())
            got = {names[t] for t in iter_bits(kit.sim.allowed(stack))}
            if kit.sim.eos_ok(stack):
                got.add("$END")
            assert got == expected, (text, i)
            if i == len(terms):
                break
            ip.feed_token(lark.Token(names[terms[i]], ""))
            stack = kit.sim.advance(stack, terms[i])[0]
        ip.feed_eof()  # the whole text parses


def test_corpus_documents_are_json_and_parse():
    kit = lalr.json_kit()
    docs = lalr.json_corpus()
    assert len(docs) >= 5 and sum(len(t) for _, t in docs) < 8000
    for name, text in docs:
        json.loads(text)
        terms = kit.terms(text)
        assert kit.sim.accepts(terms), name
        assert not kit.sim.accepts(terms[:-1]), name


def test_state_numbers_do_not_depend_on_hash_order():
    # Lark numbers its states by hash order; the kit renumbers. Two interpreters with
    # different hash seeds must build the same tables.
    code = ("from kit import lalr; k = lalr.json_kit(); e = lalr.expr_kit(); "
            "print(repr((k.kwargs, e.kwargs)))")
    outs = [run_fresh(code, extra_env={"PYTHONHASHSEED": seed}) for seed in ("1", "2")]
    assert outs[0] == outs[1]


def test_shift_reduce_conflict_is_refused():
    with pytest.raises(lalr.ConflictError, match="Shift/Reduce"):
        lalr.from_lark("start: e\ne: e PLUS e | NUMBER\n", ["PLUS", "NUMBER"])


def test_accept_is_end_of_input_in_the_end_state_only():
    for make in (lalr.json_kit, lalr.expr_kit):
        t = make().tables
        accepts = [(s, x) for s in range(t.n_states) for x in range(t.n_terminals)
                   if t.action[s][x][0] == lalr.ACCEPT]
        assert len(accepts) == 1 and accepts[0][1] == t.end_id
        end_state = accepts[0][0]
        assert t.goto[t.start][t.nonterminals.index("start")] == end_state


@pytest.mark.parametrize("n", [0, 1, 5])
def test_ladder_reduces_exactly_n_times(n):
    t = lalr.ladder(n)
    stack, pops, frames = lalr.Simulator(t).advance([0], 0)
    assert stack == list(range(n + 2)) and pops == 0
    assert frames == [(i + 1, 2) for i in range(n)] + [(n + 1, 0)]


def test_json_kit_pieces_fit_one_walker_and_one_verdicts_object():
    tolm_core = pytest.importorskip("tolm_core")
    kit = lalr.json_kit()
    assert kit.tables.terminals[:-1] == kit.lexer.names and kit.tables.end_id == 12
    walker = kit.lexer.walker([b"{", b"[1", b'"a"', b" "])
    v = tolm_core.RustVerdicts(**kit.kwargs)
    assert walker.width == v.width == 1
    mask = v.allowed_mask([kit.tables.start])
    assert mask == [kit.sim.allowed([kit.tables.start])]
    ci, groups = walker.walk(b"", mask)  # a verdicts mask is a walker mask
    assert ci and groups

"""LALR tables for RustVerdicts and a plain simulator to check the kernel against.

Tables come from real grammars through Lark's LALR analysis (`from_lark`), or
are written by hand (`LalrTables(...)`, and the small fixtures at the bottom).
Terminals are numbered by the caller's list of names (for JSON, the kit's JSON
lexer's own terminal numbers) and end of input gets the next number, so a
walker over that lexer and the verdicts object share one kernel width.
Nonterminals follow the terminals, numbered by sorted name.

Three things Lark does differently from what the kernel takes:
- its table has no accept action: the parser stops when a goto reaches the end
  state. Here `$END` in the end state is ACCEPT.
- it resolves shift/reduce conflicts silently, as shifts. Here the analysis
  runs in strict mode, so a conflict raises instead of hiding a wrong table.
- it numbers states by hash order, which changes from run to run. Here states
  are renumbered breadth-first from the start state, symbols in id order.

`Simulator` is the model: the LALR loop run on explicit lists of states.
`json_kit()` gives, for the JSON grammar, the RustVerdicts keyword arguments,
the matching JSON lexer (build a RustWalker with `lexer.walker(...)`) and the
simulator; `expr_kit()` the same for a grammar with empty productions, unit
reductions, and left and right recursion.
"""

import functools
import struct
from collections import deque
from pathlib import Path

from .lexers import DenseLexer, Terminal, json_lexer, kernel_width, lowest_bit, to_words

ERROR, SHIFT, REDUCE, ACCEPT = 0, 1, 2, 3
MAX_REDUCE_STEPS = 10_000

CORPUS_DIR = Path(__file__).resolve().parent / "json_corpus"


class ConflictError(ValueError):
    """The grammar is not LALR(1) as written (Lark would have guessed)."""


class LalrTables:
    """Explicit LALR tables. `action[s][t]` is (kind, arg) for every terminal
    t < n_terminals (kinds above 3 are allowed: the kernel reads them as
    ERROR); `goto[s][a]` is the target state of nonterminal number a (symbol
    n_terminals + a), -1 for none; `prods` are (lhs symbol, rhs_len)."""

    def __init__(self, action, goto, prods, n_terminals, end_id, n_nts=None,
                 terminals=None, nonterminals=None, start=0):
        self.action = [list(row) for row in action]
        self.goto = [list(row) for row in goto]
        self.prods = [tuple(p) for p in prods]
        self.n_states = len(self.action)
        self.n_terminals = n_terminals
        self.n_nts = n_nts if n_nts is not None else (len(self.goto[0]) if self.goto else 0)
        self.end_id = end_id
        self.terminals = list(terminals) if terminals else [f"t{i}" for i in range(n_terminals)]
        self.nonterminals = (list(nonterminals) if nonterminals
                             else [f"N{i}" for i in range(self.n_nts)])
        self.start = start
        self.width = kernel_width(n_terminals)
        for row in self.action:
            assert len(row) == n_terminals
        assert len(self.goto) in (0, self.n_states)
        if not self.goto:
            self.goto = [[-1] * self.n_nts for _ in range(self.n_states)]

    def symbol(self, name):
        """Symbol id of a terminal or nonterminal name."""
        if name in self.terminals:
            return self.terminals.index(name)
        return self.n_terminals + self.nonterminals.index(name)

    def spread(self, n_terminals, mapping):
        """The same automaton over `n_terminals` terminal numbers: terminal t
        becomes mapping[t] (distinct, below n_terminals), the new terminals
        are ERROR everywhere and the nonterminals move up behind them. Puts a
        real grammar at a wider kernel width, its terminals across words."""
        assert len(set(mapping)) == self.n_terminals and max(mapping) < n_terminals
        action = [[(ERROR, 0)] * n_terminals for _ in self.action]
        for s, row in enumerate(self.action):
            for t, a in enumerate(row):
                action[s][mapping[t]] = a
        up = n_terminals - self.n_terminals
        names = [f"t{i}" for i in range(n_terminals)]
        for t, name in enumerate(self.terminals):
            names[mapping[t]] = name
        return LalrTables(action, self.goto, [(lhs + up, n) for lhs, n in self.prods],
                          n_terminals, mapping[self.end_id], n_nts=self.n_nts, terminals=names,
                          nonterminals=self.nonterminals, start=self.start)

    # -- kernel arguments
    def verdicts_kwargs(self, lexer=None, lexicon=None):
        """Keyword arguments of tolm_core.RustVerdicts. With a DenseLexer the
        session scanner and the masks are the lexer's; without one they are
        empty."""
        flat = [a for row in self.action for a in row]
        w = self.width
        kw = dict(
            action_kind=bytes(k for k, _ in flat),
            action_arg=struct.pack(f"<{len(flat)}i", *[_i32(a) for _, a in flat]),
            n_states=self.n_states,
            n_terminals=self.n_terminals,
            goto=struct.pack(f"<{self.n_states * self.n_nts}i",
                             *[g for row in self.goto for g in row]),
            n_nts=self.n_nts,
            prods=list(self.prods),
            end_id=self.end_id,
            ignored_mask=[], literal_mask=[], trans=b"", live=[], dfa_start=0,
        )
        if lexer is not None:
            kw.update(ignored_mask=to_words(lexer.ignored_bits, w),
                      literal_mask=to_words(lexer.literal_bits, w),
                      trans=lexer.trans,
                      live=[to_words(x, w) for x in lexer._live],
                      dfa_start=lexer.dfa_start)
        if lexicon is not None:
            kw["lexicon"] = lexicon
        return kw

    def verdicts(self, lexer=None, lexicon=None):
        import tolm_core
        return tolm_core.RustVerdicts(**self.verdicts_kwargs(lexer, lexicon))


def _i32(v):
    """An argument word as the kernel stores it (u32 values wrap to i32)."""
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


# ---------------------------------------------------------------- Lark

def from_lark(grammar, terminals, start="start"):
    """LalrTables of a Lark grammar over the named terminals, in id order
    (end of input is the next id). Terminals the grammar uses are declared
    here, so the grammar needs no patterns; names it does not use (ignored
    terminals, for example) get columns of ERROR."""
    from lark import Lark
    from lark.common import ParserConf
    from lark.exceptions import GrammarError
    from lark.parsers.lalr_analysis import LALR_Analyzer, Reduce, Shift

    terminals = list(terminals)
    text = grammar + "\n%declare " + " ".join(terminals) + "\n"
    lk = Lark(text, parser="lalr", lexer="basic", start=start)
    analyzer = LALR_Analyzer(ParserConf(lk.rules, {}, [start]), strict=True)
    try:
        analyzer.compute_lalr()
    except GrammarError as e:  # shift/reduce in strict mode, or reduce/reduce
        raise ConflictError(str(e)) from None
    table = analyzer.parse_table

    n_t = len(terminals) + 1
    end_id = len(terminals)
    term_id = {name: i for i, name in enumerate(terminals)}
    term_id["$END"] = end_id
    nts = sorted({str(r.origin.name) for r in lk.rules})
    nt_id = {name: i for i, name in enumerate(nts)}
    root = "$root_" + start

    def rule_key(r):
        return (nt_id[str(r.origin.name)], tuple(str(s.name) for s in r.expansion))

    rules = sorted(lk.rules, key=rule_key)
    prod_index = {rule_key(r): i for i, r in enumerate(rules)}
    prods = [(n_t + nt_id[str(r.origin.name)], len(r.expansion)) for r in rules]

    def sym_order(item):
        name = str(item[0])
        return (0, term_id[name]) if name in term_id else (1, nt_id[name])

    # Breadth-first renumbering from the start state, symbols in id order.
    old_start, old_end = table.start_states[start], table.end_states[start]
    new_of = {old_start: 0}
    order = deque([old_start])
    seen = [old_start]
    while order:
        s = order.popleft()
        for name, (act, arg) in sorted(table.states[s].items(), key=sym_order):
            if act is Shift and arg not in new_of:
                new_of[arg] = len(seen)
                seen.append(arg)
                order.append(arg)

    action = [[(ERROR, 0)] * n_t for _ in seen]
    goto = [[-1] * len(nts) for _ in seen]
    for old, new in new_of.items():
        for name, (act, arg) in table.states[old].items():
            name = str(name)
            if name in nt_id:
                goto[new][nt_id[name]] = new_of[arg]
            elif name not in term_id:
                raise ValueError(f"grammar terminal {name} is not among the terminals given")
            elif act is Shift:
                action[new][term_id[name]] = (SHIFT, new_of[arg])
            else:
                assert act is Reduce and arg.origin.name != root
                action[new][term_id[name]] = (REDUCE, prod_index[rule_key(arg)])
    # The root rule has no lookahead in Lark's table (its parser stops at the goto into the end
    # state), so the end state has no action on $END of its own.
    end = new_of[old_end]
    assert action[end][end_id] == (ERROR, 0)
    action[end][end_id] = (ACCEPT, 0)
    return LalrTables(action, goto, prods, n_t, end_id, n_nts=len(nts),
                      terminals=terminals + ["$END"], nonterminals=nts)


# ---------------------------------------------------------------- model

class Simulator:
    """The LALR loop on explicit lists of states (root first)."""

    def __init__(self, tables):
        self.t = tables

    def _act(self, state, t):
        kind, arg = self.t.action[state][t]
        return (kind if kind in (SHIFT, REDUCE, ACCEPT) else ERROR), arg

    def advance(self, stack, t, trace=None):
        """None when t cannot be shifted or accepted from `stack`; else
        (new stack, pops, frames): the new stack is stack[:len - pops] plus
        the frames' states, each frame (state, symbol that pushed it). A
        `trace` list gets a copy of the stack after every goto and shift."""
        tb = self.t
        st, syms = list(stack), [None] * len(stack)
        low = len(st)  # the shortest the stack got: what is left of the original below it
        reductions = 0
        while True:
            kind, arg = self._act(st[-1], t)
            if kind == SHIFT:
                st.append(arg)
                syms.append(t)
                if trace is not None:
                    trace.append(list(st))
                break
            if kind == ACCEPT:
                break
            if kind != REDUCE:
                return None
            reductions += 1
            lhs, n = tb.prods[arg]
            if n >= len(st):
                return None  # the reduction would pop the root
            del st[len(st) - n:]
            del syms[len(syms) - n:]
            low = min(low, len(st))
            g = tb.goto[st[-1]][lhs - tb.n_terminals]
            if g < 0:
                return None
            st.append(g)
            syms.append(lhs)
            if trace is not None:
                trace.append(list(st))
            if reductions >= MAX_REDUCE_STEPS:
                return None
        return st, len(stack) - low, list(zip(st[low:], syms[low:]))

    def viable(self, stack, t):
        return self.advance(stack, t) is not None

    def allowed(self, stack):
        """Allowed-terminal bits; end of input is never among them."""
        return sum(1 << t for t in range(self.t.n_terminals)
                   if t != self.t.end_id and self.viable(stack, t))

    def eos_ok(self, stack):
        return self.t.n_terminals > 0 and self.viable(stack, self.t.end_id)

    def feed(self, terms, stack=None):
        """The stack after each terminal of `terms` from `stack` (default the
        start state); None as soon as one is not viable."""
        st = [self.t.start] if stack is None else list(stack)
        for t in terms:
            r = self.advance(st, t)
            if r is None:
                return None
            st = r[0]
        return st

    def accepts(self, terms):
        st = self.feed(terms)
        return st is not None and self.eos_ok(st)


def lex_terminals(lexer, text):
    """Terminal ids of `text` by maximal munch (lowest candidate terminal of
    each lexeme), ignored terminals dropped. Raises ValueError where no
    lexeme matches."""
    text = text.encode() if isinstance(text, str) else bytes(text)
    out, pos = [], 0
    while pos < len(text):
        s, i, last = lexer.dfa_start, pos, None
        while i < len(text):
            s = lexer.step(s, text[i])
            if s < 0:
                break
            i += 1
            if lexer.accepting(s):
                last = (i, s)
        if last is None:
            raise ValueError(f"no lexeme at byte {pos}")
        end, acc = last
        t = lowest_bit(lexer.cand_bits(acc))
        if not lexer.ignored_bits >> t & 1:
            out.append(t)
        pos = end
    return out


# ---------------------------------------------------------------- grammars

JSON_GRAMMAR = r"""
start: value
value: object | array | STRING | NUMBER | TRUE | FALSE | NULL
object: LBRACE RBRACE | LBRACE members RBRACE
members: pair | members COMMA pair
pair: STRING COLON value
array: LBRACK RBRACK | LBRACK elements RBRACK
elements: value | elements COMMA value
"""

# Empty productions (stmts, args), unit reductions (expr -> term -> factor -> call), left
# recursion (stmts, expr) and right recursion (term, arglist).
EXPR_GRAMMAR = r"""
start: stmts
stmts: stmts stmt
     |
stmt: expr SEMI
expr: expr PLUS term | term
term: factor CARET term | factor
factor: NUMBER | NAME | LPAR expr RPAR | MINUS factor | call
call: NAME LPAR args RPAR
args: | arglist
arglist: expr | expr COMMA arglist
"""

EXPR_TERMINALS = (
    Terminal("SEMI", ";", True),
    Terminal("PLUS", "+", True),
    Terminal("CARET", "^", True),
    Terminal("LPAR", "(", True),
    Terminal("RPAR", ")", True),
    Terminal("MINUS", "-", True),
    Terminal("COMMA", ",", True),
    Terminal("NUMBER", rb"[0-9]+"),
    Terminal("NAME", rb"[a-z][a-z0-9]*"),
    Terminal("WS", rb"[ \n]+", False, True),
)


class GrammarKit:
    """One grammar's pieces: `tables` (LalrTables), `lexer` (DenseLexer over
    the same terminal numbers), `sim` (Simulator), `kwargs` (RustVerdicts
    keyword arguments, scanner tables included)."""

    def __init__(self, tables, lexer):
        self.tables, self.lexer = tables, lexer
        self.sim = Simulator(tables)
        self.kwargs = tables.verdicts_kwargs(lexer)

    def verdicts(self, **overrides):
        import tolm_core
        return tolm_core.RustVerdicts(**{**self.kwargs, **overrides})

    def terms(self, text):
        return lex_terminals(self.lexer, text)


@functools.lru_cache(maxsize=None)
def json_kit():
    """The JSON grammar over the kit's JSON lexer (shared; do not mutate)."""
    lexer = json_lexer()
    return GrammarKit(from_lark(JSON_GRAMMAR, lexer.names), lexer)


@functools.lru_cache(maxsize=None)
def expr_kit():
    lexer = DenseLexer(EXPR_TERMINALS)
    return GrammarKit(from_lark(EXPR_GRAMMAR, lexer.names), lexer)


def json_corpus():
    """(name, text) of the JSON documents in the tests tree, by name."""
    return [(p.name, p.read_text(encoding="utf-8")) for p in sorted(CORPUS_DIR.glob("*.json"))]


EXPR_CORPUS = (
    "",
    "1;",
    "a + b + c;",
    "a ^ b ^ c ^ d;",
    "f();",
    "f(1) + g(x, y ^ 2, -h(z));",
    "-(-(1 + 2)) ^ -x;",
    "x; y; f(a, b, c);",
    "((((1))));",
    "f(g(h(i(j()))));",
)


# ---------------------------------------------------------------- hand-made tables

def ladder(n_reductions):
    """One terminal `a` (0) and end of input (1): from state 0 the terminal
    reduces E -> (empty) exactly n_reductions times, climbing one state per
    goto, and the top state shifts it. States 0 .. n, then the shift target
    n + 1."""
    n = n_reductions
    action = [[(REDUCE, 0), (ERROR, 0)] for _ in range(n)]
    action.append([(SHIFT, n + 1), (ERROR, 0)])
    action.append([(ERROR, 0), (ACCEPT, 0)])
    goto = [[i + 1] for i in range(n)] + [[-1], [-1]]
    return LalrTables(action, goto, [(2, 0)], 2, 1)


def unit_cycle():
    """A cycle of unit reductions: at [0, 1] terminal 0 reduces Y -> X (to
    state 2), then X -> Y (back to state 1), forever. State 0 shifts 0 to 1."""
    action = [
        [(SHIFT, 1), (ERROR, 0)],
        [(REDUCE, 0), (ERROR, 0)],
        [(REDUCE, 1), (ERROR, 0)],
    ]
    # symbols: 0 terminal, 1 end, 2 X, 3 Y
    goto = [[1, 2], [-1, -1], [-1, -1]]
    return LalrTables(action, goto, [(3, 1), (2, 1)], 2, 1)


def pop_below_root():
    """At [0] terminal 0 reduces by a production of two symbols: one more
    state than the chain holds. At [1, 0] the same reduction pops both states
    of the chain, also below the root. State 1 shifts 0 to 0."""
    action = [
        [(REDUCE, 0), (ERROR, 0)],
        [(SHIFT, 0), (ERROR, 0)],
    ]
    goto = [[1], [1]]
    return LalrTables(action, goto, [(2, 2)], 2, 1)


def missing_goto():
    """At [0, 1] terminal 0 first reduces A -> a (state 1 popped, goto A from
    0 is state 2), then at [0, 2] reduces B -> A, whose goto from state 0 is
    missing. Terminal 1 (end of input) is accepted at [0, 2]."""
    action = [
        [(SHIFT, 1), (ERROR, 0)],
        [(REDUCE, 0), (ERROR, 0)],
        [(REDUCE, 1), (ACCEPT, 0)],
    ]
    # symbols: 0 a, 1 end, 2 A, 3 B
    goto = [[2, -1], [-1, -1], [-1, -1]]
    return LalrTables(action, goto, [(2, 1), (3, 1)], 2, 1)


__all__ = [
    "ERROR", "SHIFT", "REDUCE", "ACCEPT", "MAX_REDUCE_STEPS", "ConflictError",
    "LalrTables", "from_lark", "Simulator", "lex_terminals", "GrammarKit",
    "JSON_GRAMMAR", "EXPR_GRAMMAR", "EXPR_TERMINALS", "EXPR_CORPUS",
    "json_kit", "expr_kit", "json_corpus", "ladder", "unit_cycle", "pop_below_root",
    "missing_goto",
]

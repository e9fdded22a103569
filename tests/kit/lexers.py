"""Dense scanner tables for RustWalker built from terminal definitions.

A terminal is (name, pattern, literal=False, ignored=False). A literal
terminal's pattern is its exact text, not a regex; it also goes into
`literal_mask`. Terminal sets are Python ints inside the kit (terminal t is
bit t) and lists of u64 words at the kernel boundary (bit t % 64 of word
t // 64), always of the kernel width for the number of terminals.
"""

import functools
import random
from collections import namedtuple

import numpy as np

from .regex import DFA, column_classes, compile_dfa, _class_reps
from .trie import build_trie

Terminal = namedtuple("Terminal", "name pattern literal ignored", defaults=(False, False))


def kernel_width(n_terminals):
    """Words per terminal set for a terminal count, as the kernel rounds it."""
    w = -(-n_terminals // 64)
    for width in (1, 2, 4, 8):
        if w <= width:
            return width
    raise ValueError(f"{n_terminals} terminals exceeds the 512-terminal kernel bound")


def to_words(bits, n_words):
    return [(bits >> (64 * i)) & 0xFFFFFFFFFFFFFFFF for i in range(n_words)]


def from_words(words):
    out = 0
    for i, w in enumerate(words):
        out |= int(w) << (64 * i)
    return out


def lowest_bit(bits):
    return (bits & -bits).bit_length() - 1 if bits else -1


def iter_bits(bits):
    while bits:
        low = bits & -bits
        yield low.bit_length() - 1
        bits ^= low


def as_terminals(terminals):
    return [t if isinstance(t, Terminal) else Terminal(*t) for t in terminals]


def terminal_dfas(terminals):
    """Minimal DFA per terminal (start state 0, cannot-accept states -1)."""
    return [compile_dfa(t.pattern, literal=t.literal) for t in as_terminals(terminals)]


class Scanning:
    """State queries shared by the kit's scanners: `step`, `dfa_start`, and per state the
    candidate (`_cand`) and live (`_live`) terminal bits, set by the subclass."""

    def scan(self, data, state=None):
        """State after `data` from `state` (default the start), -1 if dead."""
        s = self.dfa_start if state is None else state
        for b in bytes(data):
            s = self.step(s, b)
            if s < 0:
                return -1
        return s

    def accepting(self, state):
        return self._cand[state] != 0

    def cand_bits(self, state):
        return self._cand[state]

    def live_bits(self, state):
        return self._live[state]


class DenseLexer(Scanning):
    """Product DFA of all terminals over bytes, states that can no longer
    accept any terminal removed, minimised. `shuffle` (a seed) permutes the
    state numbers so that the start state is not always 0."""

    def __init__(self, terminals, shuffle=None):
        self.terminals = as_terminals(terminals)
        self.names = [t.name for t in self.terminals]
        self.index = {t.name: i for i, t in enumerate(self.terminals)}
        if len(self.index) != len(self.names):
            raise ValueError("terminal names must be distinct")
        self.n_terminals = len(self.terminals)
        self.width = kernel_width(self.n_terminals)
        self.ignored_bits = sum(1 << i for i, t in enumerate(self.terminals) if t.ignored)
        self.literal_bits = sum(1 << i for i, t in enumerate(self.terminals) if t.literal)

        comps = terminal_dfas(self.terminals)
        comp_live = [c.live_states() for c in comps]
        byte_class = column_classes([c.trans for c in comps])
        reps = _class_reps(byte_class)

        def label(tup):
            return sum(1 << i for i, s in enumerate(tup) if s >= 0 and comps[i].accepting[s])

        start = tuple(0 if 0 in comp_live[i] else -1 for i in range(len(comps)))
        index = {start: 0}
        order = [start]
        rows = []
        for tup in order:
            row = []
            for b in reps:
                nxt = tuple(comps[i].trans[s][b] if s >= 0 else -1 for i, s in enumerate(tup))
                if all(s < 0 for s in nxt):
                    row.append(-1)
                    continue
                if nxt not in index:
                    index[nxt] = len(order)
                    order.append(nxt)
                row.append(index[nxt])
            rows.append(row)
        trans = [[row[byte_class[b]] for b in range(256)] for row in rows]
        dfa = DFA(trans, [label(t) for t in order], 0).minimized()

        n = dfa.n_states
        perm = list(range(n))
        if shuffle is not None:
            random.Random(shuffle).shuffle(perm)
        inv = [0] * n
        for old, new in enumerate(perm):
            inv[new] = old
        self._trans = [[perm[t] if t >= 0 else -1 for t in dfa.trans[inv[s]]] for s in range(n)]
        self._cand = [dfa.accepting[inv[s]] for s in range(n)]
        live_sets = _live_terminals(dfa)
        self._live = [live_sets[inv[s]] for s in range(n)]
        self.dfa_start = perm[dfa.start]
        self.n_states = n

        w = self.width
        self.trans = np.array(self._trans, dtype="<i4").tobytes()
        self.accept = np.array([lowest_bit(c) for c in self._cand], dtype="<i4").tobytes()
        self.accepts_all = [to_words(c, w) for c in self._cand]
        self.live = [to_words(x, w) for x in self._live]
        self.ignored_mask = to_words(self.ignored_bits, w)
        self.literal_mask = to_words(self.literal_bits, w)

    # -- terminal sets
    def bits(self, *names):
        return sum(1 << self.index[n] for n in names)

    def mask(self, *names):
        return to_words(self.bits(*names), self.width)

    def words(self, bits):
        return to_words(bits, self.width)

    def names_of(self, bits):
        return [self.names[t] for t in iter_bits(bits)]

    # -- stepping
    def step(self, state, byte):
        return self._trans[state][byte]


    # -- kernel arguments
    def walker_args(self, nodes, lexicon=None, aliases=None, slices=None,
                    lazy_scanner=None, lazy=None):
        """Positional arguments of tolm_core.RustWalker. `nodes` is a node
        buffer or anything build_trie takes. `lazy` ("dense", "nfa",
        "mixed") builds a lazy scanner payload; with a payload the dense
        tables are left empty and dfa_start is 0, as the kernel requires."""
        if not isinstance(nodes, (bytes, bytearray)):
            nodes = build_trie(nodes)
        if lazy is not None:
            from .lazy import lazy_payload
            lazy_scanner = lazy_payload(self.terminals, lazy)
        if lazy_scanner is not None:
            tables = (b"", b"", self.n_terminals, [], [], 0)
        else:
            tables = (self.trans, self.accept, self.n_terminals, self.accepts_all,
                      self.live, self.dfa_start)
        return (bytes(nodes),) + tables + (self.ignored_mask, self.literal_mask,
                                           lexicon, aliases, slices, lazy_scanner)

    def walker(self, nodes, **kw):
        import tolm_core
        return tolm_core.RustWalker(*self.walker_args(nodes, **kw))


def _live_terminals(dfa):
    """Per state, the terminals some continuation still accepts."""
    live = list(dfa.accepting)
    changed = True
    while changed:
        changed = False
        for s, row in enumerate(dfa.trans):
            acc = live[s]
            for t in set(row):
                if t >= 0:
                    acc |= live[t]
            if acc != live[s]:
                live[s] = acc
                changed = True
    return live


STRING_RE = rb'"([^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*"'
NUMBER_RE = rb"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?"
WS_RE = rb"[ \t\n\r]+"

JSON_TERMINALS = (
    Terminal("LBRACE", "{", True),
    Terminal("RBRACE", "}", True),
    Terminal("LBRACK", "[", True),
    Terminal("RBRACK", "]", True),
    Terminal("COLON", ":", True),
    Terminal("COMMA", ",", True),
    Terminal("TRUE", "true", True),
    Terminal("FALSE", "false", True),
    Terminal("NULL", "null", True),
    Terminal("STRING", STRING_RE),
    Terminal("NUMBER", NUMBER_RE),
    Terminal("WS", WS_RE, False, True),
)


@functools.lru_cache(maxsize=None)
def json_lexer(shuffle=None):
    """The JSON lexer (shared instance per `shuffle`; do not mutate)."""
    return DenseLexer(JSON_TERMINALS, shuffle=shuffle)

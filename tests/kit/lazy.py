"""The `lazy_scanner` argument of RustWalker, and a Python reader of it.

lazy_payload(terminals, kinds) -> (gclass_of, component blobs, cmap): one
component automaton per terminal, DENSE (kind 0: a minimal DFA) or NFA
(kind 1: an NFA without epsilon moves and with one final state). Both kinds
keep only states that can still accept, so a component dies exactly when
its terminal can no longer match, and the product agrees with DenseLexer.

LazyScanner(payload) decodes a payload and steps it the way the kernel's
product scanner does, interning product states on demand.
"""

import itertools
import struct

from .lexers import DenseLexer, Scanning, as_terminals, iter_bits
from .regex import _class_reps, _refine, column_classes, compile_dfa, compile_nfa

DENSE, NFA = 0, 1
_KINDS = {"dense": DENSE, "nfa": NFA}


def _kind_list(kinds, n):
    if kinds == "mixed":
        return [DENSE if i % 2 == 0 else NFA for i in range(n)]
    if isinstance(kinds, str):
        return [_KINDS[kinds]] * n
    kinds = [_KINDS[k] if isinstance(k, str) else int(k) for k in kinds]
    if len(kinds) != n:
        raise ValueError("one kind per terminal")
    return kinds


def _set_words(states, n_words):
    words = [0] * n_words
    for s in states:
        words[s // 64] |= 1 << (s % 64)
    return words


def dense_component(dfa):
    """(blob, class_of) of a DENSE component from a kit DFA (start 0)."""
    class_of = column_classes([dfa.trans])
    reps = _class_reps(class_of)
    live = dfa.live_states()
    n = dfa.n_states
    out = [struct.pack("<BHI", DENSE, len(reps), n)]
    out.append(struct.pack(f"<{n * len(reps)}i", *(dfa.trans[s][b] for s in range(n) for b in reps)))
    out.append(bytes(1 if a else 0 for a in dfa.accepting))
    out.append(bytes(1 if s in live else 0 for s in range(n)))
    return b"".join(out), class_of


def nfa_blob(n_states, n_classes, final, start, edges, live=None):
    """An NFA component blob from sparse rows: `edges` maps row q * n_classes
    + c to the states reached from q on component class c (rows not in it
    have no edge); `live` defaults to every state. Linear in the rows, so
    automata of a million states encode in well under a second."""
    n_rows = n_states * n_classes
    n_words = -(-n_states // 64)
    counts = [0] * n_rows
    dests = []
    for row in sorted(edges):
        ts = sorted(edges[row])
        counts[row] = len(ts)
        dests.extend(ts)
    offsets = [0, *itertools.accumulate(counts)]
    live = range(n_states) if live is None else live
    return b"".join([
        struct.pack("<BHIII", NFA, n_classes, n_states, final, n_words),
        struct.pack(f"<{n_words}Q", *_set_words(live, n_words)),
        struct.pack(f"<{n_words}Q", *_set_words(start, n_words)),
        struct.pack(f"<{len(offsets)}I", *offsets),
        struct.pack(f"<{len(dests)}I", *dests),
    ])


def nfa_component(nfa, class_of=None):
    """(blob, class_of) of an NFA component from a kit NFA. `class_of`
    (byte to component class) must not split fewer bytes than the NFA
    does; by default it is the coarsest such partition."""
    n, start, final, moves = nfa.epsilon_free()
    if class_of is None:
        class_of = _refine([m for mv in moves for m, _ in mv])
    reps = _class_reps(class_of)
    edges = {}
    for q in range(n):
        for c, b in enumerate(reps):
            for m, ts in moves[q]:
                if m >> b & 1:
                    edges[q * len(reps) + c] = ts
                    break
    # every state kept by epsilon_free can still reach the final state
    return nfa_blob(n, len(reps), final, start, edges), class_of


def lazy_payload(terminals, kinds="dense"):
    """`kinds`: "dense", "nfa", "mixed" (even terminals dense, odd NFA) or
    a list with one kind per terminal. `terminals` as for DenseLexer (or a
    DenseLexer). Global classes are the coarsest byte partition that every
    component respects."""
    if isinstance(terminals, DenseLexer):
        terminals = terminals.terminals
    terminals = as_terminals(terminals)
    blobs, classes = [], []
    for t, kind in zip(terminals, _kind_list(kinds, len(terminals))):
        if kind == DENSE:
            blob, class_of = dense_component(compile_dfa(t.pattern, literal=t.literal))
        else:
            blob, class_of = nfa_component(compile_nfa(t.pattern, literal=t.literal))
        blobs.append(blob)
        classes.append(class_of)
    sig = {}
    gclass_of = [sig.setdefault(tuple(c[b] for c in classes), len(sig)) for b in range(256)]
    greps = _class_reps(gclass_of)
    cmap = [[c[b] for b in greps] for c in classes]
    return gclass_of, blobs, cmap


class _Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def take(self, fmt, count=1):
        size = struct.calcsize("<" + fmt) * count
        if self.pos + size > len(self.data):
            raise ValueError("truncated v7 blob")
        vals = struct.unpack_from(f"<{count}{fmt}", self.data, self.pos)
        self.pos += size
        return list(vals)


def decode_component(blob):
    """A component blob as a dict (kind, n_classes, n_states, and trans /
    accept / live for DENSE or final / live / start / rows for NFA; NFA
    state sets are ints with bit s for state s)."""
    r = _Reader(blob)
    if len(r.data) < 3:
        raise ValueError("truncated v7 blob")
    kind, n_classes = struct.unpack_from("<BH", r.data)
    r.pos = 3
    if not 1 <= n_classes <= 256:
        raise ValueError("n_classes out of range")
    if kind not in (DENSE, NFA):
        raise ValueError(f"unknown component kind {kind}")
    n_states = r.take("I")[0]
    comp = {"kind": kind, "n_classes": n_classes, "n_states": n_states}
    if kind == DENSE:
        comp["trans"] = r.take("i", n_states * n_classes)
        comp["accept"] = [x != 0 for x in r.take("B", n_states)]
        comp["live"] = [x != 0 for x in r.take("B", n_states)]
    else:
        final, n_words = r.take("I", 2)
        if not n_states or final >= n_states or n_words != -(-n_states // 64):
            raise ValueError("nfa header out of range")
        comp["final"] = final
        comp["live"] = sum(w << (64 * i) for i, w in enumerate(r.take("Q", n_words)))
        comp["start"] = sum(w << (64 * i) for i, w in enumerate(r.take("Q", n_words)))
        offsets = r.take("I", n_states * n_classes + 1)
        dests = r.take("I", offsets[-1])
        comp["rows"] = [sum(1 << d for d in dests[offsets[k]:offsets[k + 1]])
                        for k in range(n_states * n_classes)]
    if r.pos != len(r.data):
        raise ValueError("trailing bytes")
    return comp


class LazyScanner(Scanning):
    """Steps a lazy payload like the kernel: a state is the id of an
    interned tuple of (component, component state) pairs of the components
    still alive; state 0 is every component at its start."""

    dfa_start = 0

    def __init__(self, payload):
        gclass_of, blobs, cmap = payload
        if len(gclass_of) != 256:
            raise ValueError("gclass_of must have 256 entries")
        self.gclass_of = list(gclass_of)
        self.comps = [decode_component(b) for b in blobs]
        self.cmap = [list(row) for row in cmap]
        self.n_gclasses = max(self.gclass_of) + 1
        if len(self.cmap) != len(self.comps):
            raise ValueError("cmap length must match component count")
        for comp, row in zip(self.comps, self.cmap):
            if len(row) != self.n_gclasses:
                raise ValueError("cmap row length must equal the global class count")
            if any(c >= comp["n_classes"] for c in row):
                raise ValueError("cmap entry out of component class range")
        self.comp_sets = [[] for _ in self.comps]  # NFA: id -> set
        self.comp_ids = [{} for _ in self.comps]
        self.pairs = []  # product id -> pairs
        self.product_ids = {}
        self.rows = []  # product id -> {global class: successor}
        self._cand, self._live = [], []
        for c, comp in enumerate(self.comps):
            if comp["kind"] == NFA:
                self._intern_comp(c, comp["start"])
        self._intern(tuple((c, 0) for c in range(len(self.comps))))

    @property
    def n_states(self):
        return len(self.pairs)

    def _intern_comp(self, c, states):
        ids = self.comp_ids[c]
        if states not in ids:
            ids[states] = len(self.comp_sets[c])
            self.comp_sets[c].append(states)
        return ids[states]

    def _flags(self, c, s):
        comp = self.comps[c]
        if comp["kind"] == DENSE:
            return comp["accept"][s], comp["live"][s]
        states = self.comp_sets[c][s]
        return bool(states >> comp["final"] & 1), bool(states & comp["live"])

    def _intern(self, pairs):
        if pairs not in self.product_ids:
            cand = live = 0
            for c, s in pairs:
                acc, lv = self._flags(c, s)
                cand |= acc << c
                live |= lv << c
            self.product_ids[pairs] = len(self.pairs)
            self.pairs.append(pairs)
            self.rows.append({})
            self._cand.append(cand)
            self._live.append(live)
        return self.product_ids[pairs]

    def _comp_step(self, c, s, cc):
        comp = self.comps[c]
        n = comp["n_classes"]
        if comp["kind"] == DENSE:
            return comp["trans"][s * n + cc]
        nxt = 0
        for q in iter_bits(self.comp_sets[c][s]):
            nxt |= comp["rows"][q * n + cc]
        return self._intern_comp(c, nxt) if nxt else -1

    def step(self, state, byte):
        g = self.gclass_of[byte]
        row = self.rows[state]
        if g not in row:
            new = []
            for c, s in self.pairs[state]:
                t = self._comp_step(c, s, self.cmap[c][g])
                if t != -1:
                    new.append((c, t))
            row[g] = self._intern(tuple(new)) if new else -1
        return row[g]


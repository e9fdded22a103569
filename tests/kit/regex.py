"""A small regular-expression compiler over bytes.

Syntax: literal bytes; escapes \\xHH \\n \\t \\r \\f \\v \\d \\D \\s \\S \\w \\W
and a backslash before any other non-alphanumeric byte (that byte itself);
classes [...] with ranges and [^...]; `.` (any byte, newline included);
alternation |; groups (...) (also (?:...)); quantifiers * + ? {m} {m,}
{,n} {m,n} (a trailing ? after one is accepted and changes nothing, since
only the language matters here). A `{` that does not start a valid
quantifier is a literal byte, as in Python's re.

compile_nfa(pattern) -> NFA (Thompson); NFA.to_dfa() -> DFA (subset
construction over the 256 byte values, dead states removed, minimised).
Byte sets are Python ints used as 256-bit masks: byte b is bit b.
"""

ALL = (1 << 256) - 1


def byte_mask(*items):
    """Mask of the given bytes and (lo, hi) inclusive ranges."""
    m = 0
    for it in items:
        if isinstance(it, tuple):
            lo, hi = it
            m |= ((1 << (hi - lo + 1)) - 1) << lo
        else:
            m |= 1 << it
    return m


def mask_bytes(m):
    return bytes(b for b in range(256) if m >> b & 1)


_DIGIT = byte_mask((0x30, 0x39))
_SPACE = byte_mask(0x20, (0x09, 0x0D))
_WORD = byte_mask((0x30, 0x39), (0x41, 0x5A), (0x61, 0x7A), 0x5F)
_CLASS_ESCAPES = {
    ord("d"): _DIGIT, ord("D"): ALL ^ _DIGIT,
    ord("s"): _SPACE, ord("S"): ALL ^ _SPACE,
    ord("w"): _WORD, ord("W"): ALL ^ _WORD,
}
_BYTE_ESCAPES = {ord("n"): 0x0A, ord("t"): 0x09, ord("r"): 0x0D,
                 ord("f"): 0x0C, ord("v"): 0x0B}
_HEX = b"0123456789abcdefABCDEF"


class RegexError(ValueError):
    pass


# AST: ("set", mask) | ("cat", [nodes]) | ("alt", [nodes]) | ("rep", node, m, n|None)

class _Parser:
    def __init__(self, pattern):
        if isinstance(pattern, str):
            pattern = pattern.encode("utf-8")
        self.p = bytes(pattern)
        self.i = 0

    def error(self, msg):
        raise RegexError(f"{msg} at offset {self.i} in {self.p!r}")

    def peek(self):
        return self.p[self.i] if self.i < len(self.p) else None

    def parse(self):
        node = self.alt()
        if self.i != len(self.p):
            self.error("unbalanced parenthesis")
        return node

    def alt(self):
        branches = [self.cat()]
        while self.peek() == ord("|"):
            self.i += 1
            branches.append(self.cat())
        return branches[0] if len(branches) == 1 else ("alt", branches)

    def cat(self):
        items = []
        while self.peek() is not None and self.peek() not in b"|)":
            items.append(self.repeat())
        return items[0] if len(items) == 1 else ("cat", items)

    def repeat(self):
        node = self.atom()
        quantified = False
        while True:
            q = self.quantifier()
            if q is None:
                return node
            if quantified:
                self.error("multiple repeat")
            quantified = True
            m, n = q
            node = ("rep", node, m, n)
            if self.peek() == ord("?"):  # lazy form: same language
                self.i += 1

    def quantifier(self):
        c = self.peek()
        if c == ord("*"):
            self.i += 1
            return 0, None
        if c == ord("+"):
            self.i += 1
            return 1, None
        if c == ord("?"):
            self.i += 1
            return 0, 1
        if c == ord("{"):
            j = self.p.find(b"}", self.i)
            body = self.p[self.i + 1:j] if j > 0 else None
            if body is None:
                return None
            lo, comma, hi = body.partition(b",")
            if not (lo.isdigit() or (comma and lo == b"")) or not (hi.isdigit() or hi == b""):
                return None
            if not comma and not lo:
                return None
            m = int(lo) if lo else 0
            n = (int(hi) if hi else None) if comma else m
            if n is not None and n < m:
                self.error("min repeat greater than max repeat")
            self.i = j + 1
            return m, n
        return None

    def atom(self):
        c = self.peek()
        if c is None:
            self.error("unexpected end")
        if c in b"*+?":
            self.error("nothing to repeat")
        self.i += 1
        if c == ord("("):
            if self.p.startswith(b"?:", self.i):
                self.i += 2
            node = self.alt()
            if self.peek() != ord(")"):
                self.error("missing )")
            self.i += 1
            return node
        if c == ord("["):
            return ("set", self.klass())
        if c == ord("."):
            return ("set", ALL)
        if c == ord("\\"):
            return ("set", self.escape())
        if c in b"^$":
            self.error("anchors are not supported")
        return ("set", 1 << c)

    def escape(self):
        c = self.peek()
        if c is None:
            self.error("bad escape (end of pattern)")
        self.i += 1
        if c == ord("x"):
            h = self.p[self.i:self.i + 2]
            if len(h) != 2 or any(x not in _HEX for x in h):
                self.error("bad \\x escape")
            self.i += 2
            return 1 << int(h, 16)
        if c in _BYTE_ESCAPES:
            return 1 << _BYTE_ESCAPES[c]
        if c in _CLASS_ESCAPES:
            return _CLASS_ESCAPES[c]
        if chr(c).isalnum():
            self.error(f"bad escape \\{chr(c)}")
        return 1 << c

    def klass(self):
        negate = self.peek() == ord("^")
        if negate:
            self.i += 1
        m = 0
        first = True
        while True:
            c = self.peek()
            if c is None:
                self.error("unterminated character set")
            if c == ord("]") and not first:
                self.i += 1
                break
            first = False
            lo = self.class_item()
            if (self.peek() == ord("-") and self.i + 1 < len(self.p)
                    and self.p[self.i + 1] != ord("]")):
                self.i += 1
                hi = self.class_item()
                if isinstance(lo, tuple) or isinstance(hi, tuple):
                    self.error("bad character range")
                if hi < lo:
                    self.error("bad character range")
                m |= byte_mask((lo, hi))
            else:
                m |= lo[1] if isinstance(lo, tuple) else 1 << lo
        return ALL ^ m if negate else m

    def class_item(self):
        """A byte value, or ("mask", m) for a class escape."""
        c = self.p[self.i]
        self.i += 1
        if c != ord("\\"):
            return c
        m = self.escape()
        if m & (m - 1):
            return ("mask", m)
        return m.bit_length() - 1


def parse(pattern):
    return _Parser(pattern).parse()


def literal_ast(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return ("cat", [("set", 1 << b) for b in bytes(text)])


class NFA:
    """Thompson NFA: `eps[q]` epsilon targets, `edges[q]` (mask, target)
    pairs; one start and one final state."""

    def __init__(self):
        self.eps = []
        self.edges = []
        self.start = self.final = None

    def _new(self):
        self.eps.append([])
        self.edges.append([])
        return len(self.eps) - 1

    def _build(self, node):
        kind = node[0]
        if kind == "set":
            s, e = self._new(), self._new()
            if node[1]:
                self.edges[s].append((node[1], e))
            return s, e
        if kind == "cat":
            s = e = self._new()
            for child in node[1]:
                cs, ce = self._build(child)
                self.eps[e].append(cs)
                e = ce
            return s, e
        if kind == "alt":
            s, e = self._new(), self._new()
            for child in node[1]:
                cs, ce = self._build(child)
                self.eps[s].append(cs)
                self.eps[ce].append(e)
            return s, e
        if kind == "rep":
            _, child, m, n = node
            s = e = self._new()
            for _ in range(m):
                cs, ce = self._build(child)
                self.eps[e].append(cs)
                e = ce
            if n is None:
                cs, ce = self._build(child)
                loop_end = self._new()
                self.eps[e] += [cs, loop_end]
                self.eps[ce] += [cs, loop_end]
                e = loop_end
            else:
                out = self._new()
                for _ in range(n - m):
                    cs, ce = self._build(child)
                    self.eps[e] += [cs, out]
                    e = ce
                self.eps[e].append(out)
                e = out
            return s, e
        raise ValueError(f"bad node {node!r}")

    @classmethod
    def from_ast(cls, ast):
        nfa = cls()
        nfa.start, nfa.final = nfa._build(ast)
        return nfa

    @property
    def n_states(self):
        return len(self.eps)

    def closure(self, states):
        seen = set(states)
        todo = list(states)
        while todo:
            q = todo.pop()
            for t in self.eps[q]:
                if t not in seen:
                    seen.add(t)
                    todo.append(t)
        return frozenset(seen)

    def move(self, states, byte):
        return self.closure({t for q in states for m, t in self.edges[q] if m >> byte & 1})

    def fullmatch(self, data):
        cur = self.closure({self.start})
        for b in bytes(data):
            cur = self.move(cur, b)
            if not cur:
                return False
        return self.final in cur

    def byte_classes(self):
        """class_of[256]: bytes that no edge label tells apart share a class."""
        return _refine([m for es in self.edges for m, _ in es])

    def to_dfa(self, minimize=True):
        class_of = self.byte_classes()
        reps = _class_reps(class_of)
        start = self.closure({self.start})
        index = {start: 0}
        sets = [start]
        rows = []
        for cur in sets:
            row = []
            for b in reps:
                nxt = self.move(cur, b)
                if not nxt:
                    row.append(-1)
                    continue
                if nxt not in index:
                    index[nxt] = len(sets)
                    sets.append(nxt)
                row.append(index[nxt])
            rows.append(row)
        trans = [[row[c] for c in class_of] for row in rows]
        accepting = [self.final in s for s in sets]
        dfa = DFA(trans, accepting, 0).trimmed()
        return dfa.minimized() if minimize else dfa

    def epsilon_free(self):
        """(n, start set, final, moves): an NFA without epsilon moves on the
        states that read a byte (plus the final state), keeping only states
        that are reachable and can still reach the final state. moves[q] is
        a list of (mask, frozenset of targets) with disjoint masks; every set
        it reaches stands for its epsilon closure, so a set accepts iff it
        holds `final`."""
        important = {q for q in range(self.n_states) if self.edges[q]} | {self.final}

        def closed(states):
            return self.closure(states) & important

        start = closed({self.start})
        raw = {}
        cache = {}
        for q in important:
            pieces = {}
            for b in range(256):
                tgt = frozenset(t for m, t in self.edges[q] if m >> b & 1)
                if tgt:
                    if tgt not in cache:
                        cache[tgt] = closed(tgt)
                    key = cache[tgt]
                    pieces[key] = pieces.get(key, 0) | 1 << b
            raw[q] = [(m, t) for t, m in pieces.items()]
        # reachable from the start, and co-reachable to the final state
        reach = set(start)
        todo = list(start)
        while todo:
            q = todo.pop()
            for _, ts in raw[q]:
                for t in ts:
                    if t not in reach:
                        reach.add(t)
                        todo.append(t)
        back = {q: set() for q in important}
        for q in important:
            for _, ts in raw[q]:
                for t in ts:
                    back[t].add(q)
        live = {self.final}
        todo = [self.final]
        while todo:
            q = todo.pop()
            for p in back[q]:
                if p not in live:
                    live.add(p)
                    todo.append(p)
        keep = sorted((reach & live) | {self.final})
        num = {q: i for i, q in enumerate(keep)}
        moves = []
        for q in keep:
            out = []
            for m, ts in raw[q]:
                ts = frozenset(num[t] for t in ts if t in num and t in live)
                if ts:
                    out.append((m, ts))
            moves.append(out)
        start_set = frozenset(num[q] for q in start if q in num and q in live)
        return len(keep), start_set, num[self.final], moves


def _refine(masks):
    """class_of[256] for the coarsest partition that splits no mask."""
    sig = {}
    class_of = []
    distinct = list(dict.fromkeys(masks))
    for b in range(256):
        key = tuple(m >> b & 1 for m in distinct)
        class_of.append(sig.setdefault(key, len(sig)))
    return class_of


def _class_reps(class_of):
    reps = {}
    for b, c in enumerate(class_of):
        reps.setdefault(c, b)
    return [reps[c] for c in range(len(reps))]


def column_classes(rows_list):
    """class_of[256] for the coarsest byte partition that every table in
    `rows_list` (each a list of 256-entry rows) respects."""
    sig = {}
    class_of = []
    for b in range(256):
        key = tuple(tuple(row[b] for row in rows) for rows in rows_list)
        class_of.append(sig.setdefault(key, len(sig)))
    return class_of


class DFA:
    """trans[s] is a 256-entry row (-1 dead); `accepting[s]` a label (bool,
    or any hashable value for minimisation); `start` a state."""

    def __init__(self, trans, accepting, start):
        self.trans = trans
        self.accepting = accepting
        self.start = start

    @property
    def n_states(self):
        return len(self.trans)

    def step(self, state, byte):
        return self.trans[state][byte]

    def run(self, data, state=None):
        s = self.start if state is None else state
        for b in bytes(data):
            s = self.trans[s][b]
            if s < 0:
                return -1
        return s

    def fullmatch(self, data):
        s = self.run(data)
        return s >= 0 and bool(self.accepting[s])

    def live_states(self):
        """States from which an accepting state can be reached."""
        back = [set() for _ in self.trans]
        for s, row in enumerate(self.trans):
            for t in row:
                if t >= 0:
                    back[t].add(s)
        live = {s for s, a in enumerate(self.accepting) if a}
        todo = list(live)
        while todo:
            t = todo.pop()
            for s in back[t]:
                if s not in live:
                    live.add(s)
                    todo.append(s)
        return live

    def trimmed(self):
        """Same language; states that cannot accept become -1 (the start
        state is kept even then), states are renumbered in BFS order from
        the start, which becomes 0."""
        live = self.live_states()
        order = [self.start]
        num = {self.start: 0}
        for s in order:
            for t in self.trans[s]:
                if t >= 0 and t in live and t not in num:
                    num[t] = len(order)
                    order.append(t)
        trans = [[num[t] if t >= 0 and t in live else -1 for t in self.trans[s]]
                 for s in order]
        return DFA(trans, [self.accepting[s] for s in order], 0)

    def minimized(self):
        """Moore partition refinement keyed by the `accepting` labels;
        states renumbered in BFS order from the start (state 0)."""
        classes = column_classes([self.trans])
        reps = _class_reps(classes)
        label_ids = {}
        block = [label_ids.setdefault(a, len(label_ids)) for a in self.accepting]
        while True:
            sigs = {}
            new = []
            for s, row in enumerate(self.trans):
                key = (block[s],) + tuple(block[row[b]] if row[b] >= 0 else -1 for b in reps)
                new.append(sigs.setdefault(key, len(sigs)))
            if len(sigs) == len(set(block)):
                break
            block = new
        rep_state = {}
        for s, k in enumerate(block):
            rep_state.setdefault(k, s)
        order = [block[self.start]]
        num = {order[0]: 0}
        for k in order:
            for t in self.trans[rep_state[k]]:
                if t >= 0 and block[t] not in num:
                    num[block[t]] = len(order)
                    order.append(block[t])
        trans = [[num[block[t]] if t >= 0 else -1 for t in self.trans[rep_state[k]]]
                 for k in order]
        return DFA(trans, [self.accepting[rep_state[k]] for k in order], 0)

    def shortest_suffix(self, state):
        """Shortest byte string leading from `state` to acceptance, or None."""
        prev = {state: None}
        order = [state]
        for s in order:
            if self.accepting[s]:
                out = []
                while prev[s] is not None:
                    s, b = prev[s]
                    out.append(b)
                return bytes(reversed(out))
            for b, t in enumerate(self.trans[s]):
                if t >= 0 and t not in prev:
                    prev[t] = (s, b)
                    order.append(t)
        return None


def compile_nfa(pattern, literal=False):
    """NFA of a regex pattern (str or bytes), or of the literal text when
    `literal` is true."""
    return NFA.from_ast(literal_ast(pattern) if literal else parse(pattern))


def compile_dfa(pattern, literal=False):
    return compile_nfa(pattern, literal).to_dfa()

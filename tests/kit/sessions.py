"""A plain Python model of a decoding session, to check RustVerdicts' session methods.

The model keeps the explicit chain of LALR states (root first) and moves it with the kit's
LALR simulator; it lexes with the kit's dense lexer (the tables a test uploads with
set_dfa_accept: accept[s] != -1 exactly where the lexer's candidate set is not empty), picks
terminals with the kit's walk model rules, derives statuses afresh every time (no memo), and
undoes by snapshots of its whole state instead of a log. So it shares none of the kernel's
shortcuts: node interning, the advance and status memos, common-prefix logs.

    tokens = token_table(vocab)                 # what set_token_bytes gets
    m = SessionModel(kit, vocab, eos_id=50256)
    m.accept(t) -> 0, 1, 3, 5 or 7              # as session_accept, UNBOUND from m.bindings
    m.state(kidx_of) -> session_state's tuple   # kidx_of(chain) gives the node (intern_chain)
"""

import struct

from .model import Lexicon, lexeme_viable, pick_terminal

ACTIVE, ACCEPTING, GRAMMAR_END, COMPLETE = 0, 1, 2, 3
OK, COMPLETE_BIT, UNBOUND = 1, 2, 4


def token_table(vocab):
    """(blob, offsets) for set_token_bytes from a list of token bytes (None: empty bytes)."""
    pieces = [b if b is not None else b"" for b in vocab]
    offsets = [0]
    for p in pieces:
        offsets.append(offsets[-1] + len(p))
    return b"".join(pieces), struct.pack(f"<{len(offsets)}i", *offsets)


def upload(v, lexer, vocab):
    """The two session uploads of a verdicts object built over `lexer`."""
    v.set_token_bytes(*token_table(vocab))
    v.set_dfa_accept(lexer.accept, lexer.accepts_all)


class Grammar:
    """What every model session of one grammar shares: the tables, the lexer, the lexicon,
    and per chain the allowed terminals and end-of-input answers (pure functions of the
    chain, cached only to keep the model fast)."""

    def __init__(self, kit, vocab, lexicon=None):
        self.tables, self.lexer, self.sim = kit.tables, kit.lexer, kit.sim
        self.vocab = [b if b is not None else b"" for b in vocab]
        self.lex = Lexicon(lexicon)
        self._allowed, self._eos = {}, {}

    def allowed(self, chain):
        key = tuple(chain)
        if key not in self._allowed:
            self._allowed[key] = self.sim.allowed(chain)
        return self._allowed[key]

    def eos_ok(self, chain):
        key = tuple(chain)
        if key not in self._eos:
            self._eos[key] = self.sim.eos_ok(chain)
        return self._eos[key]

    def token_bytes(self, token):
        return self.vocab[token] if 0 <= token < len(self.vocab) else b""

    # -- lexing
    def lex_spans(self, text, close_end):
        """(spans, pending start) by maximal munch with backtracking, or None when a lexeme
        has no accepting prefix. A span is (start, end, accepting state)."""
        lx, spans, pos = self.lexer, [], 0
        while pos < len(text):
            s, last = lx.dfa_start, None
            i = pos
            while True:
                s = lx.step(s, text[i])
                if s < 0:
                    if last is None:
                        return None
                    spans.append((pos, last[0], last[1]))
                    pos = last[0]
                    break
                if lx.accepting(s):
                    last = (i + 1, s)
                if i + 1 == len(text):
                    if not close_end:
                        return spans, pos
                    if last is None:
                        return None
                    spans.append((pos, last[0], last[1]))
                    pos = last[0]
                    break
                i += 1
        return spans, pos

    def move(self, chain, text, spans):
        """The chain after the spans' terminals, or None when one gets no terminal or cannot
        be shifted."""
        for start, end, state in spans:
            t = pick_terminal(self.lexer, self.lex, self.lexer.cand_bits(state), text[start:end],
                              self.allowed(chain))
            if t is None:
                return None
            if self.lexer.ignored_bits >> t & 1:
                continue
            r = self.sim.advance(chain, t)
            if r is None:
                return None
            chain = r[0]
        return chain

    def viable(self, chain, pending):
        state = self.lexer.scan(pending)
        if state < 0:
            return False
        mask = self.allowed(chain) | self.lexer.ignored_bits
        return lexeme_viable(self.lexer, self.lex, pending, state, mask)

    def status(self, chain, remainder):
        lexed = self.lex_spans(remainder, close_end=True)
        if lexed is None:
            return ACTIVE
        end = self.move(chain, remainder, lexed[0])
        if end is None:
            return ACTIVE
        eos = self.eos_ok(end)
        if remainder:
            return ACCEPTING if eos else ACTIVE
        if not eos:
            return ACTIVE
        return GRAMMAR_END if self.allowed(chain) == 0 else ACCEPTING


class SessionModel:
    """One session: chain, remainder, status, n_generated, prev_token, and a list of
    snapshots (one per accepted token) for undo. `bindings` is the model's map of bound
    configurations, keyed by (chain tuple, remainder), shared by sessions that share it."""

    def __init__(self, grammar, chain, eos_id, bindings=None):
        self.g = grammar
        self.eos_id = eos_id
        self.chain = list(chain)
        self.remainder = b""
        self.status = grammar.status(self.chain, b"")
        self.n_generated = 0
        self.prev_token = -1
        self.snapshots = []
        self.bindings = {} if bindings is None else bindings

    def _snapshot(self):
        return (list(self.chain), self.remainder, self.status, self.n_generated, self.prev_token)

    def _restore(self, snap):
        chain, self.remainder, self.status, self.n_generated, self.prev_token = snap
        self.chain = list(chain)

    def step(self, token):
        """(chain, remainder, status) after the token, or None when it is rejected."""
        g = self.g
        if self.status == COMPLETE or token == self.eos_id:
            if token != self.eos_id or self.status == ACTIVE:
                return None
            return self.chain, self.remainder, COMPLETE
        data = g.token_bytes(token)
        if not data:
            return None
        text = self.remainder + data
        lexed = g.lex_spans(text, close_end=False)
        if lexed is None:
            return None
        spans, pending = lexed
        chain = g.move(self.chain, text, spans)
        if chain is None:
            return None
        rem = text[pending:]
        if not g.viable(chain, rem):
            return None
        return chain, rem, g.status(chain, rem)

    def accept(self, token):
        """session_accept's result; commits when accepted."""
        nxt = self.step(token)
        if nxt is None:
            return 0
        self.snapshots.append(self._snapshot())
        self.chain, self.remainder, self.status = list(nxt[0]), nxt[1], nxt[2]
        self.prev_token = token
        if token != self.eos_id:
            self.n_generated += 1
        result = OK
        if self.status == COMPLETE:
            result |= COMPLETE_BIT
        if self.config() not in self.bindings:
            result |= UNBOUND
        return result

    def validate(self, tokens):
        """session_validate's count, committing nothing."""
        saved, snaps = self._snapshot(), list(self.snapshots)
        count = 0
        for t in tokens:
            if not self.accept(t):
                break
            count += 1
        self._restore(saved)
        self.snapshots = snaps
        return count

    def rollback(self, n):
        k = min(n, len(self.snapshots))
        if k:
            self._restore(self.snapshots[-k])
            del self.snapshots[-k:]

    def config(self):
        return (tuple(self.chain), self.remainder)

    def bind(self, handle):
        self.bindings[self.config()] = handle & 0xFFFFFFFF

    def state(self, kidx_of):
        return (kidx_of(self.chain), self.remainder, self.status, self.n_generated,
                self.prev_token)

    def allowed_words(self):
        bits = self.g.allowed(self.chain)
        w = self.g.tables.width
        return [(bits >> (64 * i)) & 0xFFFFFFFFFFFFFFFF for i in range(w)]


class GreedyTokenizer:
    """Greedy longest match over a vocabulary's token bytes (id -> bytes; the lowest id for
    bytes that several tokens share), with its index built once."""

    def __init__(self, vocab):
        self.index = {}
        for tid, data in enumerate(vocab):
            if data and data not in self.index:
                self.index[data] = tid
        self.longest = max(len(b) for b in self.index)

    def encode(self, data):
        out, pos = [], 0
        while pos < len(data):
            for n in range(min(self.longest, len(data) - pos), 0, -1):
                tid = self.index.get(data[pos:pos + n])
                if tid is not None:
                    out.append(tid)
                    pos += n
                    break
            else:
                raise ValueError(f"no token matches at byte {pos}")
        return out


def greedy_tokens(text, vocab):
    """Greedy longest-match tokenisation of `text` (bytes) over `vocab` (id -> bytes)."""
    return GreedyTokenizer(vocab).encode(text)


__all__ = [
    "ACTIVE", "ACCEPTING", "GRAMMAR_END", "COMPLETE", "OK", "COMPLETE_BIT", "UNBOUND",
    "Grammar", "GreedyTokenizer", "SessionModel", "greedy_tokens", "token_table", "upload",
]

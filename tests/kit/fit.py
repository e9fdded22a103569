"""Which vocabulary tokens fit a parser configuration: a per-token model of the
whole decoding step (the walk and the CD pass together), with the LALR
simulator, to check the verdict kernel against.

A configuration is a parser stack (LALR states, root first) and the lexer's
remainder (pending bytes). A token fits it when remainder + token bytes, cut
into lexemes by the lexer's maximal munch with backtracking, gives lexemes
that each get a terminal by the pick rule at the simulator's current stack
(an ignored terminal leaves the stack alone, any other one must advance it),
and the pending bytes at the end can still become an ignored terminal or one
allowed at the final stack (subject to the lexicon's prefixes).

`corpus_configs` gives the configurations that the JSON corpus passes
through, at every byte prefix of every document.
"""

from .lexers import lowest_bit
from .model import Lexicon, lexeme_viable, pick_terminal


def munch(lexer, text):
    """(lexemes [(bytes, cand bits)], pending bytes, scanner state after them)
    of `text` by maximal munch with backtracking, or None when some position
    starts no lexeme. The scan that reaches the end of the text alive is the
    pending lexeme, even when it could stop there. `lexer` is a DenseLexer."""
    trans, cand = lexer._trans, lexer._cand
    events, pos, n = [], 0, len(text)
    while True:
        state, i, last = lexer.dfa_start, pos, None
        while i < n:
            nxt = trans[state][text[i]]
            if nxt < 0:
                break
            state, i = nxt, i + 1
            if cand[state]:
                last = (i, state)
        if i == n:
            return events, text[pos:], state
        if last is None:
            return None
        end, acc = last
        events.append((text[pos:end], cand[acc]))
        pos = end


class TokenFit:
    """The model for one grammar kit and lexicon ({terminal: [lexemes]} or
    None), memoizing the simulator's answers per stack and the lexing per
    text."""

    def __init__(self, kit, lexicon=None):
        self.lexer, self.sim = kit.lexer, kit.sim
        self.lex = Lexicon(lexicon)
        self._allowed, self._advance, self._munch = {}, {}, {}

    def allowed(self, stack):
        stack = tuple(stack)
        if stack not in self._allowed:
            self._allowed[stack] = self.sim.allowed(list(stack))
        return self._allowed[stack]

    def advance(self, stack, t):
        key = (tuple(stack), t)
        if key not in self._advance:
            r = self.sim.advance(list(stack), t)
            self._advance[key] = None if r is None else tuple(r[0])
        return self._advance[key]

    def split(self, text):
        if text not in self._munch:
            self._munch[text] = munch(self.lexer, text)
        return self._munch[text]

    def fits(self, stack, remainder, token):
        split = self.split(bytes(remainder) + bytes(token))
        if split is None:
            return False
        events, pending, state = split
        ign = self.lexer.ignored_bits
        stack = tuple(stack)
        for lexeme, cand in events:
            t = pick_terminal(self.lexer, self.lex, cand, lexeme, self.allowed(stack))
            if t is None:
                return False
            if ign >> t & 1:
                continue
            stack = self.advance(stack, t)
            if stack is None:
                return False
        if not pending:
            return True
        return lexeme_viable(self.lexer, self.lex, pending, state, self.allowed(stack) | ign)

    def allowed_ids(self, stack, remainder, vocab):
        """The ids of `vocab` (token bytes by id, None for none) that fit."""
        return [i for i, tok in enumerate(vocab) if tok and self.fits(stack, remainder, tok)]


def corpus_configs(kit, docs):
    """Distinct (stack tuple, remainder) at every byte prefix of the (name,
    text) documents, in order of first appearance: the completed lexemes
    (each its lowest candidate terminal) fed to the simulator, the pending
    bytes as the remainder."""
    seen, out = set(), []
    lexer = kit.lexer
    for _, text in docs:
        data = text.encode()
        for k in range(len(data) + 1):
            split = munch(lexer, data[:k])
            if split is None:
                continue
            events, pending, _ = split
            terms = [lowest_bit(c) for _, c in events]
            stack = kit.sim.feed([t for t in terms if not lexer.ignored_bits >> t & 1])
            if stack is None:
                continue
            key = (tuple(stack), pending)
            if key not in seen:
                seen.add(key)
                out.append(key)
    return out


__all__ = ["munch", "TokenFit", "corpus_configs"]

"""A plain Python model of the walk's per-token rule, to check the kernel.

Each token is judged on its own: its text (remainder + token bytes) is cut
into lexemes by maximal munch with backtracking, the completed lexemes are
given terminals, and the pending tail is tested. The kernel walks the trie
instead and drops a whole subtree when a node fails; the model gets the same
effect by judging every prefix of the token (each prefix is a trie node) and
dropping the token when any of them fails.

model_walk returns (sorted ci ids, groups) where a group is
(events [(mask words, length)], segments, tail, ids), the shape of
RustWalker.walk's groups; normalize_walk puts a kernel result in that shape.
"""

import struct

from .lexers import from_words, iter_bits, lowest_bit, to_words
from .trie import token_items


class Lexicon:
    """Per terminal the admitted whole lexemes and their prefixes; an absent
    or empty lexicon restricts nothing, nor does it restrict terminals
    without an entry."""

    def __init__(self, lexicon=None):
        self.present = lexicon is not None
        self.words = {}
        self.prefixes = {}
        for t, lexemes in (lexicon or {}).items():
            lexemes = [bytes(x) for x in lexemes]
            self.words[int(t)] = set(lexemes)
            self.prefixes[int(t)] = {x[:k] for x in lexemes for k in range(len(x) + 1)}

    def admits(self, t, lexeme):
        return t not in self.words or lexeme in self.words[t]

    def prefix_ok(self, t, pending):
        return t not in self.prefixes or pending in self.prefixes[t]


def pick_terminal(lexer, lex, cand, lexeme, allowed):
    """Terminal of a completed lexeme, or None: allowed literals, allowed
    others (both subject to the lexicon), then ignored literals, then other
    ignored terminals (lexicon not consulted)."""
    lit, ign = lexer.literal_bits, lexer.ignored_bits
    for tier in (cand & allowed & lit, cand & allowed & ~lit):
        for t in iter_bits(tier):
            if lex.admits(t, lexeme):
                return t
    for tier in (cand & ign & lit, cand & ign & ~lit):
        if tier:
            return lowest_bit(tier)
    return None


def lexeme_viable(lexer, lex, pending, state, mask):
    """Can the pending lexeme still become a terminal of `mask`?"""
    for t in iter_bits(lexer.live_bits(state) & mask):
        if lexer.ignored_bits >> t & 1 or lex.prefix_ok(t, pending):
            return True
    return False


class Judgement:
    """Outcome for one text that survived: cls "ci" or "cd", the completed
    lexemes as (bytes, cand bits), the pending lexeme and its state."""

    def __init__(self, cls, events, pending, state):
        self.cls, self.events, self.pending, self.state = cls, events, pending, state


def judge(lexer, lex, text, allowed):
    """Judgement of one text, or None when it is dropped."""
    ign = lexer.ignored_bits
    events = []
    committed = multi = False
    pos = 0
    while True:
        # longest match from pos; remember the last accepting end
        state, i, last = lexer.dfa_start, pos, None
        while i < len(text):
            nxt = lexer.step(state, text[i])
            if nxt < 0:
                break
            state, i = nxt, i + 1
            if lexer.accepting(state):
                last = (i, state)
        if i == len(text):
            break
        if last is None:
            return None
        end, acc = last
        lexeme, cand = text[pos:end], lexer.cand_bits(acc)
        if committed:
            # only a lexeme that can be nothing but ignored keeps one terminal
            if not (cand & ign and not cand & ~ign):
                multi = True
        else:
            picked = pick_terminal(lexer, lex, cand, lexeme, allowed)
            if picked is None:
                return None
            committed = not (ign >> picked & 1)
        events.append((lexeme, cand))
        pos = end  # the bytes after the lexeme are lexed again
    pending = text[pos:]
    if not committed:
        if not lexeme_viable(lexer, lex, pending, state, allowed | ign):
            return None
        cls = "ci"
    elif not multi:
        cls = "ci" if lexeme_viable(lexer, lex, pending, state, ign) else "cd"
    else:
        cls = "cd"
    return Judgement(cls, events, pending, state)


def group_key(lexer, lex, j):
    """Tokens with equal keys share a CD group."""
    ign, lit = lexer.ignored_bits, lexer.literal_bits
    live = lexer.live_bits(j.state)
    if not lex.present:
        return (tuple(c for _, c in j.events), live)
    per_event = []
    for lexeme, cand in j.events:
        admitted = sum(1 << t for t in iter_bits(cand) if lex.admits(t, lexeme))
        pick = lowest_bit(cand & ign & lit)
        if pick < 0:
            pick = lowest_bit(cand & ign & ~lit)
        per_event.append((admitted, pick))
    tail_admitted = sum(1 << t for t in iter_bits(live) if lex.prefix_ok(t, j.pending))
    return (tuple(per_event), live, tail_admitted, bool(live & ign))


def model_walk(lexer, vocab_items, remainder, a_mask, lexicon=None, aliases=None):
    """The walk's answer by the per-token rule. `vocab_items` takes the
    forms of build_trie (same deduplication); `a_mask` is a word list or a
    bit int; `lexicon` {terminal: [lexeme bytes]}; `aliases` {id: [ids]}."""
    remainder = bytes(remainder)
    if lexer.scan(remainder) < 0:
        raise ValueError("the remainder must not kill the scanner")
    w = lexer.width
    allowed = a_mask if isinstance(a_mask, int) else from_words(list(a_mask)[:w])
    allowed &= (1 << (64 * w)) - 1
    lex = Lexicon(lexicon)
    aliases = aliases or {}
    memo = {}

    def outcome(prefix):
        if prefix not in memo:
            memo[prefix] = judge(lexer, lex, remainder + prefix, allowed)
        return memo[prefix]

    ci, groups, where = [], [], {}
    for data, tid in token_items(vocab_items):  # byte order = trie pre-order
        if any(outcome(data[:k]) is None for k in range(1, len(data) + 1)):
            continue
        j = outcome(data)
        ids = [i & 0xFFFFFFFF for i in aliases.get(tid, [tid])]
        if j.cls == "ci":
            ci.extend(ids)
            continue
        key = group_key(lexer, lex, j)
        if key in where:
            groups[where[key]][3].extend(ids)
            continue
        where[key] = len(groups)
        groups.append(([(to_words(c, w), len(x)) for x, c in j.events],
                       [x for x, _ in j.events], j.pending, ids))
    return sorted(ci), groups


def ci_list(ci_bytes):
    """Kernel ci buffer (i32 LE) -> list of ids read as unsigned."""
    return list(struct.unpack(f"<{len(ci_bytes) // 4}I", ci_bytes))


def normalize_walk(result):
    """A RustWalker.walk result in model_walk's shape."""
    ci, groups = result
    return ci_list(ci), [
        ([(list(m), int(n)) for m, n in events], [bytes(s) for s in segs], bytes(tail), list(ids))
        for events, segs, tail, ids in groups]

"""The driver's cache of registered entries, and the key it keeps them under.

An entry is the walk of the vocabulary trie at (remainder, allowed terminals), registered
once and bound to every configuration that gets the same walk. Inside a JSON string every
token makes a new remainder, so a cache keyed by the remainder bytes would walk at every
step. The key here is what provably decides the walk's result instead:

- The walk scans the remainder from the scanner's start and then each token's bytes from
  where the remainder left it. When a byte cannot extend the pending lexeme, the lexeme
  closes at its last accepting position and the bytes after that position are lexed again.
  So the walk reads the remainder only through: the scanner state X after it, the state A at
  its last accepting position (none: never accepting) and the bytes after that position.
  When A is none, nothing is ever lexed again from inside the remainder, and X decides;
  otherwise A and the bytes after it decide (X follows from them). The remainder's own bytes
  reach the walk's result in one more way only: as the start of the first lexeme, or of the
  pending tail, which the lexicon tests byte for byte. Every terminal those can become is
  live in A (or X when A is none), so when none of those live terminals has a lexicon entry
  the key above decides the whole result: the ci ids, every group and its ids, and every
  VGroup built from them.
- Otherwise the remainder bytes themselves are the key.

Keys: (mask words, -1, X) for a remainder never accepting, (mask words, A, bytes after A's
position) for one that was, (mask words, -2, remainder) where a lexicon decides; the mask
words are one int at width 1, else a tuple. Two
remainders with one key register one entry (the first one's walk); test_decode_demo.py
proves the equivalence by comparing that entry's rows with walks of the real remainders.

The scan is incremental per session: inside a string the new remainder extends the last
one, so only the token's bytes are stepped.
"""


class RemainderScan:
    """A session's remainder as last scanned: the bytes, the state X after them, the state A
    at the last accepting position (-1: none) and that position."""

    __slots__ = ("rem", "state", "acc_state", "acc_len")

    def __init__(self, start):
        self.rem = b""
        self.state = start
        self.acc_state = -1
        self.acc_len = 0


class KeyRule:
    """Entry keys over one dense lexer (the walker's), for a lexicon given as
    {terminal: lexemes} or None."""

    def __init__(self, lexer, lexicon=None):
        self.trans = lexer._trans
        self.cand = lexer._cand
        self.start = lexer.dfa_start
        with_entry = sum(1 << int(t) for t in (lexicon or {}))
        # Per state: the remainder bytes decide (a live terminal has a lexicon entry).
        self.by_bytes = [bool(live & with_entry) for live in lexer._live]
        # Per state: the bytes that lead back to it (None: none). Inside a string most tokens
        # are made of such bytes only, and one rstrip tests a whole token for that.
        self.loops = [bytes(b for b in range(256) if row[b] == st) or None
                      for st, row in enumerate(self.trans)]

    def new_scan(self):
        return RemainderScan(self.start)

    def scan(self, sc, rem):
        """Brings `sc` to `rem`, stepping only the bytes past the last scan when `rem`
        extends it."""
        prev = sc.rem
        if rem.startswith(prev):
            i, s = len(prev), sc.state
            new = rem[i:]
            loop = self.loops[s]
            if loop is not None and not new.rstrip(loop):
                # Every new byte keeps the state (and, where it accepts, moves the position).
                if self.cand[s]:
                    sc.acc_state, sc.acc_len = s, len(rem)
                sc.rem = rem
                return
            acc, acc_len = sc.acc_state, sc.acc_len
        else:
            i, s, acc, acc_len = 0, self.start, -1, 0
            new = rem
        trans, cand = self.trans, self.cand
        for b in new:
            s = trans[s][b]
            i += 1
            if cand[s]:
                acc, acc_len = s, i
        sc.rem, sc.state, sc.acc_state, sc.acc_len = rem, s, acc, acc_len

    def key(self, mask, rem, sc):
        if rem is not sc.rem:
            self.scan(sc, rem)
        acc = sc.acc_state
        words = mask[0] if len(mask) == 1 else tuple(mask)  # an int hashes fastest
        if self.by_bytes[acc if acc >= 0 else sc.state]:
            return (words, -2, rem)
        if acc < 0:
            return (words, -1, sc.state)
        return (words, acc, rem[sc.acc_len:])


def key_repr(key):
    """The key's bytes for register_blob: every part fixed-format up to the last, which runs
    to the end."""
    words, kind, tail = key
    words = (words,) if isinstance(words, int) else words
    head = b"json/" + b",".join(b"%x" % w for w in words) + b"/%d/" % kind
    return head + (b"%d" % tail if isinstance(tail, int) else tail)


class EntryCache:
    """key -> entry handle on one pair of objects; walks and registers on a miss. Counts
    `lookups` and `walks`; `on_walk(key, handle, mask, rem)` is called after each new entry
    (tests use it)."""

    def __init__(self, pair, rule=None):
        self.walker = pair.walker
        self.verdicts = pair.verdicts
        self.n_vocab = pair.n_vocab
        self.rule = rule or KeyRule(pair.lexer)
        self.key = self.rule.key
        self.handles = {}
        self.lookups = 0
        self.walks = 0
        self.on_walk = None

    def handle(self, mask, rem, sc):
        """The handle of the entry for the session's walk inputs (mask, rem); `sc` is the
        session's RemainderScan."""
        key = self.key(mask, rem, sc)
        self.lookups += 1
        h = self.handles.get(key)
        if h is None:
            ci, blob = self.walker.walk_payload(rem, mask)
            h = self.verdicts.register_blob(blob, ci, key_repr(key), self.n_vocab)[0]
            self.handles[key] = h
            self.walks += 1
            if self.on_walk is not None:
                self.on_walk(key, h, mask, rem)
        return h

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
words are one int at width 1, else a tuple. Two remainders with one key register one entry
(the first one's walk); test_decode_cache_key.py proves the equivalence by comparing that
entry's rows with walks of the real remainders.

The driver follows each session's remainder with a RemainderScan that keeps no bytes: it
steps the scanner over the bytes of the tokens the session accepted (lazily, at the next
miss), which costs the tokens' bytes only, and starts afresh from the bytes of
session_walk_inputs when a lexeme closed.

The skip. The kernel lexes remainder + token from the remainder's start; the remainder is
the pending lexeme, so that scan follows the remainder's path to X and goes on over the
token. When no byte of the token dies in the scanner, no lexeme closed: the new remainder
is the old one followed by the token, the parser did not move and the allowed terminals
are those of the last walk inputs. The scan then follows the new remainder exactly. So a
miss binds without session_walk_inputs exactly when

  1. no byte of the tokens accepted since the last walk inputs died in the scanner, and
  2. the key needs no remainder bytes: the state that decides (A, or X when A is none) has
     no live terminal with a lexicon entry, and A is none or A's position is the
     remainder's end (A = X, accepting), and
  3. that key, (the last mask words, -1, X) or (the last mask words, X, b""), is the one
     bound last (the entry is that bind's) or has an entry in the cache.

A token whose bytes all loop in X keeps X, and when X accepts it moves the accepting
position with the end: inside a string (never accepting), in a number's digits and in
whitespace (X accepts) the key stays the previous one, and so does the entry. Looping is
not enough where the last accepting position lies inside the remainder and X does not
accept: the key holds the bytes after that position, which grow with every token, and the
entries differ (a byte that closes the lexeme there lexes those bytes again); nor under a
lexicon on a live terminal, where the key is the bytes. Nor does a loop always keep the
key: from an empty remainder at a start state that accepts and loops, (-1, X) becomes
(X, b""). The skip compares the keys instead of assuming either.
"""

import re


class RemainderScan:
    """A session's remainder as the driver follows it, without its bytes: the scanner state
    X after it, the state A at its last accepting position (-1: none), that position, and
    the remainder's length. `synced`: it follows the session's remainder (false after a
    lexeme closed, until a scan of the walk inputs' bytes; a driver that rolls a session
    back must set it false). `words`, `last` and `handle`: the mask words of the last walk
    inputs, the (kind, tail) of the key last bound and its entry handle. `stable`: that key
    is the remainder's, and stays it over any bytes of `loop` (X's looping bytes)."""

    __slots__ = ("state", "acc_state", "acc_len", "length", "synced", "words", "last",
                 "handle", "stable", "loop")

    def __init__(self, start):
        self.state = start
        self.acc_state = -1
        self.acc_len = 0
        self.length = 0
        self.synced = self.stable = False
        self.words = self.last = self.handle = self.loop = None


class KeyRule:
    """Entry keys over one dense lexer (the walker's), for a lexicon given as
    {terminal: lexemes} or None."""

    # Bytes at which feed stops stepping one by one and skips runs of looping bytes.
    RUN_FROM = 32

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
        self.runs = [re.compile(b"[" + re.escape(loop) + b"]*") if loop else None
                     for loop in self.loops]

    def new_scan(self, rem=None):
        """A scan that follows `rem` (None: nothing yet)."""
        sc = RemainderScan(self.start)
        if rem is not None:
            self.scan(sc, rem)
        return sc

    def scan(self, sc, rem):
        """Brings `sc` to the remainder `rem` from the scanner's start."""
        sc.state, sc.acc_state, sc.acc_len, sc.length = self.start, -1, 0, 0
        sc.synced = True
        if not self.feed(sc, rem):
            raise ValueError(f"{rem[:40]!r}... is not a pending lexeme: the scanner dies on it")

    def feed(self, sc, data):
        """Steps `sc` over `data`, the bytes of tokens its session accepted. True when no byte
        dies: no lexeme closed, the remainder is the old one followed by `data`, and `sc`
        follows it. False when one dies: a lexeme closed and `sc` follows nothing."""
        sc.stable = False
        if not data:
            return True
        s = sc.state
        loop = self.loops[s]
        n = sc.length + len(data)
        if loop is not None and not data.rstrip(loop):
            # Every byte keeps the state (and, where it accepts, moves the position).
            sc.length = n
            if self.cand[s]:
                sc.acc_state, sc.acc_len = s, n
            return True
        trans, cand = self.trans, self.cand
        acc, acc_len, base = sc.acc_state, sc.acc_len, sc.length
        if len(data) < self.RUN_FROM:
            for i, b in enumerate(data, 1):
                s = trans[s][b]
                if s < 0:
                    sc.synced = False
                    return False
                if cand[s]:
                    acc, acc_len = s, base + i
        else:
            runs, i, end = self.runs, 0, len(data)
            while i < end:
                run = runs[s]
                if run is not None:
                    j = run.match(data, i).end()
                    if j > i:
                        i = j
                        if cand[s]:
                            acc, acc_len = s, base + i
                        if i == end:
                            break
                s = trans[s][data[i]]
                if s < 0:
                    sc.synced = False
                    return False
                i += 1
                if cand[s]:
                    acc, acc_len = s, base + i
        sc.state, sc.acc_state, sc.acc_len, sc.length = s, acc, acc_len, n
        return True

    def key(self, mask, rem, sc):
        """The key of the walk inputs (mask, rem); `sc` follows rem, or nothing (then it is
        brought to rem)."""
        if not sc.synced:
            self.scan(sc, rem)
        elif sc.length != len(rem):
            raise ValueError("the scan does not follow this remainder")
        acc = sc.acc_state
        words = mask[0] if len(mask) == 1 else tuple(mask)  # an int hashes fastest
        if self.by_bytes[acc if acc >= 0 else sc.state]:
            return (words, -2, rem)
        if acc < 0:
            return (words, -1, sc.state)
        return (words, acc, rem[sc.acc_len:])

    def state_key(self, sc):
        """The (kind, tail) of the key of the remainder `sc` follows when that needs none of
        the remainder's bytes, else None."""
        acc = sc.acc_state
        if acc < 0:
            return None if self.by_bytes[sc.state] else (-1, sc.state)
        if sc.acc_len != sc.length or self.by_bytes[acc]:
            return None
        return (acc, b"")


def key_repr(key):
    """The key's bytes for register_blob: every part fixed-format up to the last, which runs
    to the end."""
    words, kind, tail = key
    words = (words,) if isinstance(words, int) else words
    head = b"json/" + b",".join(b"%x" % w for w in words) + b"/%d/" % kind
    return head + (b"%d" % tail if isinstance(tail, int) else tail)


class EntryCache:
    """key -> entry handle on one pair of objects; walks and registers on a miss. Counts
    `lookups` (handles given for walk inputs), `skips` (handles given without them) and
    `walks`; `on_walk(key, handle, mask, rem)` is called after each new entry (tests use
    it)."""

    def __init__(self, pair, rule=None):
        self.walker = pair.walker
        self.verdicts = pair.verdicts
        self.n_vocab = pair.n_vocab
        self.rule = rule or KeyRule(pair.lexer)
        self.key = self.rule.key
        self.handles = {}
        self.lookups = 0
        self.skips = 0
        self.walks = 0
        self.on_walk = None

    def handle(self, mask, rem, sc):
        """The handle of the entry for the session's walk inputs (mask, rem); `sc` is the
        session's RemainderScan (it follows rem, or nothing)."""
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
        sc.words, sc.last, sc.handle = key[0], key[1:], h
        self._settle(sc, self.rule.state_key(sc))
        return h

    def follow(self, sc, data):
        """Steps `sc` over `data`, the bytes of the tokens its session accepted since it was
        last stepped, and gives the handle of the skip, or None (then the caller takes the
        walk inputs). While the key is one that looping bytes keep, a token of such bytes
        costs one rstrip."""
        if sc.stable and not data.rstrip(sc.loop):
            sc.length += len(data)
            if sc.acc_state >= 0:
                sc.acc_len = sc.length
            self.skips += 1
            return sc.handle
        if not sc.synced or not self.rule.feed(sc, data):
            return None
        return self.skip(sc)

    def skip(self, sc):
        """The handle for a session without its walk inputs, when the skip applies (the
        module's docstring): `sc` follows the session's remainder since the last walk inputs
        and the key needs no remainder bytes; None otherwise, or when the key has no entry
        yet."""
        if not sc.synced or sc.words is None:
            return None
        part = self.rule.state_key(sc)
        if part is None:
            return None
        if part != sc.last:
            h = self.handles.get((sc.words,) + part)
            if h is None:
                return None
            sc.last, sc.handle = part, h
        self._settle(sc, part)
        self.skips += 1
        return sc.handle

    def _settle(self, sc, part):
        # Looping bytes keep X; they keep the key when A is none and X does not accept (A
        # stays none), or when A is X at the end (the position moves with the end).
        loop = self.rule.loops[sc.state]
        sc.stable = (part is not None and part == sc.last and loop is not None
                     and (sc.acc_state >= 0 or not self.rule.cand[sc.state]))
        sc.loop = loop

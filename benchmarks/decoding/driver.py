"""The decoding loop: sessions stepped exactly as a serving engine steps them.

One step of one sequence b of a batch of B:

    fill:    session_fill(sid, bitmask[b])            the configuration is bound: one row copy
    miss:    session_walk_inputs(sid) -> (mask, remainder)
             entry = cache[key(mask, remainder)]      or walk_payload + register_blob
             session_bind(sid, entry); session_fill(sid, bitmask[b])
             (the skip: no lexeme closed since the last walk inputs and the key needs no
             remainder bytes, so the entry is known without them; entry_cache.py)
    choose:  a token whose bit is set in bitmask[b]   (the driver's choice)
    accept:  session_accept(sid, token)               0 is a failure; UNBOUND: miss next step

The bitmask is one (B, ceil(V / 32)) uint32 array, as a scheduler keeps it. A step takes the
miss path when the last accept said UNBOUND (or, for a new session, when its first fill
finds no binding), and whenever a fill finds none (after reset_interning). Every
`node_cap` interned nodes, checked as a document starts, the loop calls reset_interning.

Two drivers choose the tokens: Replay (real documents tokenised as the model would, each
token checked against the row before it is accepted, then the end-of-sequence id) and
RandomJson (seeded choice among the allowed tokens; after a length budget it prefers the
end-of-sequence id and closing tokens, so documents end). Every finished document must
parse with json.loads; a replayed one must reproduce its document byte for byte.
"""

import ctypes
import ctypes.util
import functools
import json
import random
import resource
import time
from dataclasses import dataclass, field

import numpy as np

from .entry_cache import EntryCache

OK, COMPLETE, UNBOUND = 1, 2, 4


def packed_row(ids, words):
    """A (words,) uint32 row with the bits of `ids` set."""
    row = np.zeros(words, np.uint32)
    ids = np.asarray(sorted(ids), np.int64)
    np.bitwise_or.at(row, ids >> 5, np.left_shift(1, ids & 31).astype(np.uint32))
    return row


def has_bit(row, token):
    return (int(row[token >> 5]) >> (token & 31)) & 1 == 1


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def trimmed_rss_bytes():
    """RSS after malloc_trim(0): what the process still holds once the allocator has given
    its free pages back."""
    _libc().malloc_trim(0)
    return rss_bytes()


@functools.lru_cache(maxsize=None)
def _libc():
    return ctypes.CDLL(ctypes.util.find_library("c"))


class Job:
    """One document being decoded by one session."""

    __slots__ = ("name", "target", "tokens", "pos", "out", "steps", "failure")

    def __init__(self, name, target=None, tokens=None):
        self.name, self.target, self.tokens = name, target, tokens
        self.pos = 0
        self.out = []  # accepted token ids, the end-of-sequence id excluded
        self.steps = 0
        self.failure = None


class Replay:
    """Replays (name, text) documents as token ids from `tokenize` (bytes -> ids)."""

    def __init__(self, docs, tokenize):
        self.jobs = [(name, text.encode(), tokenize(text.encode())) for name, text in docs]
        self.next = 0

    def start(self):
        if self.next == len(self.jobs):
            return None
        name, data, tokens = self.jobs[self.next]
        self.next += 1
        return Job(name, data, tokens)

    def choose(self, job, row, eos):
        token = job.tokens[job.pos] if job.pos < len(job.tokens) else eos
        if not has_bit(row, token):
            job.failure = f"replayed token {token} at token {job.pos} is not in the row"
            return None
        job.pos += 1
        return token


class RandomJson:
    """Seeded choice among the row's tokens. Only tokens whose bytes are whole UTF-8 are
    taken, so documents decode. The first token opens an object or an array; before
    `budget` tokens half the choices are among tokens with JSON punctuation (documents get
    structure); after it the end-of-sequence id is taken as soon as it is allowed, else a
    closing token (only quotes, closing brackets and whitespace), else one that opens
    nothing."""

    def __init__(self, pair, n_docs, seed=0, budget=64):
        self.rng = random.Random(seed)
        self.n_docs, self.budget, self.started = n_docs, budget, 0
        words = pair.row_words
        utf8, punct, opening, closing, calm = [pair.eos], [], [], [], [pair.eos]
        for tid, data in enumerate(pair.vocab):
            if not data:
                continue
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                continue
            utf8.append(tid)
            if any(c in b'{}[]:,"' for c in data):
                punct.append(tid)
            if b"{" not in data and b"[" not in data:
                calm.append(tid)
            else:
                opening.append(tid)
            if data.strip(b' \t\n\r"]}') == b"" and data.strip(b" \t\n\r"):
                closing.append(tid)
        self.utf8, self.punct = packed_row(utf8, words), packed_row(punct, words)
        self.opening = packed_row(opening, words)
        self.closing, self.calm = packed_row(closing, words), packed_row(calm, words)
        self.anything = np.full(words, 0xFFFFFFFF, np.uint32)
        self.scratch = np.zeros(words, np.uint32)

    def start(self):
        if self.started == self.n_docs:
            return None
        self.started += 1
        return Job(f"random-{self.started - 1}")

    def pick(self, row, mask):
        """A uniformly random token of row & mask, or None when there is none."""
        s = self.scratch
        np.bitwise_and(row, mask, out=s)
        cum = np.cumsum(np.bitwise_count(s), dtype=np.int64)
        total = int(cum[-1])
        if total == 0:
            return None
        k = self.rng.randrange(total)
        w = int(np.searchsorted(cum, k, side="right"))
        word = int(s[w])
        for _ in range(k - (int(cum[w - 1]) if w else 0)):
            word &= word - 1  # drop the lowest set bits before the k-th
        return w * 32 + (word & -word).bit_length() - 1

    def choose(self, job, row, eos):
        if job.steps == 0:
            masks = (self.opening, self.utf8)
        elif job.steps >= self.budget:
            if has_bit(row, eos):
                return eos
            masks = (self.closing, self.calm, self.utf8)
        elif self.rng.random() < 0.5:
            masks = (self.punct, self.utf8)
        else:
            masks = (self.utf8,)
        for mask in masks + (self.anything,):
            token = self.pick(row, mask)
            if token is not None:
                return token
        job.failure = "the row allows no token"
        return None


@dataclass
class Report:
    """What a run measured. Latencies are ns per step: `warm` fills of bound
    configurations, `miss` steps (bind, then fill; `walked` those that also walked and
    registered, `cached` the others), `accept` the session_accept calls, `steps` every
    step's fill or miss path in the order they ran (`walk_steps`: the indices in `steps`
    of those that walked)."""

    docs: int = 0
    tokens: int = 0
    seconds: float = 0.0
    warm: list = field(default_factory=list)
    miss: list = field(default_factory=list)
    walked: list = field(default_factory=list)
    cached: list = field(default_factory=list)
    accept: list = field(default_factory=list)
    steps: list = field(default_factory=list)
    walk_steps: list = field(default_factory=list)
    failures: list = field(default_factory=list)
    resets: int = 0
    stats: dict = field(default_factory=dict)
    lookups: int = 0
    skips: int = 0
    walks: int = 0
    entries: int = 0
    rss: int = 0
    peak_rss: int = 0
    outputs: list = field(default_factory=list)  # (name, document bytes), when kept


class Slot:
    """A row of the batch and the session decoding into it. `scan` follows the session's
    remainder up to its job's first `fed` tokens; `via` says how the last step got its row
    ("fill", "skip": bound without walk inputs, "miss")."""

    __slots__ = ("row", "sid", "job", "scan", "fed", "bound", "via")

    def __init__(self, row):
        self.row, self.sid, self.job, self.scan, self.bound = row, None, None, None, False
        self.fed, self.via = 0, None


class Decoder:
    """Runs documents of a driver through sessions on `pair`, B at a time.
    `observe(decoder, slot)`, when given, is called after every fill (untimed), with the
    slot's row written and its job's tokens so far in `slot.job.out`. `skip=False` takes the
    walk inputs at every miss."""

    def __init__(self, pair, batch=1, node_cap=1 << 20, cache=None, observe=None,
                 keep_outputs=False, max_steps=100_000, skip=True):
        self.pair = pair
        self.v = pair.verdicts
        self.cache = cache or EntryCache(pair)
        self.skip = skip
        self.feed = self.cache.rule.feed
        self.token_data = pair.vocab
        self.bitmask = np.zeros((batch, pair.row_words), np.uint32)
        self.slots = [Slot(self.bitmask[b]) for b in range(batch)]
        self.node_cap = node_cap
        self.observe = observe
        self.keep_outputs = keep_outputs
        self.max_steps = max_steps
        self.report = Report()

    # -- sessions
    def _open(self, slot, driver):
        if self.v.intern_count() >= self.node_cap:
            self.v.reset_interning()
            self.report.resets += 1
        slot.job = driver.start()
        if slot.job is None:
            return False
        slot.sid = self.v.session_new(self.pair.start_chain, self.pair.eos)
        slot.scan = self.cache.rule.new_scan(b"")
        slot.fed = 0
        slot.bound = True  # unknown: the first fill tells
        return True

    def _close(self, slot):
        job, r = slot.job, self.report
        self.v.session_free(slot.sid)
        slot.job = slot.sid = None
        if job.failure is None:
            data = b"".join(self.pair.token_bytes(t) for t in job.out)
            try:
                json.loads(data)
            except ValueError as e:
                job.failure = f"does not parse: {e}"
            if job.target is not None and data != job.target:
                job.failure = "the replay does not reproduce its document"
            if self.keep_outputs:
                r.outputs.append((job.name, data))
        if job.failure is not None:
            r.failures.append((job.name, job.failure))
        r.docs += 1

    # -- one step
    def _step(self, slot, driver):
        v, row, sid, job, r = self.v, slot.row, slot.sid, slot.job, self.report
        pc = time.perf_counter_ns
        t0 = pc()
        h = v.session_fill(sid, row) if slot.bound else -1
        if h < 0:
            cache, sc, out = self.cache, slot.scan, job.out
            walks = cache.walks
            n, fed = len(out), slot.fed
            data = self.token_data
            data = (data[out[-1]] if fed == n - 1 else b"" if fed == n else
                    b"".join([data[t] for t in out[fed:]]))
            slot.fed = n
            if self.skip:
                handle = cache.follow(sc, data)
            else:
                handle = None
                if sc.synced:
                    self.feed(sc, data)
            if handle is None:
                mask, rem = v.session_walk_inputs(sid)
                handle = cache.handle(mask, rem, sc)
                slot.via = "miss"
            else:
                slot.via = "skip"
            v.session_bind(sid, handle)
            h = v.session_fill(sid, row)
            t1 = pc()
            r.miss.append(t1 - t0)
            if self.cache.walks != walks:
                r.walked.append(t1 - t0)
                r.walk_steps.append(len(r.steps))
            else:
                r.cached.append(t1 - t0)
        else:
            t1 = pc()
            r.warm.append(t1 - t0)
            slot.via = "fill"
        r.steps.append(t1 - t0)
        if h < 0:
            job.failure = "no binding right after session_bind"
            return False
        if self.observe is not None:
            self.observe(self, slot)
        token = driver.choose(job, row, self.pair.eos)
        if token is None:
            return False
        t2 = pc()
        res = v.session_accept(sid, token)
        r.accept.append(pc() - t2)
        job.steps += 1
        if res == 0:
            job.failure = f"session_accept rejected token {token} taken from the row"
            return False
        r.tokens += 1
        slot.bound = not res & UNBOUND
        if res & COMPLETE:
            return False
        job.out.append(token)
        if job.steps >= self.max_steps:
            job.failure = f"no end after {job.steps} tokens"
            return False
        return True

    def run(self, driver):
        """Decodes every document of `driver`; returns the Report."""
        r = self.report
        before = self.v.session_stats()
        t0 = time.perf_counter()
        active = [s for s in self.slots if self._open(s, driver)]
        while active:
            still = []
            for slot in active:
                if self._step(slot, driver):
                    still.append(slot)
                else:
                    self._close(slot)
                    if self._open(slot, driver):
                        still.append(slot)
            active = still
        r.seconds += time.perf_counter() - t0
        after = self.v.session_stats()
        # Counters since the run began; "sessions" and "bindings" are sizes now.
        r.stats = {k: after[k] - (0 if k in ("sessions", "bindings") else before[k])
                   for k in after}
        c = self.cache
        r.lookups, r.skips = c.lookups + c.skips, c.skips
        r.walks, r.entries = c.walks, len(c.handles)
        r.rss, r.peak_rss = rss_bytes(), peak_rss_bytes()
        return r

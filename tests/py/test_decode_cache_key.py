"""The decoding loop's entry key: what it is for each kind of remainder, and the proof that
remainders sharing a key share their walk's answer; and the proof of the driver's skip.

The proof walks every real remainder of the JSON corpus (and of a generated document with
long strings, escapes, unicode and numbers) at its configuration's allowed terminals on
gpt2, groups the walks by key, and for every group of two or more distinct remainders
compares the entry registered under the key (the first remainder's walk) with the entry of
each real remainder's own walk: the same ci ids, and the same packed row at every parser
configuration of the group. Under a lexicon whose terminals are live in the remainder's
state the key falls back to the bytes, and two such remainders of one scanner state are
shown to need it.

The skip binds without the walk inputs. Its scan, stepped over the accepted tokens only, is
checked against byte-by-byte scans of the whole text (a byte that dies is a closed lexeme);
its key against the full key wherever it gives one. Then the loop itself decodes documents
with strings of up to 20,000 characters, two of them side by side through one long string:
at every skip the kernel's real remainder is scanned by an independent incremental scan and
the bound handle must be the one the walk inputs' key gives, and at sampled skips the bound
entry's row must be the row of a fresh walk of that real remainder. Where the skip must not
apply (a loop after an accepting position, a lexicon), the entries really differ.
"""

import json
from types import SimpleNamespace

import numpy as np
import pytest

from kit import build_trie, lalr  # noqa: E402
from kit.fit import TokenFit, corpus_configs  # noqa: E402
from kit.lexers import DenseLexer, Terminal, to_words  # noqa: E402
from kit.model import normalize_walk  # noqa: E402
from walk_helpers import trie, vocab  # noqa: E402

pytest.importorskip("tolm_core")
pytest.importorskip("lark")

from decoding import Decoder, DecodingPair, KeyRule, Replay, generated, key_repr  # noqa: E402
from decoding.documents import long_string_documents  # noqa: E402
from decoding.entry_cache import EntryCache, RemainderScan  # noqa: E402

KIT = lalr.json_kit()
LEX = KIT.lexer
T = {name: LEX.index[name] for name in LEX.names}
MASK = 0x1F  # width 1: the key holds the one mask word
N_VOCAB = len(vocab("gpt2"))
WORDS = N_VOCAB // 32 + 1


def after(text):
    return LEX.scan(text)


# (id, lexicon, remainder, expected key without the mask: (kind, tail))
KEY_CASES = [
    ("empty", None, b"", (-1, LEX.dfa_start)),
    ("in a string", None, b'"ab', (-1, after(b'"ab'))),
    ("after an escape", None, b'"a\\', (-1, after(b'"a\\'))),
    ("in a unicode escape", None, b'"\\u00', (-1, after(b'"\\u00'))),
    ("keyword prefix", None, b"tr", (-1, after(b"tr"))),
    ("minus", None, b"-", (-1, after(b"-"))),
    ("whole number", None, b"12", (after(b"12"), b"")),
    ("number, dot", None, b"12.", (after(b"12"), b".")),
    ("number, exponent sign", None, b"1.5e+", (after(b"1.5"), b"e+")),
    ("closed string", None, b'"ab"', (after(b'"ab"'), b"")),
    ("whitespace", None, b" \n", (after(b" \n"), b"")),
    ("string lexicon, in a string", {T["STRING"]: [b'"ab"']}, b'"ab', (-2, b'"ab')),
    ("string lexicon, empty", {T["STRING"]: [b'"ab"']}, b"", (-2, b"")),
    ("string lexicon, number", {T["STRING"]: [b'"ab"']}, b"12.", (after(b"12"), b".")),
    ("number lexicon, number", {T["NUMBER"]: [b"12.5"]}, b"12.", (-2, b"12.")),
    ("number lexicon, in a string", {T["NUMBER"]: [b"12.5"]}, b'"ab', (-1, after(b'"ab'))),
    ("keyword lexicon, prefix", {T["TRUE"]: []}, b"tr", (-2, b"tr")),
    ("keyword lexicon, whitespace", {T["TRUE"]: []}, b" ", (after(b" "), b"")),
]


@pytest.mark.parametrize("lexicon, rem, want", [c[1:] for c in KEY_CASES],
                         ids=[c[0] for c in KEY_CASES])
def test_key_of_each_kind_of_remainder(lexicon, rem, want):
    rule = KeyRule(LEX, lexicon)
    assert rule.key([MASK], rem, rule.new_scan()) == (MASK,) + want


def stepped(lexer, data, start=None):
    """(X, A, A's position, length) of `data` stepped byte by byte from the scanner's start
    (or from `start`, such a tuple), None where a byte dies."""
    s, acc, acc_len, n = start or (lexer.dfa_start, -1, 0, 0)
    for b in data:
        s = lexer._trans[s][b]
        if s < 0:
            return None
        n += 1
        if lexer._cand[s]:
            acc, acc_len = s, n
    return s, acc, acc_len, n


def fields(sc):
    return sc.state, sc.acc_state, sc.acc_len, sc.length


def as_scan(lexer, t):
    sc = RemainderScan(lexer.dfa_start)
    sc.state, sc.acc_state, sc.acc_len, sc.length = t
    sc.synced = True
    return sc


ESCAPED = b'plain words \\"q\\" \\u00e9t\\u00e9 caf\xc3\xa9 \\\\ tab\\t '
# (id, remainder, the bytes of the tokens accepted after it)
FEED_CASES = [
    ("string, looping token", b'"ab', b"cd ef"),
    ("string, escape inside", b'"ab', b"x\\ny"),
    ("string, ends in an escape", b'"ab', b"x\\"),
    ("string, in a unicode escape", b'"a\\u0', b"0e"),
    ("string, utf-8", b'"ab', "é日🙂".encode()),
    ("string closes", b'"ab', b'c"'),
    ("string closes, comma", b'"ab', b'c",'),
    ("digits (accepting loop)", b"12", b"345"),
    ("fraction", b"12", b".5"),
    ("number, space", b"12", b"3 "),
    ("whitespace loop", b" ", b"  \n\t"),
    ("keyword", b"tr", b"ue"),
    ("empty remainder", b"", b'"abc'),
    ("long looping run", b'"', b"abc def " * 40),
    ("long run with escapes", b'"', ESCAPED * 8),
    ("long run ending in an escape", b'"x', ESCAPED * 3 + b"\\"),
    ("long digits", b"1", b"2" * 100 + b".5e+7"),
    ("long run, then it dies", b'"', b"x" * 100 + b'", '),
    ("long run, dies at once", b"12", b"," + b"x" * 60),
    ("31 bytes with an escape", b'"', b"a" * 29 + b"\\n"),
    ("32 bytes with an escape", b'"', b"a" * 30 + b"\\n"),
]


@pytest.mark.parametrize("rem, data", [c[1:] for c in FEED_CASES], ids=[c[0] for c in FEED_CASES])
def test_feed_follows_remainder_and_token_stepped_byte_by_byte(rem, data):
    """Stepping a scan over a token (one or several, joined) gives the scan of the whole
    text, and reports a closed lexeme exactly when a byte dies."""
    rule = KeyRule(LEX)
    sc = rule.new_scan(rem)
    assert fields(sc) == stepped(LEX, rem)
    want = stepped(LEX, rem + data)
    assert rule.feed(sc, data) == (want is not None) == sc.synced
    if want is not None:
        assert fields(sc) == want
        # Fed in pieces, the same.
        sc2 = rule.new_scan(rem)
        for i in range(0, len(data), 3):
            assert rule.feed(sc2, data[i:i + 3])
        assert fields(sc2) == want


# (id, lexer, lexicon, remainder, bytes fed after it): the scan's key against the full key.
B_STAR = DenseLexer([Terminal("B", rb"b*")])  # its start state accepts and loops
AB = DenseLexer([Terminal("A", "a", True), Terminal("B", rb"ab*c"), Terminal("C", "bb", True),
                 Terminal("D", "x", True)])
STATE_KEY_CASES = [(c[0], LEX, c[1], c[2], b"") for c in KEY_CASES] + [
    ("string, fed", LEX, None, b'"a', b"bc\\n"),
    ("whitespace, fed", LEX, None, b" ", b"\n "),
    ("digits, fed", LEX, None, b"1", b"23"),
    ("number lexicon, digits", LEX, {T["NUMBER"]: [b"12.5"]}, b"1", b"2"),
    ("start accepts and loops, empty", B_STAR, None, b"", b""),
    ("start accepts and loops, fed", B_STAR, None, b"", b"bb"),
    ("loop after an accepting position", AB, None, b"ab", b"b"),
]


@pytest.mark.parametrize("lexer, lexicon, rem, data", [c[1:] for c in STATE_KEY_CASES],
                         ids=[c[0] for c in STATE_KEY_CASES])
def test_state_key_is_the_key_wherever_it_answers(lexer, lexicon, rem, data):
    """The skip's key (from the scan alone) is the full key of the real remainder, and it
    answers exactly where the full key holds no remainder bytes."""
    rule = KeyRule(lexer, lexicon)
    sc = rule.new_scan(rem)
    assert rule.feed(sc, data)
    full = rule.key([MASK], rem + data, rule.new_scan())
    needs_bytes = full[1] == -2 or (full[1] >= 0 and full[2] != b"")
    assert rule.state_key(sc) == (None if needs_bytes else full[1:])


@pytest.mark.parametrize("lexer, lexicon, rem, data", [c[1:] for c in STATE_KEY_CASES],
                         ids=[c[0] for c in STATE_KEY_CASES])
def test_follow_gives_the_entry_of_the_full_key_or_nothing(lexer, lexicon, rem, data):
    """Bound at rem through the walk inputs, then stepped over data a byte and then the rest
    at a time (the second time on the path for looping bytes, where it applies): the skip
    gives the entry of the full key of each real remainder, or nothing where that key holds
    remainder bytes."""
    rule = KeyRule(lexer, lexicon)
    cache = EntryCache(SimpleNamespace(walker=None, verdicts=None, n_vocab=0, lexer=lexer), rule)
    texts = [rem, rem + data[:1], rem + data]
    keys = [rule.key([MASK], t, rule.new_scan()) for t in texts]
    cache.handles = {k: i for i, k in enumerate(dict.fromkeys(keys))}  # no walk
    sc = rule.new_scan(rem)
    assert cache.handle([MASK], rem, sc) == cache.handles[keys[0]]
    for piece, key in ((data[:1], keys[1]), (data[1:], keys[2])):
        needs_bytes = key[1] == -2 or (key[1] >= 0 and key[2] != b"")
        h = cache.follow(sc, piece)
        assert h == (None if needs_bytes else cache.handles[key]), piece
        if h is None:
            break


def test_a_loop_after_an_accepting_position_changes_the_entry():
    """Terminals a, ab*c, bb, x: after "ab" the scanner accepted at "a" and loops on "b" in a
    state that does not accept. Another "b" loops, yet the key (the bytes after "a") grows,
    and the walks differ: "x" closes the lexeme at "a" and lexes "bx" (dies) or "bbx" (bb,
    then x) again. So the skip must not apply there, and does not."""
    rule = KeyRule(AB)
    sc = rule.new_scan(b"ab")
    x = sc.state
    assert b"b" in rule.loops[x] and not AB._cand[x] and sc.acc_state >= 0
    mask = AB.mask(*AB.names)
    before = rule.key(mask, b"ab", sc)
    assert rule.feed(sc, b"b") and sc.state == x and rule.state_key(sc) is None
    assert rule.key(mask, b"abb", sc) != before
    walker = AB.walker(build_trie([b"x", b"b", b"c", b"bx", b"a"]))
    assert normalize_walk(walker.walk(b"ab", mask)) != normalize_walk(walker.walk(b"abb", mask))


@pytest.mark.parametrize("rem, other", [(b'"ab', b"\\"), (b"12.", b"0e"), (b"", b"-")])
def test_key_repr_tells_keys_apart(rem, other):
    rule = KeyRule(LEX)
    keys = {rule.key([m], rem, rule.new_scan()) for m in (0x1F, 0x1E)}
    keys |= {rule.key([MASK], r, rule.new_scan()) for r in (rem + b"0", rem + other)}
    reprs = {key_repr(k) for k in keys}
    assert len(reprs) == len(keys)


# ---------------------------------------------------------------- the proof

def fresh_pair(lexicon=None):
    walker = LEX.walker(trie("gpt2"), lexicon=lexicon)
    v = KIT.verdicts(**({"lexicon": lexicon} if lexicon else {}))
    return walker, v


def entry(walker, v, rem, words, key_bytes):
    ci, blob = walker.walk_payload(rem, words)
    return ci, v.register_blob(blob, ci, key_bytes, N_VOCAB)[0]


def row(v, handle, kidx):
    out = np.zeros(WORDS, np.uint32)
    v.fill_bits(handle, kidx, -1, out)
    return out


def spread(items, n):
    """At most n items, evenly spread, the first and last included."""
    if len(items) <= n:
        return list(items)
    return [items[round(i * (len(items) - 1) / (n - 1))] for i in range(n)]


@pytest.fixture(scope="module")
def groups():
    """key -> (remainders in order of appearance, stacks) over the corpus configurations."""
    docs = lalr.json_corpus() + generated(1, seed=7, scale=0.05)
    fit, rule = TokenFit(KIT), KeyRule(LEX)
    out = {}
    for stack, rem in corpus_configs(KIT, docs):
        words = to_words(fit.allowed(stack), LEX.width)
        key = rule.key(words, rem, rule.new_scan())
        rems, stacks = out.setdefault(key, ([], []))
        if rem not in rems:
            rems.append(rem)
        if stack not in stacks:
            stacks.append(stack)
    return {k: g for k, g in out.items() if len(g[0]) > 1}


def test_shared_entries_answer_as_the_real_remainders_walks(groups):
    walker, v = fresh_pair()
    kinds = set()
    for key, (rems, stacks) in groups.items():
        words = [key[0]]
        kinds.add("open" if key[1] == -1 else "after an accepting position")
        shared_ci, shared = entry(walker, v, rems[0], words, key_repr(key))
        kidxs = [v.intern_chain(list(s)) for s in spread(stacks, 6)]
        shared_rows = [row(v, shared, k) for k in kidxs]
        for rem in spread(rems, 6)[1:]:
            ci, own = entry(walker, v, rem, words, b"real " + rem)
            assert ci == shared_ci, (key, rem)
            for k, want in zip(kidxs, shared_rows):
                assert np.array_equal(row(v, own, k), want), (key, rem, k)
    assert kinds == {"open", "after an accepting position"}
    assert len(groups) >= 10


def test_a_lexicon_on_a_live_terminal_needs_the_bytes():
    """'"a' and '"x' reach one scanner state. Without a lexicon they share a key and their
    walks answer alike; with a lexicon on STRING they get keys of their own, and their walks
    do differ there, so a key by state would be wrong (and so would the skip)."""
    a, x = b'"a', b'"x'
    stack = [KIT.tables.start]
    words = to_words(TokenFit(KIT).allowed(stack), LEX.width)
    assert after(a) == after(x)
    for lexicon, shared in ((None, True), ({T["STRING"]: [b'"ab"', b'"abc"']}, False)):
        rule = KeyRule(LEX, lexicon)
        assert (rule.key(words, a, rule.new_scan()) == rule.key(words, x, rule.new_scan())) == shared
        walker, v = fresh_pair(lexicon)
        k = v.intern_chain(stack)
        rows = [row(v, entry(walker, v, r, words, r)[1], k) for r in (a, x)]
        assert np.array_equal(*rows) == shared
        # The skip: '"a' then "b", which loops. Without the lexicon the key and the row stay;
        # with it the skip is off, and the row does change.
        sc = rule.new_scan(a)
        assert rule.feed(sc, b"b") and (rule.state_key(sc) is not None) == shared
        rows = [row(v, entry(walker, v, r, words, b"skip " + r)[1], k) for r in (a, a + b"b")]
        assert np.array_equal(*rows) == shared


# ---------------------------------------------------------------- the skip in the loop

class SkipChecker:
    """The loop's observer. It follows each session's real remainder (the kernel's bytes)
    with its own scan, stepped byte by byte past the remainder it saw last; at every skip
    the bound handle must be the entry of the walk inputs' key, and at one skip per (key,
    remainder length's power of two) the bound entry's row must be the row of a fresh walk
    of the real remainder."""

    def __init__(self, pair):
        self.pair = pair
        self.rule = KeyRule(pair.lexer)
        self.seen = {}  # sid -> (remainder, its scan, tokens accepted at the last bind)
        self.sampled = set()
        self.skips = self.rows = self.longest = self.longest_run = 0
        self.out = np.zeros(pair.row_words, np.uint32)

    def __call__(self, dec, slot):
        v, sid, sc = dec.v, slot.sid, slot.scan
        kidx, rem = v.session_state(sid)[:2]
        last_rem, last_scan, last_bind = self.seen.get(sid, (None, None, 0))
        if last_rem is not None and rem.startswith(last_rem):
            scan = stepped(LEX, rem[len(last_rem):], last_scan)
        else:
            scan = stepped(LEX, rem)
        bound_at = len(slot.job.out) if slot.via != "fill" else last_bind
        self.seen[sid] = (rem, scan, bound_at)
        if slot.via != "skip":
            return
        self.skips += 1
        self.longest = max(self.longest, len(rem))
        self.longest_run = max(self.longest_run, len(slot.job.out) - last_bind)
        mask, walk_rem = v.session_walk_inputs(sid)
        assert walk_rem == rem and fields(sc) == scan
        key = self.rule.key(mask, rem, as_scan(LEX, scan))
        assert key == (sc.words,) + sc.last
        handle = v.session_fill(sid, self.out)
        assert handle == dec.cache.handles[key], (key, len(rem))
        sample = (key[1:], len(rem).bit_length())
        if sample in self.sampled:
            return
        self.sampled.add(sample)
        ci, blob = self.pair.walker.walk_payload(rem, mask)
        own = v.register_blob(blob, ci, b"real " + rem, self.pair.n_vocab)[0]
        assert np.array_equal(row(v, handle, kidx), row(v, own, kidx)), (key, len(rem))
        self.rows += 1


def test_skip_binds_the_entry_of_the_real_remainder():
    """Documents with strings of 3,000 to 20,000 characters, escapes and numbers, two at a
    time. The first two share the start of one long string: the second one's tokens split a
    token of it into bytes, so it binds there on its own, then finds the first one's
    bindings for the rest of the shared part and binds again only where it differs, after a
    run of warm fills that its scan steps over in one go."""
    pytest.importorskip("tiktoken")
    from decoding import tokenizer
    pair = DecodingPair("gpt2")
    tok = tokenizer("gpt2")
    shared = json.loads(long_string_documents(3000, 2, seed=2)[1][1])["content"]
    docs = [(name, json.dumps({"n": 1, "content": shared + tail}, ensure_ascii=False))
            for name, tail in (("a", " one"), ("b", " two words"))]
    docs += [long_string_documents(20_000, 1, seed=3)[0], generated(1, seed=11, scale=0.3)[0]]
    docs += [(n, t) for n, t in lalr.json_corpus() if n == "config.json"]
    replay = Replay(docs, tok)
    name, data, tokens = replay.jobs[1]
    split, at = 0, 0
    while at < 100 or len(pair.vocab[tokens[split]]) < 3:
        at += len(pair.vocab[tokens[split]])
        split += 1
    byte_ids = {t: i for i, t in enumerate(pair.vocab) if t and len(t) == 1}
    tokens = (tokens[:split] + [byte_ids[bytes([b])] for b in pair.vocab[tokens[split]]]
              + tokens[split + 1:])
    replay.jobs[1] = (name, data, tokens)

    checker = SkipChecker(pair)
    report = Decoder(pair, batch=2, observe=checker).run(replay)
    assert report.failures == []
    assert report.skips == checker.skips > 0.8 * report.lookups
    assert checker.longest > 19_000 and checker.longest_run > 300 and checker.rows >= 20

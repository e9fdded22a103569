"""Shared pieces of the CD pass and row tests: the JSON grammar kit over the gpt2
vocabulary, the configurations of the JSON corpus, real walks registered on a verdicts
object (each both ways), and id buffers as lists."""

import functools
import struct

from kit import lalr
from kit.fit import TokenFit, corpus_configs
from kit.lexers import to_words
from walk_helpers import trie, vocab

# The lexicons the differential tests run with: none, an empty one (which must restrict
# nothing), and one under which the keyword null admits no lexeme, so that its lexemes and
# its pending prefixes ("nu") pick or reach nothing.
_NULL = lalr.json_kit().lexer.index["NULL"]
LEXICONS = {"no lexicon": None, "empty lexicon": {}, "null admits nothing": {_NULL: []}}

EOS = 50256  # gpt2's end-of-text id


def check_raised(excinfo, exc, text):
    """The raised error is exactly `exc` with `text`: the whole text, a prefix when it ends
    in ": ", or None for the interpreter's own; a TypeError carries no cause."""
    assert type(excinfo.value) is exc
    if text is not None:
        got = str(excinfo.value)
        assert got == text or (text.endswith(": ") and got.startswith(text)), got
    if exc is TypeError:
        assert excinfo.value.__cause__ is None


def ids_of(buf):
    """An i32 little-endian buffer as a list of ints."""
    return list(struct.unpack(f"<{len(buf) // 4}i", buf))


def i32(*ids):
    return struct.pack(f"<{len(ids)}i", *ids)


@functools.lru_cache(maxsize=None)
def configs(containing=b""):
    """(stack tuple, remainder) at every byte prefix of the JSON corpus documents that
    contain `containing`, distinct."""
    docs = [(n, t) for n, t in lalr.json_corpus() if containing in t.encode()]
    return corpus_configs(lalr.json_kit(), docs)


@functools.lru_cache(maxsize=None)
def walker(lexicon_name):
    return lalr.json_kit().lexer.walker(trie("gpt2"), lexicon=LEXICONS[lexicon_name])


def verdicts(lexicon_name):
    return lalr.json_kit().verdicts(lexicon=LEXICONS[lexicon_name])


@functools.lru_cache(maxsize=None)
def token_fit(lexicon_name):
    return TokenFit(lalr.json_kit(), LEXICONS[lexicon_name])


@functools.lru_cache(maxsize=None)
def walk_of(lexicon_name, remainder, mask_bits):
    """(ci bytes, groups, blob) of the walk at (remainder, allowed mask bits)."""
    words = to_words(mask_bits, lalr.json_kit().lexer.width)
    w = walker(lexicon_name)
    ci, groups = w.walk(remainder, words)
    ci_payload, blob = w.walk_payload(remainder, words)
    assert ci_payload == ci
    return ci, groups, blob


class Entries:
    """The walks at (remainder, allowed mask) registered on one verdicts object, each walk
    twice: through register (its groups and ci ids) and through register_blob (its group
    blob). `replay` registers the same walks in the same order on another object, so that
    the handles are the same there."""

    def __init__(self, v, lexicon_name):
        self.v, self.lexicon_name = v, lexicon_name
        self.order, self.by_walk = [], {}

    def get(self, remainder, mask_bits):
        """(handle by register, handle by register_blob, ci bytes, groups)."""
        key = (bytes(remainder), mask_bits)
        if key not in self.by_walk:
            ci, groups, blob = walk_of(self.lexicon_name, *key)
            h1 = self.v.register(groups, ids_of(ci))
            h2 = self.v.register_blob(blob, ci, repr(key).encode(), len(vocab("gpt2")))[0]
            self.by_walk[key] = (h1, h2, ci, groups)
            self.order.append(key)
        return self.by_walk[key]

    def replay(self, v):
        other = Entries(v, self.lexicon_name)
        for key in self.order:
            got = other.get(*key)
            assert got[:2] == self.by_walk[key][:2]
        return other

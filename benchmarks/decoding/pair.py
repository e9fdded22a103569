"""The pair of kernel objects one decoding loop runs on.

A RustWalker over a real vocabulary's byte trie, the test kit's JSON lexer and its
string-interior slice tables, and a RustVerdicts over the Lark-made LALR tables of the JSON
grammar (tests/kit/lalr.py) with the same lexer as its session scanner, the vocabulary's
token bytes and the lexer's accept tables uploaded. Building the trie and the slices takes
seconds on a 200k vocabulary, so those inputs are kept per vocabulary; every DecodingPair
makes its own objects from them, so a fresh pair shares no kernel state with another.
"""

import functools
import time

import tolm_core
from kit import STRING_INTERIOR, build_slices, build_trie, duplicate_aliases, lalr, load_vocab
from kit.sessions import token_table

from .tokens import eos_id


@functools.lru_cache(maxsize=None)
def walker_inputs(vocab_name):
    """(vocab, trie nodes, aliases or None, slices) of a vocabulary."""
    vocab = tuple(load_vocab(vocab_name))
    aliases = duplicate_aliases(vocab) or None
    return vocab, build_trie(vocab), aliases, build_slices(vocab, STRING_INTERIOR, aliases)


@functools.lru_cache(maxsize=None)
def session_tables(vocab_name):
    """(token blob, offsets) of set_token_bytes."""
    return token_table(walker_inputs(vocab_name)[0])


class DecodingPair:
    """walker, verdicts, the vocabulary (`vocab`: token id -> bytes or None), `eos` (the
    end-of-sequence id), `n_vocab` (V: ids 0 .. V - 1, the eos id included) and
    `start_chain` (the LALR chain a document starts at). `build_s` times the two objects'
    construction and uploads."""

    def __init__(self, vocab_name):
        kit = lalr.json_kit()
        self.vocab_name = vocab_name
        self.kit = kit
        self.lexer = kit.lexer
        vocab, nodes, aliases, slices = walker_inputs(vocab_name)
        self.vocab = vocab
        self.eos = eos_id(vocab_name)
        self.n_vocab = max(len(vocab), self.eos + 1)
        self.n_trie_nodes = len(nodes) // 8
        t0 = time.perf_counter()
        self.walker = tolm_core.RustWalker(*kit.lexer.walker_args(nodes, aliases=aliases,
                                                                  slices=slices))
        self.verdicts = kit.verdicts()
        self.verdicts.set_token_bytes(*session_tables(vocab_name))
        self.verdicts.set_dfa_accept(kit.lexer.accept, kit.lexer.accepts_all)
        self.build_s = time.perf_counter() - t0
        self.start_chain = [kit.tables.start]

    @property
    def row_words(self):
        """Words of one bitmask row: ceil(V / 32)."""
        return -(-self.n_vocab // 32)

    def token_bytes(self, token):
        data = self.vocab[token] if 0 <= token < len(self.vocab) else None
        return data or b""

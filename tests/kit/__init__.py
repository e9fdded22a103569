"""Test kit of tolm_core: vocabularies, tries, a byte regex compiler,
scanner tables, lazy scanner payloads, slice tables, a model of the walk,
and LALR tables from real grammars with a simulator of the parser. Nothing
here imports tolm_core (or Lark) at import time."""

from .lalr import LalrTables, Simulator, expr_kit, from_lark, json_corpus, json_kit
from .lazy import LazyScanner, decode_component, lazy_payload
from .lexers import (JSON_TERMINALS, DenseLexer, Terminal, from_words, json_lexer,
                     kernel_width, to_words)
from .model import Lexicon, ci_list, judge, model_walk, normalize_walk
from .regex import DFA, NFA, RegexError, compile_dfa, compile_nfa, parse
from .slices import STRING_INTERIOR, build_slices, class_bitmap
from .trie import build_trie, decode_trie, duplicate_aliases, token_items, trie_tokens
from .vocab import LARGEST, VOCABS, load_special, load_vocab

__all__ = [
    "DFA", "NFA", "RegexError", "compile_dfa", "compile_nfa", "parse",
    "DenseLexer", "Terminal", "JSON_TERMINALS", "json_lexer", "kernel_width",
    "to_words", "from_words",
    "LalrTables", "Simulator", "expr_kit", "from_lark", "json_corpus", "json_kit",
    "LazyScanner", "decode_component", "lazy_payload",
    "Lexicon", "judge", "model_walk", "ci_list", "normalize_walk",
    "STRING_INTERIOR", "build_slices", "class_bitmap",
    "build_trie", "decode_trie", "duplicate_aliases", "token_items", "trie_tokens",
    "LARGEST", "VOCABS", "load_special", "load_vocab",
]

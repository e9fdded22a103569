"""Real tokenizer vocabularies stored in data/vocab/."""

import functools
import gzip
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
VOCAB_DIR = REPO_ROOT / "data" / "vocab"

VOCABS = ("gpt2", "cl100k_base", "o200k_base", "mistral-7b-v0.1")
LARGEST = "o200k_base"


@functools.lru_cache(maxsize=None)
def _load(name):
    if name not in VOCABS:
        raise ValueError(f"unknown vocabulary {name!r}; known: {', '.join(VOCABS)}")
    with gzip.open(VOCAB_DIR / f"{name}.txt.gz", "rt", encoding="ascii") as f:
        lines = f.read().splitlines()
    return tuple(None if line == "-" else bytes.fromhex(line) for line in lines)


def load_vocab(name):
    """Token id k -> bytes of token k, or None for a control piece."""
    # A fresh list each call: the cached tuple must not be mutated by a test.
    return list(_load(name))


def load_special(name):
    """Special tokens of a vocabulary: {id: text bytes}."""
    if name not in VOCABS:
        raise ValueError(f"unknown vocabulary {name!r}")
    out = {}
    with open(VOCAB_DIR / f"{name}.special.tsv", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            tid, hexed = line.rstrip("\n").split("\t")[:2]
            out[int(tid)] = bytes.fromhex(hexed)
    return out

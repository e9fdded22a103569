"""Shared fixtures of the walk tests: a real vocabulary, the JSON lexer, the state grid,
and a reader of the v7 group blob written independently of the kernel."""

import functools
import struct

from kit import build_trie, json_lexer, load_vocab

# Lexer states of the grid: (id, remainder).
REMAINDERS = [
    ("empty", b""),
    ("in string", b'"ab'),
    ("after escape", b'"a\\'),
    ("in number", b"12"),
    ("keyword prefix", b"fal"),
    ("whitespace", b" "),
]

VALUE_START = ("LBRACE", "LBRACK", "STRING", "NUMBER", "TRUE", "FALSE", "NULL")


def masks(lexer):
    return [
        ("all", lexer.mask(*lexer.names)),
        ("value start", lexer.mask(*VALUE_START)),
        ("comma or close", lexer.mask("COMMA", "RBRACE", "RBRACK")),
        ("empty", []),
        ("ignored only", lexer.mask("WS")),
    ]


@functools.lru_cache(maxsize=None)
def lexer():
    return json_lexer()


@functools.lru_cache(maxsize=None)
def vocab(name="gpt2"):
    return tuple(load_vocab(name))


@functools.lru_cache(maxsize=None)
def trie(name="gpt2"):
    return build_trie(list(vocab(name)))


def read_v7_blob(blob):
    """Groups of a v7 blob as (events [(mask, len)], segments, tail, ids)."""
    pos = 0

    def take(fmt):
        nonlocal pos
        vals = struct.unpack_from("<" + fmt, blob, pos)
        pos += struct.calcsize("<" + fmt)
        return vals

    def take_bytes(n):
        nonlocal pos
        out = blob[pos:pos + n]
        assert len(out) == n
        pos += n
        return out

    version, width, n_groups = take("BII")
    assert version == 1
    groups = []
    for _ in range(n_groups):
        (n_events,) = take("I")
        events, segments = [], []
        for _ in range(n_events):
            mask = list(take(f"{width}Q"))
            (seg_len,) = take("I")
            events.append((mask, seg_len))
            segments.append(take_bytes(seg_len))
        (tail_len,) = take("I")
        tail = take_bytes(tail_len)
        (n_ids,) = take("I")
        ids = list(take(f"{n_ids}I"))
        groups.append((events, segments, tail, ids))
    assert pos == len(blob)
    return width, groups

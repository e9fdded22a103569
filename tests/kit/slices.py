"""The `slices` argument of RustWalker: a byte class, the ids of the tokens
spelled with class bytes only, and the trie of every other token."""

import struct

from .trie import build_trie, token_items

# Bytes that keep a JSON string open without closing or escaping it.
STRING_INTERIOR = bytes(b for b in range(0x20, 0x100) if b not in b'"\\')


def class_bitmap(class_bytes):
    words = [0, 0, 0, 0]
    for b in set(class_bytes):
        words[b // 64] |= 1 << (b % 64)
    return words


def build_slices(vocab, class_bytes, aliases=None):
    """(class bitmap as 4 u64 words, slice ids as i32 LE bytes, rest trie
    node bytes). `vocab` takes the forms of build_trie and is deduplicated
    the same way, so the split matches the full trie; the slice ids are
    alias-expanded and must come out distinct."""
    cls = set(class_bytes)
    aliases = aliases or {}
    ids, rest = [], []
    for data, tid in token_items(vocab):
        if all(b in cls for b in data):
            ids.extend(aliases.get(tid, [tid]))
        else:
            rest.append((tid, data))
    ids = sorted(i & 0xFFFFFFFF for i in ids)
    if any(a == b for a, b in zip(ids, ids[1:])):
        raise ValueError("alias expansion repeats a slice id; slice ids must be distinct")
    return (class_bitmap(cls), struct.pack(f"<{len(ids)}I", *ids), build_trie(rest))

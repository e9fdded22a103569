"""Byte trie of a vocabulary in the kernel's node-word format.

One little-endian u64 per node, nodes in pre-order (children by edge byte),
root not stored: bits 0-7 edge byte, bits 8-31 token id + 1 (0 = none),
bits 32-63 subtree size including the node.
"""

import numpy as np

MAX_TOKEN_ID = (1 << 24) - 2


def _pairs(tokens):
    if isinstance(tokens, dict):
        tokens = tokens.items()
    for k, item in enumerate(tokens):
        if item is None or isinstance(item, (bytes, bytearray, memoryview)):
            yield k, item
        else:
            tid, data = item
            yield tid, data


def token_items(tokens):
    """Sorted (bytes, id) pairs, one per distinct byte string: the tokens a
    trie holds. `tokens` is a list of bytes-or-None (index = id), a dict
    {id: bytes} or an iterable of (id, bytes). None and empty are skipped;
    when ids share bytes the lowest id owns the node (see duplicate_aliases).
    """
    best = {}
    for tid, data in _pairs(tokens):
        if not data:
            continue
        data = bytes(data)
        tid = int(tid)
        if not 0 <= tid <= MAX_TOKEN_ID:
            raise ValueError(f"token id {tid} does not fit the 24-bit token field")
        old = best.get(data)
        if old is None or tid < old:
            best[data] = tid
    return sorted(best.items())


def duplicate_aliases(tokens):
    """{kept id: [kept id, other ids...]} for byte strings held by several
    ids, so that a walk over the trie reports all of them."""
    groups = {}
    for tid, data in _pairs(tokens):
        if data:
            groups.setdefault(bytes(data), []).append(int(tid))
    return {min(ids): sorted(ids) for ids in groups.values() if len(ids) > 1}


def build_trie(tokens):
    """The `nodes` buffer for `tolm_core.RustWalker` (see token_items for
    the accepted forms of `tokens`)."""
    items = token_items(tokens)
    n = len(items)
    if n == 0:
        return b""
    toks = [t for t, _ in items]
    ids = np.fromiter((i for _, i in items), dtype=np.int64, count=n)
    lens = np.fromiter((len(t) for t in toks), dtype=np.int64, count=n)
    width = int(lens.max())
    mat = np.frombuffer(b"".join(t.ljust(width, b"\0") for t in toks),
                        dtype=np.uint8).reshape(n, width)

    # lcp[i]: common prefix of token i with token i - 1 (0 for the first).
    # In sorted order that is the longest prefix i shares with any earlier
    # token, so token i adds the nodes of depth lcp[i] + 1 .. len(i).
    lcp = np.zeros(n, dtype=np.int64)
    if n > 1:
        neq = mat[1:] != mat[:-1]
        first = np.where(neq.any(axis=1), neq.argmax(axis=1), width)
        lcp[1:] = np.minimum(first, np.minimum(lens[1:], lens[:-1]))
    count = lens - lcp
    starts = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(count, out=starts[1:])
    total = int(starts[-1])

    tok = np.repeat(np.arange(n), count)
    index = np.arange(total, dtype=np.int64)
    depth = lcp[tok] + 1 + (index - starts[tok])
    edge = mat[tok, depth - 1].astype(np.uint64)
    field = np.where(depth == lens[tok], ids[tok] + 1, 0).astype(np.uint64)

    # The subtree of a node at depth j made by token t ends where the first
    # later token u with lcp[u] < j starts its nodes.
    end = np.empty(total, dtype=np.int64)
    order = np.arange(n, dtype=np.int64)
    for j in range(1, width + 1):
        sel = np.flatnonzero(depth == j)
        if sel.size == 0:
            continue
        cand = np.where(lcp < j, order, n)
        # next_u[t] = min(cand[t + 1:]), n when there is none
        suffix = np.minimum.accumulate(cand[::-1])[::-1]
        next_u = np.append(suffix[1:], n)
        end[sel] = starts[next_u[tok[sel]]]
    size = (end - index).astype(np.uint64)

    words = edge | (field << np.uint64(8)) | (size << np.uint64(32))
    return words.astype("<u8").tobytes()


def decode_trie(nodes):
    """[(edge byte, token id or None, subtree size)] in node order."""
    words = np.frombuffer(bytes(nodes)[: len(nodes) // 8 * 8], dtype="<u8")
    out = []
    for w in words.tolist():
        field = (w >> 8) & 0xFFFFFF
        out.append((w & 0xFF, field - 1 if field else None, w >> 32))
    return out


def trie_tokens(nodes):
    """[(bytes, id)] of the tokens of a node buffer, in node order; raises
    ValueError when the subtree sizes do not nest."""
    dec = decode_trie(nodes)
    out = []
    stack = []  # (end, path bytes) of the open ancestors
    for i, (edge, tid, size) in enumerate(dec):
        while stack and i >= stack[-1][0]:
            stack.pop()
        end = i + size
        if size < 1 or (stack and end > stack[-1][0]) or end > len(dec):
            raise ValueError(f"node {i}: subtree size {size} does not nest")
        path = (stack[-1][1] if stack else b"") + bytes([edge])
        if tid is not None:
            out.append((path, tid))
        stack.append((end, path))
    return out

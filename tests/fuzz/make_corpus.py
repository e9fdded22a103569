"""Writes seed inputs for the fuzzers from the test kit's real tables: the JSON lexer, the
JSON grammar's LALR tables, a slice of gpt2's vocabulary and, where the module can be
imported, real walk blobs. Each seed is framed as its fuzzer reads it (see the framing
comment at the top of tests/fuzz/<name>_fuzz.cc).

    python tests/fuzz/make_corpus.py OUT_DIR

makes OUT_DIR/corpus-<name>_fuzz/ for every fuzzer it has seeds for. The seeds are up to a
few tens of kilobytes each; CI writes them afresh at every run instead of keeping them in the
tree, and tests/fuzz/corpus keeps only what reaches beyond them (tests/fuzz/README.md)."""

import struct
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS))

from kit import (STRING_INTERIOR, build_slices, build_trie, class_bitmap, json_kit,  # noqa: E402
                 lazy_payload, load_vocab)
from kit.lalr import lex_terminals  # noqa: E402
from kit.sessions import greedy_tokens, token_table  # noqa: E402

RAW = 0x80  # the first byte of the raw table framing


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def bytes32(b):
    return u32(len(b)) + bytes(b)


def words(ws, max_words=9):
    ws = list(ws)[:max_words]
    return u8(len(ws)) + b"".join(struct.pack("<Q", w) for w in ws)


def rows(rs):
    return u16(len(rs)) + b"".join(words(r) for r in rs)


def json_tokens(n=600):
    """The first n gpt2 tokens made of JSON's bytes only, with their ids."""
    alphabet = set(b'{}[]:,"\\/ \n\t0123456789.-+eEtrufalsn')
    alphabet |= set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
    vocab = load_vocab("gpt2")
    picked = [(i, t) for i, t in enumerate(vocab) if t and set(t) <= alphabet]
    return vocab, picked[:n]


def raw_tables(kit, scanner=True):
    """The raw framing of fuzz_lalr_tables.h for a grammar kit's tables and, when `scanner`,
    its session scanner (only the session fuzzer reads one: the others get smaller seeds)."""
    kw = kit.kwargs
    out = u8(RAW) + u16(kw["n_states"]) + u16(kw["n_terminals"]) + u16(kw["n_nts"])
    out += u16(kw["end_id"]) + u16(len(kw["prods"]))
    for lhs, rhs_len in kw["prods"]:
        out += u16(lhs) + u8(rhs_len)
    out += bytes32(kw["action_kind"]) + bytes32(kw["action_arg"]) + bytes32(kw["goto"])
    if scanner:
        out += bytes32(kw["trans"]) + rows(kw["live"]) + u32(kw["dfa_start"])
    else:
        out += bytes32(b"") + rows([]) + u32(0)
    return out


def chains(kit, texts):
    """Real parser chains: the simulator's stacks after each terminal of each text."""
    found = [[kit.tables.start]]
    for text in texts:
        stack = [kit.tables.start]
        for term in kit.terms(text):
            nxt = kit.sim.advance(stack, term)
            if nxt is None:
                break
            stack = nxt[0]
            found.append(list(stack))
    return found


def dense_head(lexer, nodes, compact):
    """n_terminals, the nodes and the dense tables of walk_fuzz's framing."""
    head = u16(lexer.n_terminals) + bytes32(nodes)
    if not compact:
        head += bytes32(lexer.trans) + bytes32(lexer.accept)
        return head + rows(lexer.accepts_all) + rows(lexer.live) + u32(lexer.dfa_start)
    trans = struct.unpack(f"<{len(lexer.trans) // 4}i", lexer.trans)
    accept = struct.unpack(f"<{len(lexer.accept) // 4}i", lexer.accept)
    n = len(trans) // 256
    columns = {}
    class_of = [columns.setdefault(tuple(trans[s * 256 + b] for s in range(n)), len(columns))
                for b in range(256)]
    reps = [class_of.index(c) for c in range(len(columns))]
    out = head + u8(n) + u8(len(columns) - 1) + bytes(class_of)
    out += bytes(trans[s * 256 + b] + 1 for s in range(n) for b in reps)
    for s in range(n):
        out += u8(accept[s] != -1) + words(lexer.accepts_all[s]) + words(lexer.live[s])
    return out + u8(lexer.dfa_start)


def lazy_framing(payload):
    """A lazy scanner payload in the framing of fuzz_walk.h."""
    gclass_of, blobs, cmap = payload
    out = u8(len(gclass_of) - 254) + u8(max(gclass_of)) + bytes(gclass_of)
    out += u8(len(blobs)) + b"".join(u16(len(b)) + b for b in blobs)
    return out + u8(len(cmap)) + b"".join(u8(len(r)) + bytes(r) for r in cmap)


def walk_seeds(lexer, nodes, small_vocab):
    """`nodes`: the trie of every picked token; `small_vocab`: fewer tokens, for most seeds."""
    small_nodes = build_trie(small_vocab)
    remainders = [b"", b'"ab', b'"a\\', b"12", b"fal", b" "]
    masks = [lexer.mask(*lexer.names), lexer.mask("STRING", "NUMBER", "LBRACE"), [],
             lexer.mask("WS")]
    walks = [u8(len(rem)) + rem + words(masks[i % len(masks)]) for i, rem in enumerate(remainders)]
    tail = words(lexer.ignored_mask) + words(lexer.literal_mask)
    seeds = {}
    # The whole trie and the tables as the walker takes them; the rest on the compact tables
    # and a smaller trie, which fuzz much faster.
    raw = dense_head(lexer, nodes, False) + tail
    seeds["plain-raw"] = u8(0) + raw + b"".join(walks[:2])
    head = dense_head(lexer, small_nodes, True) + tail
    for i, walk in enumerate(walks):
        seeds[f"plain-{i}"] = u8(32) + head + walk
    null = lexer.index["NULL"]
    lexicon = u8(1) + u16(null) + u8(1) + u8(4) + b"null"
    seeds["lexicon"] = u8(32 | 1) + head + lexicon + u8(2) + b"nu" + words(masks[0])
    aliases = u8(1) + u32(0) + u8(2) + u32(7) + u32(70000)
    seeds["aliases"] = u8(32 | 2) + head + aliases + u8(0) + words(masks[0])
    # Slice tables of the string interior: derived from the trie, and as the kit builds them.
    bitmap = b"".join(struct.pack("<Q", w) for w in class_bitmap(STRING_INTERIOR))
    string_walks = walks[1] + u8(1) + b'"' + words(masks[0])
    seeds["slices"] = u8(32 | 4) + head + bitmap + string_walks
    bits, ids, rest = build_slices(small_vocab, STRING_INTERIOR)
    raw_slices = words(bits, 4) + bytes32(ids) + bytes32(rest)
    seeds["slices-raw"] = u8(32 | 8 | 4) + head + raw_slices + string_walks
    # Lazy scanners: no dense tables, dfa_start 0.
    empty = u16(lexer.n_terminals) + bytes32(small_nodes) + bytes32(b"") * 2 + u16(0) * 2 + u32(0)
    for kind in ("dense", "nfa", "mixed"):
        seeds[f"lazy-{kind}"] = (u8(16) + empty + tail + lazy_framing(lazy_payload(lexer, kind))
                                 + walks[1] + walks[3])
    return seeds


def lazy_seeds(lexer, picked):
    """Seeds of lazy_payload_fuzz: the JSON payloads, a document to step, short JSON tokens."""
    tokens = [t for _, t in picked if len(t) <= 8][:63]
    trie = u8(len(tokens)) + b"".join(u8(len(t) - 1) + t for t in tokens)
    doc = b'{"a": [1, 2.5e3, true, null], "b\\n": "x"}'
    walks = [b"", b'"ab', b"12"]
    masks = [lexer.mask(*lexer.names), lexer.mask("STRING", "NUMBER", "LBRACE"), [],
             lexer.mask("WS")]
    seeds = {}
    for kind in ("dense", "nfa", "mixed"):
        out = u8(lexer.n_terminals) + lazy_framing(lazy_payload(lexer, kind))
        out += words(lexer.ignored_mask, 4) + words(lexer.literal_mask, 4)
        out += u8(len(doc)) + doc + trie
        for i, rem in enumerate(walks):
            out += u8(len(rem)) + rem + words(masks[(i + ord(kind[0])) % len(masks)], 4)
        seeds[kind] = out
    return seeds


def session_seeds(kit, vocab, picked):
    # The token table keeps every id up to the largest picked one, with the others empty.
    top = max(i for i, _ in picked) + 1
    table = [vocab[i] if i < top else b"" for i in range(top)]
    keep = {i for i, _ in picked}
    table = [t if i in keep else b"" for i, t in enumerate(table)]
    blob, offsets = token_table(table)
    lexer = kit.lexer
    uploads = bytes32(blob) + bytes32(offsets) + bytes32(lexer.accept) + rows(lexer.accepts_all)
    entry = u8(0) + u8(1) + u8(3) + u16(1) + u16(2) + u16(3)  # no groups; ci ids 1 2 3
    seeds = {}
    for n, doc in enumerate(['{"a": [1, 2.5e3, true, null]}', '[{"k": "v\\n"}, -0]']):
        ops = u8(0) + u8(0) + u8(kit.tables.start)  # session_new at [start]
        for tid in greedy_tokens(doc.encode(), table):
            ops += u8(1) + u8(250) + u32(tid)  # an accept of a wide token id
        ops += u8(8) + u8(0) + u8(9) + u8(4)  # bind to handle 0, then fill 4 words
        seeds[f"doc-{n}"] = raw_tables(kit) + uploads + u8(0) + entry + ops
    return seeds


def blob_seeds():
    try:
        import tolm_core  # noqa: F401
    except ImportError:
        return {}, {}
    lexer = json_kit().lexer
    vocab, picked = json_tokens()
    w = lexer.walker(build_trie([t for _, t in picked]))
    v7, entry = {}, {}
    for i, rem in enumerate([b"", b'"ab', b"12", b"tr"]):
        ci, blob = w.walk_payload(rem, lexer.mask(*lexer.names))
        v7[f"walk-{i}"] = u8(4) + blob  # width 1, header fixed up
        ci = ci[: 4 * 64]
        entry[f"walk-{i}"] = u8(4) + u16(len(vocab)) + u16(len(ci)) + ci + blob
    return v7, entry


def main(out):
    out = Path(out)
    kit = json_kit()
    vocab, picked = json_tokens()
    nodes = build_trie([t for _, t in picked])
    corpora = {"walk_fuzz": walk_seeds(kit.lexer, nodes, [t for _, t in picked[:200]]),
               "lazy_payload_fuzz": lazy_seeds(kit.lexer, picked)}
    texts = ['{"a": [1, true]}', "[null, {}]"]
    chain_bytes = b""
    for c in chains(kit, texts)[:20]:
        c = c[-8:]
        chain_bytes += u8(len(c) - 1) + b"".join(u8(s) for s in c)
    corpora["lalr_fuzz"] = {"json": raw_tables(kit, False) + chain_bytes}
    corpora["cd_pass_fuzz"] = {"json": raw_tables(kit, False) + u8(0) + u8(0) + u8(0) + u8(0)
                               + chain_bytes}
    corpora["session_fuzz"] = session_seeds(kit, vocab, picked)
    v7, entry = blob_seeds()
    if v7:
        corpora["v7_blob_fuzz"] = v7
        corpora["blob_entry_fuzz"] = entry
    for name, seeds in corpora.items():
        d = out / f"corpus-{name}"
        d.mkdir(parents=True, exist_ok=True)
        for seed, data in seeds.items():
            (d / f"seed-{seed}").write_bytes(data)
    print(f"wrote {sum(len(s) for s in corpora.values())} seeds for {len(corpora)} fuzzers")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/fuzz")

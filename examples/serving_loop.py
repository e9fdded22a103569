"""A serving loop on tolm_core: JSON-constrained decoding of a batch of sequences on gpt2.

    .venv/bin/python examples/serving_loop.py      (from the repository root, after
                                                    scripts/test.sh or scripts/demo.sh)

Every step of every sequence b: session_fill writes the allowed tokens into row b of the
batch bitmask; when the configuration has no entry bound yet (the miss path), the walk of
session_walk_inputs is looked up in a cache of entries, walked and registered on a cache
miss, bound, and the row filled; the model picks a token from the row; session_accept takes
it. A token that the model takes back (a refused draft token, say) is undone with
session_rollback.

The kernel's inputs come from the test kit in tests/kit, which a real package replaces with
its own builders: the gpt2 vocabulary of data/vocab as a byte trie (kit.build_trie), the
kit's JSON lexer (kit.json_lexer, a dense DFA) and the JSON grammar's LALR tables (made with
Lark by kit.lalr). The "model" replays JSON documents, tokenised by greedy longest match,
and takes back a token now and then; it checks each token against its row, where a real
server samples from logits masked by the row. With torch installed the bitmask is a torch
int32 tensor, handed to the kernel as `.numpy().view(np.uint32)` (the kernel takes only
uint32 items); without it, a numpy int32 array stands in for it the same way.
Exits with status 1 unless every document comes back byte for byte.
"""

import random
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import tolm_core  # noqa: E402
from kit import build_trie, duplicate_aliases, lalr, load_special, load_vocab  # noqa: E402
from kit.sessions import GreedyTokenizer, token_table  # noqa: E402

OK, COMPLETE, UNBOUND = 1, 2, 4  # session_accept's result bits
STATUS = ("ACTIVE", "ACCEPTING", "GRAMMAR_END", "COMPLETE")  # session_state's status
COMPLETE_STATUS = 3

DOCUMENTS = [
    '{"name": "tolm", "tags": ["json", "grammar"], "version": 8}',
    '[1, -2.5e3, true, false, null, {"nested": {"deep": []}}]',
    '{"text": "caf\\u00e9 \\"quoted\\"\\n", "plain": "ünïcödé ✓"}',
    '{"empty": {}, "lists": [[], [0], [0, 1]], "n": 0.125}',
]


def build(vocab_name="gpt2"):
    """(walker, verdicts, LALR tables, V, eos id, vocab) for JSON over a vocabulary."""
    vocab = load_vocab(vocab_name)  # token id -> bytes (None: a control token)
    eos = next(i for i, t in load_special(vocab_name).items() if t == b"<|endoftext|>")
    kit = lalr.json_kit()  # kit.lexer: the JSON lexer; kit.tables: the LALR tables
    nodes = build_trie(vocab)
    walker = tolm_core.RustWalker(*kit.lexer.walker_args(
        nodes, aliases=duplicate_aliases(vocab) or None))
    v = kit.verdicts()  # RustVerdicts(**kit.tables.verdicts_kwargs(kit.lexer))
    v.set_token_bytes(*token_table(vocab))  # every token's bytes, for session_accept
    v.set_dfa_accept(kit.lexer.accept, kit.lexer.accepts_all)
    return walker, v, kit.tables, max(len(vocab), eos + 1), eos, vocab


class ReplayModel:
    """Stands in for the model: sequence b replays DOCUMENTS[b], then the end of sequence."""

    def __init__(self, vocab, eos, seed=0):
        encode = GreedyTokenizer(vocab).encode
        self.tokens = [encode(d.encode()) + [eos] for d in DOCUMENTS]
        self.pos = [0] * len(DOCUMENTS)
        self.rng = random.Random(seed)
        self.taken_back = 0

    def next_token(self, b, row):
        token = self.tokens[b][self.pos[b]]
        if not (int(row[token >> 5]) >> (token & 31)) & 1:
            raise SystemExit(f"sequence {b}: token {token} is not in its row")
        self.pos[b] += 1
        return token

    def takes_back(self, b):
        """Now and then the last token is refused (as a verifier refuses a draft token)."""
        if self.rng.random() < 0.1:
            self.pos[b] -= 1
            self.taken_back += 1
            return True
        return False


def bitmask_for(batch, words):
    """The scheduler's (B, ceil(V / 32)) bitmask as the kernel takes it: uint32 items."""
    try:
        import torch
    except ImportError:
        return np.zeros((batch, words), np.int32).view(np.uint32)  # torch's layout
    return torch.zeros((batch, words), dtype=torch.int32).numpy().view(np.uint32)


def main():
    walker, v, tables, V, eos, vocab = build()
    model = ReplayModel(vocab, eos)
    B = len(DOCUMENTS)
    bitmask = bitmask_for(B, (V + 31) // 32)
    print(f"gpt2: V = {V} (end of sequence {eos}); JSON: {tables.n_states} LALR states; "
          f"batch bitmask {bitmask.shape} {bitmask.dtype}")

    # -- the serving loop
    sids = [v.session_new([tables.start], eos) for _ in range(B)]
    entries = {}             # walk inputs -> entry handle, shared by every session
    bound = [True] * B       # False once session_accept said UNBOUND: the fill would miss
    live = list(range(B))
    while live:
        for b in list(live):
            sid, row = sids[b], bitmask[b]
            if not bound[b] or v.session_fill(sid, row) < 0:     # the miss path
                mask, rem = v.session_walk_inputs(sid)
                key = (tuple(mask), rem)
                if key not in entries:
                    ci, blob = walker.walk_payload(rem, mask)
                    entries[key] = v.register_blob(blob, ci, repr(key).encode(), V)[0]
                v.session_bind(sid, entries[key])
                v.session_fill(sid, row)
            token = model.next_token(b, row)                      # sampled from the row
            res = v.session_accept(sid, token)
            assert res & OK, "a token of the row is always accepted"
            if model.takes_back(b):
                v.session_rollback(sid, 1)   # back to the configuration it was filled at
                bound[b] = True
            elif res & COMPLETE:
                live.remove(b)
            else:
                bound[b] = not res & UNBOUND
    # -- end of the serving loop

    failed = 0
    for b, sid in enumerate(sids):
        kidx, rem, status, n_generated, prev = v.session_state(sid)
        data = b"".join(vocab[t] for t in model.tokens[b][:n_generated])
        ok = status == COMPLETE_STATUS and data == DOCUMENTS[b].encode()
        failed += not ok
        print(f"sequence {b}: {n_generated} tokens, status {STATUS[status]}, "
              f"{'reproduced' if ok else 'DIFFERS'}: {data.decode()}")
        v.session_free(sid)
    st = v.session_stats()
    print(f"{st['accepts']} accepts, {model.taken_back} taken back by session_rollback; "
          f"fills: {st['fills_hit'] - st['binds']} at bound configurations, {st['binds']} "
          f"after a bind on the miss path; {len(entries)} entries walked and registered")
    print("every document reproduced" if not failed else f"FAILED: {failed} documents")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""The decoding demo's loop on gpt2: both drivers, a small batch, checked at every step.

Every document must parse and every replay must reproduce its document with each replayed
token in its row (the drivers record a failure otherwise). Beside that, every step is
followed by the kit's session model (explicit chain, fresh lexing, the LALR simulator), and
at sampled steps of every remainder kind the warm row is compared with:
- a cold row for the same configuration on a fresh pair of objects (the tokens so far
  accepted anew, the real remainder walked and registered under its own bytes, bound,
  filled): the fast path against the slow path over the whole system;
- the per-token model of the whole step (walk and CD pass: kit/fit.py) at the model's chain
  and remainder, with the end-of-sequence bit where the model's status may end;
- and the walk itself against the kit's walk model at the session's walk inputs.
"""


import numpy as np
import pytest

from kit import lalr  # noqa: E402
from kit.fit import TokenFit  # noqa: E402
from kit.model import model_walk, normalize_walk  # noqa: E402
from kit.sessions import ACCEPTING, GRAMMAR_END, Grammar, SessionModel  # noqa: E402

pytest.importorskip("tolm_core")
pytest.importorskip("lark")
pytest.importorskip("tiktoken")

from decoding import (Decoder, DecodingPair, RandomJson, Replay, generated,  # noqa: E402
                      tokenizer)
from decoding.driver import packed_row  # noqa: E402

VOCAB = "gpt2"
SAMPLE_AT = (1, 5, 20)  # which short-remainder steps of each kind are checked
MODEL_REMAINDER = 24  # the per-token models lex remainder + token in Python: keep it short


def remainder_kind(rem):
    if not rem:
        return "empty"
    if rem[:1] == b'"':
        return "escape" if b"\\" in rem[-2:] else "string"
    if rem[:1] in b"-0123456789":
        return "number"
    return "other"


class Checker:
    """The observer: follows every session with the model, checks sampled steps."""

    def __init__(self, pair):
        self.pair = pair
        kit = lalr.json_kit()
        self.grammar = Grammar(kit, list(pair.vocab))
        self.fit = TokenFit(kit)
        self.models = {}
        self.seen = {}
        self.sampled = {}

    def __call__(self, dec, slot):
        pair, v, job = self.pair, dec.v, slot.job
        m, fed = self.models.get(job.name, (None, 0))
        if m is None:
            m = SessionModel(self.grammar, pair.start_chain, pair.eos)
        for t in job.out[fed:]:
            assert m.accept(t), (job.name, t)
        self.models[job.name] = (m, len(job.out))
        kidx, rem, status = v.session_state(slot.sid)[:3]
        assert (rem, status) == (m.remainder, m.status), job.name
        if len(rem) > MODEL_REMAINDER:
            return
        kind = remainder_kind(rem)
        self.seen[kind] = self.seen.get(kind, 0) + 1
        if self.seen[kind] not in SAMPLE_AT:
            return
        self.sampled[kind] = self.sampled.get(kind, 0) + 1
        where = (job.name, len(job.out), rem)
        warm = np.array(slot.row)
        assert np.array_equal(warm, self.cold_row(job.out)), where

        may_end = m.status in (ACCEPTING, GRAMMAR_END)
        ids = self.fit.allowed_ids(m.chain, m.remainder, pair.vocab) + ([pair.eos] if may_end else [])
        assert np.array_equal(warm, packed_row(ids, pair.row_words)), where

        mask, walk_rem = v.session_walk_inputs(slot.sid)
        assert walk_rem == rem
        got = normalize_walk(pair.walker.walk(rem, mask))
        assert got == model_walk(pair.lexer, list(pair.vocab), rem, mask), where

    def cold_row(self, tokens):
        fresh = DecodingPair(VOCAB)
        v = fresh.verdicts
        sid = v.session_new(fresh.start_chain, fresh.eos)
        for t in tokens:
            assert v.session_accept(sid, t), t
        mask, rem = v.session_walk_inputs(sid)
        ci, blob = fresh.walker.walk_payload(rem, mask)
        handle = v.register_blob(blob, ci, b"cold " + rem, fresh.n_vocab)[0]
        v.session_bind(sid, handle)
        out = np.zeros(fresh.row_words, np.uint32)
        assert v.session_fill(sid, out) == handle
        return out


@pytest.fixture(scope="module")
def pair():
    return DecodingPair(VOCAB)


DRIVERS = {
    "random": lambda pair: RandomJson(pair, 6, seed=3, budget=40),
    "replay": lambda pair: Replay(
        [(n, t) for n, t in lalr.json_corpus() if n in ("config.json", "scalars.json", "number.json")]
        + generated(1, seed=5, scale=0.1),
        tokenizer(VOCAB)),
}


@pytest.mark.parametrize("driver", sorted(DRIVERS))
def test_decoding_loop(pair, driver):
    checker = Checker(pair)
    dec = Decoder(pair, batch=3, observe=checker, keep_outputs=True)
    drv = DRIVERS[driver](pair)
    report = dec.run(drv)
    assert report.failures == []
    assert report.docs == len(report.outputs) == (6 if driver == "random" else 4)
    assert report.tokens == len(report.accept) == len(report.warm) + len(report.miss)
    assert report.walks >= 1 and report.lookups == len(report.miss)
    assert set(checker.sampled) >= {"empty", "string", "other" if driver == "random" else "number"}
    if driver == "replay":
        assert [d for _, d in report.outputs] != [] and all(
            data == target for (_, data), (_, target, _) in zip(
                sorted(report.outputs), sorted(drv.jobs)))


def test_reset_interning_at_the_node_cap(pair):
    """A node cap below one document's nodes: the loop resets before every document, the
    sessions still open re-intern and are bound again, and every document still decodes."""
    dec = Decoder(pair, batch=2, node_cap=1)
    report = dec.run(Replay(lalr.json_corpus()[:4], tokenizer(VOCAB)))
    assert report.failures == []
    assert report.resets >= 3

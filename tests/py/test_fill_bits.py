"""fill_bits: packed rows written into the caller's u32 buffer.

Rows against a numpy model (the ci ids and the cd-passing ids set as bits, ids at or beyond
32 * w and negative ones dropped, the end-of-sequence bit per call) for every length that
matters; warm rows against a fresh object's, also once the row memo has been emptied; the
whole row at sampled corpus configurations against the per-token model over all of gpt2; one
table of buffers (formats, strides, dimensions, read-only, alignment); every refusal in its
order, each leaving `out` untouched and followed by a valid call.
"""

import array
import ctypes

import numpy as np
import pytest

from kit import lalr
from pass_helpers import EOS, Entries, check_raised, configs, ids_of, token_fit, verdicts
from walk_helpers import vocab

tolm_core = pytest.importorskip("tolm_core")
pytest.importorskip("lark")

NOT_U32 = "buffer contents are not compatible with u32"
MISALIGNED = "buffer contents are insufficiently aligned for u32"
READ_ONLY = "cannot write to read-only buffer"
NARROW = "out of range integral type conversion attempted"
FULL = len(vocab("gpt2")) // 32 + 1  # 1571 words hold every gpt2 id
FILL = 0xA5A5A5A5  # what `out` holds before a call, so every overwritten word shows


def model_row(ids, w, eos=-1):
    """The packed row by the rule: id i sets bit i & 31 of word i >> 5 when that word is
    inside the row; negative ids set nothing; the eos bit likewise."""
    row = np.zeros(w, np.uint32)
    ids = np.asarray(list(ids) + ([eos] if eos >= 0 else []), np.int64)
    ids = ids[(ids >= 0) & ((ids >> 5) < w)]
    np.bitwise_or.at(row, ids >> 5, np.left_shift(1, ids & 31).astype(np.uint32))
    return row


def json_kit():
    return lalr.json_kit()


def first_config(pred):
    return next(c for c in configs() if pred(c))


HAND_GROUP = ([], [], b"", [2**32 - 1, 70, 5, 5, 10**6, 2**31])


class Rows:
    """A verdicts object with three entries: the real walks at the start of a document and
    inside a string, and a hand-made one whose group ids include 2**32 - 1 (-1 as i32), ids
    past the vocabulary and duplicates. Built in the same order every time, so two of them
    have the same handles and nodes."""

    def __init__(self):
        self.v = verdicts("no lexicon")
        entries = Entries(self.v, "no lexicon")
        fit = token_fit("no lexicon")
        self.pairs = {}
        for name, (stack, rem) in [
            ("document start", first_config(lambda c: c[1] == b"")),
            ("inside a string", first_config(lambda c: c[1].startswith(b'"t'))),
        ]:
            h = entries.get(rem, fit.allowed(stack))[1]
            self.pairs[name] = (h, self.v.intern_chain(list(stack)))
        h = self.v.register([HAND_GROUP], [3, 40, 3])
        self.pairs["hand-made"] = (h, self.v.intern_chain([json_kit().tables.start]))

    def ids(self, name):
        """The row's ids as the other methods answer them: ci, then cd-passing."""
        h, k = self.pairs[name]
        return ids_of(self.v.hit_pass(h, k, -1))

    def fill(self, name, w, eos):
        out = np.full(w, FILL, np.uint32)
        self.v.fill_bits(*self.pairs[name], eos, out)
        return out


@pytest.fixture(scope="module")
def rows():
    return Rows()


ENTRY_NAMES = ["document start", "inside a string", "hand-made"]
ROW_CASES = [
    # (id, w, eos)
    ("w 0", 0, -1),
    ("w 0 with an eos id", 0, 5),
    ("one word", 1, 3),
    ("shorter than the vocabulary", 100, -1),
    ("shorter, the eos word beyond it", 100, EOS),
    ("just the vocabulary", FULL, EOS),
    ("the vocabulary, eos 37", FULL, 37),
    ("the vocabulary, no eos", FULL, -1),
    ("the vocabulary, eos -5", FULL, -5),
    ("longer than the vocabulary", 2000, 37),
    ("eos at 32 * w", 64, 32 * 64),
    ("eos at 32 * w - 1", 64, 32 * 64 - 1),
    ("eos 2**40", FULL, 2**40),
]


@pytest.mark.parametrize("name", ENTRY_NAMES)
@pytest.mark.parametrize("w, eos", [c[1:] for c in ROW_CASES], ids=[c[0] for c in ROW_CASES])
def test_rows_match_the_model(rows, name, w, eos):
    assert np.array_equal(rows.fill(name, w, eos), model_row(rows.ids(name), w, eos))


def test_one_pair_at_alternating_lengths(rows):
    ids = rows.ids("inside a string")
    for w, eos in [(100, -1), (2000, 37), (100, 37), (0, -1), (FULL, EOS), (2000, -1), (FULL, -1)]:
        assert np.array_equal(rows.fill("inside a string", w, eos), model_row(ids, w, eos)), w


def test_warm_rows_equal_a_fresh_objects_rows(rows):
    """Warm (the memo of this module's other calls; an eos call then one without) and after
    Memos.row has been emptied by 4,096 other pairs, against a fresh object."""
    fresh = Rows()
    assert fresh.pairs == rows.pairs

    def check():
        for name in ENTRY_NAMES:
            for w, eos in [(FULL, 37), (FULL, -1), (100, EOS), (2000, -1)]:
                assert np.array_equal(rows.fill(name, w, eos), fresh.fill(name, w, eos)), (
                    name, w, eos)

    check()
    # 4,097 more pairs: the hand-made entry at as many new nodes.
    h = rows.pairs["hand-made"][0]
    top = rows.v.intern_chain([json_kit().tables.start] * 4098)
    out = np.zeros(FULL, np.uint32)
    for k in range(top - 4096, top + 1):
        rows.v.fill_bits(h, k, -1, out)
    check()
    fresh = Rows()
    check()


# ---------------------------------------------------------------- the whole row, modelled

def remainder_kind(rem):
    if not rem:
        return "between lexemes"
    first = rem[:1]
    if first == b'"':
        return "in a string"
    if first in b"-0123456789":
        return "in a number"
    if first.isalpha():
        return "in a keyword"
    if first in b"{}[]:,":
        return "after punctuation"
    return "in whitespace"


def sampled_configs(per_kind=3):
    """Up to `per_kind` configurations of each kind of remainder, spread over the corpus."""
    by_kind = {}
    for c in configs():
        by_kind.setdefault(remainder_kind(c[1]), []).append(c)
    out = []
    for kind, cs in sorted(by_kind.items()):
        step = max(1, len(cs) // per_kind)
        out += [(f"{kind} {i}", c) for i, c in enumerate(cs[::step][:per_kind])]
    return out


ROW_CONFIGS = sampled_configs()


@pytest.mark.parametrize("config", [c for _, c in ROW_CONFIGS], ids=[i for i, _ in ROW_CONFIGS])
def test_row_is_the_token_models_allowed_set(config):
    """Every gpt2 token is in the row exactly when it fits the configuration by the
    per-token model: the walk's ci ids and the CD pass together, through fill_bits."""
    stack, rem = config
    fit = token_fit("no lexicon")
    tokens = vocab("gpt2")
    v = verdicts("no lexicon")
    h = Entries(v, "no lexicon").get(rem, fit.allowed(stack))[1]
    out = np.zeros(FULL, np.uint32)
    v.fill_bits(h, v.intern_chain(list(stack)), -1, out)
    want = fit.allowed_ids(stack, rem, tokens)
    assert np.array_equal(out, model_row(want, FULL))


# ---------------------------------------------------------------- buffers

W = 1600  # 40 x 40, for the 2-D cases


def logical(out):
    """The u32 items of `out` in C order."""
    if isinstance(out, memoryview):
        return np.array(out.tolist(), np.uint32).ravel()
    return np.array(out, np.uint32).ravel(order="C")


def snapshot(out):
    """The items of `out`, or None for an object without u32 items to compare."""
    try:
        return logical(out).tobytes()
    except (TypeError, ValueError):
        return None


def torch_int32(w):
    torch = pytest.importorskip("torch")
    return torch.full((w,), FILL - 2**32, dtype=torch.int32).numpy().view(np.uint32)


def misaligned(w):
    raw = np.zeros(4 * w + 4, np.uint8)
    return raw[1:4 * w + 1].view(np.uint32)


def read_only(w):
    out = np.full(w, FILL, np.uint32)
    out.flags.writeable = False
    return out


def every_second(w):
    base = np.full(2 * w, FILL, np.uint32)
    return base[::2], lambda: base[1::2]


def batch_row(w):
    batch = np.full((4, w), FILL, np.uint32)
    return batch[2], lambda: np.delete(batch, 2, axis=0)


# An int32 batch bitmask (what torch holds) taken as uint32: the batch viewed, then a row of
# it, or a row viewed.
def int32_batch_viewed_row(w):
    batch = np.full((4, w), FILL - 2**32, np.int32).view(np.uint32)
    return batch[2], lambda: np.delete(batch, 2, axis=0)


def int32_row_viewed(w):
    batch = np.full((4, w), FILL - 2**32, np.int32)
    return batch[2].view(np.uint32), lambda: np.delete(batch.view(np.uint32), 2, axis=0)


def alone(make):
    return lambda w: (make(w), None)


# (id, make(w) -> (out, the items around it that must keep FILL, or None), error (type,
# text, or None for the interpreter's own) or None for a buffer that is written)
BUFFER_CASES = [
    ("native uint32", alone(lambda w: np.full(w, FILL, np.uint32)), None),
    ("int32 viewed as uint32", alone(lambda w: np.full(w, FILL - 2**32, np.int32).view(np.uint32)),
     None),
    ("little-endian mark", alone(lambda w: np.full(w, FILL, np.dtype("u4").newbyteorder("<"))),
     None),
    ("memoryview cast @I", alone(lambda w: memoryview(bytearray(4 * w)).cast("@I")), None),
    ("array of I", alone(lambda w: array.array("I", [FILL] * w)), None),
    ("every second item", every_second, None),
    ("reversed", alone(lambda w: np.full(w, FILL, np.uint32)[::-1]), None),
    ("2-D", alone(lambda w: np.full((40, w // 40), FILL, np.uint32)), None),
    ("2-D Fortran order", alone(lambda w: np.full((40, w // 40), FILL, np.uint32, order="F")),
     None),
    ("a row of a batch", batch_row, None),
    ("a row of an int32 batch viewed as uint32", int32_batch_viewed_row, None),
    ("an int32 batch row viewed as uint32", int32_row_viewed, None),
    ("torch int32 as vLLM passes it", alone(torch_int32), None),
    ("read-only numpy", alone(read_only), (BufferError, READ_ONLY)),
    ("bytes-backed memoryview", alone(lambda w: memoryview(bytes(4 * w)).cast("I")),
     (BufferError, READ_ONLY)),
    ("offset 1", alone(misaligned), (BufferError, MISALIGNED)),
    ("big-endian", alone(lambda w: np.full(w, FILL, ">u4")), (BufferError, NOT_U32)),
    ("uint8", alone(lambda w: np.full(4 * w, 7, np.uint8)), (BufferError, NOT_U32)),
    ("int32", alone(lambda w: np.full(w, 7, np.int32)), (BufferError, NOT_U32)),
    ("float32", alone(lambda w: np.full(w, 7, np.float32)), (BufferError, NOT_U32)),
    ("L of item size 8", alone(lambda w: array.array("L", [7] * w)), (BufferError, NOT_U32)),
    ("uint64", alone(lambda w: np.full(w, 7, np.uint64)), (BufferError, NOT_U32)),
    ("bytearray", alone(lambda w: bytearray(4 * w)), (BufferError, NOT_U32)),
    ("0-d uint32 (no shape)", alone(lambda w: np.array(FILL, np.uint32)),
     (BufferError, "shape is null")),
    ("ctypes u32 array (no strides)", alone(lambda w: (ctypes.c_uint32 * w)(*([FILL] * w))),
     (BufferError, "strides is null")),
    ("a list", alone(lambda w: [0] * w), (TypeError, None)),
    ("None", alone(lambda w: None), (TypeError, None)),
]


@pytest.mark.parametrize("eos", [-1, 37, W * 32 - 1], ids=["no eos", "eos 37", "eos last bit"])
@pytest.mark.parametrize("make, error", [c[1:] for c in BUFFER_CASES],
                         ids=[c[0] for c in BUFFER_CASES])
def test_buffers(rows, make, error, eos):
    out, around = make(W)
    before = snapshot(out)
    h, k = rows.pairs["inside a string"]
    if error is None:
        assert rows.v.fill_bits(h, k, eos, out) is None
        assert np.array_equal(logical(out), model_row(rows.ids("inside a string"), W, eos))
    else:
        exc, text = error
        with pytest.raises(exc) as e:
            rows.v.fill_bits(h, k, eos, out)
        check_raised(e, exc, text)
        assert not str(e.value).startswith("argument")  # out's errors are its own
        assert snapshot(out) == before  # untouched
    if around is not None:
        assert (around() == FILL).all()


# ---------------------------------------------------------------- refusals

def foreign_node(v):
    return v.intern_chain([json_kit().tables.start, json_kit().tables.n_states])


def ok_out():
    return np.full(8, FILL, np.uint32)


def read_only_out():
    return read_only(8)


def u8_out():
    return np.full(32, 7, np.uint8)


# (id, args from (v, handle, kidx) -> (handle, kidx, eos_id, out) or a shorter tuple,
# exception, text: whole, a prefix when it ends in ": ", or None for the interpreter's own)
ERROR_CASES = [
    ("handle before out", lambda v, h, k: ("h", k, -1, u8_out()), TypeError, "argument 'handle': "),
    ("kidx before out", lambda v, h, k: (h, 2**32, -1, u8_out()), OverflowError, NARROW),
    ("eos_id before out", lambda v, h, k: (h, k, 2**63, u8_out()), OverflowError, None),
    ("a str eos_id", lambda v, h, k: (h, k, "1", ok_out()), TypeError, "argument 'eos_id': "),
    ("out before the handle", lambda v, h, k: (h + 1, k, -1, u8_out()), BufferError, NOT_U32),
    ("out before the kidx", lambda v, h, k: (h, 10**6, -1, misaligned(8)), BufferError, MISALIGNED),
    ("out without a buffer", lambda v, h, k: (h + 1, k, -1, "abcd"), TypeError,
     "a bytes-like object is required, not 'str'"),
    ("handle before kidx", lambda v, h, k: (h + 1, 10**6, -1, ok_out()), ValueError,
     "unknown entry handle"),
    ("a handle whose low 32 bits are valid", lambda v, h, k: (h + 2**32, k, -1, ok_out()),
     ValueError, "unknown entry handle"),
    ("unknown kidx", lambda v, h, k: (h, v.intern_count(), -1, ok_out()), ValueError,
     "unknown kidx"),
    ("a chain past the tables", lambda v, h, k: (h, foreign_node(v), -1, ok_out()), ValueError,
     None),
    ("handle before read-only", lambda v, h, k: (h + 1, k, -1, read_only_out()), ValueError,
     "unknown entry handle"),
    ("kidx before read-only", lambda v, h, k: (h, 10**6, 3, read_only_out()), ValueError,
     "unknown kidx"),
    ("read-only last", lambda v, h, k: (h, k, 3, read_only_out()), BufferError, READ_ONLY),
]


@pytest.mark.parametrize("make_args, exc, text", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_refusals_in_order_leave_out_untouched(make_args, exc, text):
    v = json_kit().verdicts()
    h = v.register([([], [], b"", [9])], [1])
    k = v.intern_chain([json_kit().tables.start])
    args = make_args(v, h, k)
    out = args[3] if len(args) > 3 else None
    before = snapshot(out) if out is not None else None
    count = v.intern_count()
    with pytest.raises(exc) as e:
        v.fill_bits(*args)
    check_raised(e, exc, text)
    if before is not None:
        assert snapshot(out) == before
    assert v.intern_count() == count
    # A valid call: nothing poisoned, and the row is the model's.
    good = ok_out()
    assert v.fill_bits(h, k, 3, good) is None
    assert np.array_equal(good, model_row([1, 9], 8, 3))



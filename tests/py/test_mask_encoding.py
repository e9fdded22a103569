"""encode_mask and entry_id_hex: against a plain Python model of the three forms and
hashlib's BLAKE2b, the fixed cases of the encoding (ties, duplicates, V = 0) and the checks in
their order. Their signatures and argument forms are in test_surface.py's table."""

import hashlib
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from pass_helpers import check_raised

tolm_core = pytest.importorskip("tolm_core")
encode_mask, entry_id_hex = tolm_core.encode_mask, tolm_core.entry_id_hex

CI_LENGTH = "ci byte buffer length must be a multiple of 4 (i32-le ids)"
TAG_LIST, TAG_COMPLEMENT, TAG_BITMAP = 0, 1, 2


def ci(*ids):
    return struct.pack(f"<{len(ids)}i", *ids)


def model_encode(ids, v):
    """The smallest of the three forms, ties to the list, then the complement."""
    for i in ids:
        if i < 0 or i >= v:
            raise ValueError(f"ci id {i} outside vocab {v}")
    n = len(ids)
    size_list, size_comp, size_bits = 4 * n, 4 * (v - n), (v + 7) // 8
    if size_comp < size_list:
        tag = TAG_BITMAP if size_bits < size_comp else TAG_COMPLEMENT
    else:
        tag = TAG_BITMAP if size_bits < size_list else TAG_LIST
    if tag == TAG_LIST:
        return tag, ci(*sorted(ids))
    if tag == TAG_COMPLEMENT:
        present = set(ids)
        return tag, ci(*(i for i in range(v) if i not in present))
    bitmap = bytearray(size_bits)
    for i in ids:
        bitmap[i >> 3] |= 1 << (i & 7)
    return tag, bytes(bitmap)


def model_entry_id(key, ids, v):
    tag, payload = model_encode(ids, v)
    return hashlib.blake2b(key + bytes([tag]) + payload, digest_size=16).hexdigest(), tag


@st.composite
def id_lists(draw):
    """(ids, V): sparse, dense (near the complement) and tie-sized lists, unsorted, with
    duplicates, empty; and long unsorted lists over wide vocabularies (the list form, sorted
    in one to three radix passes)."""
    if draw(st.integers(0, 5)) == 0:
        n = draw(st.integers(64, 3000))
        v = draw(st.sampled_from([32 * n, 2**11 + 1, 2**16, 2**22 + 3, 2**31 - 1]))
        v = max(v, 32 * n)
        return draw(st.lists(st.integers(0, v - 1), min_size=n, max_size=n)), v
    v = draw(st.integers(0, 2500))
    if v == 0:
        return [], 0
    kind = draw(st.sampled_from(["sparse", "dense", "list tie", "complement tie", "sorted"]))
    ids_of = st.integers(0, v - 1)
    if kind == "sparse":
        ids = draw(st.lists(ids_of, max_size=60))
    elif kind == "dense":
        missing = set(draw(st.lists(ids_of, max_size=12)))
        ids = [i for i in range(v) if i not in missing] + draw(st.lists(ids_of, max_size=4))
        ids = draw(st.permutations(ids))
    elif kind == "list tie":  # 4n around (V + 7) // 8
        n = max(0, (v + 7) // 32 + draw(st.integers(-1, 1)))
        ids = draw(st.lists(ids_of, min_size=n, max_size=n))
    elif kind == "complement tie":  # 4 (V - n) around (V + 7) // 8
        n = min(v, max(0, v - (v + 7) // 32 + draw(st.integers(-1, 1))))
        ids = draw(st.permutations(range(v)))[:n]
    else:
        ids = sorted(draw(st.lists(ids_of, max_size=200)))
    return list(ids), v


@settings(max_examples=400, deadline=None)
@given(id_lists())
def test_encode_mask_matches_the_model(case):
    ids, v = case
    assert encode_mask(ci(*ids), v) == model_encode(ids, v)


@settings(max_examples=200, deadline=None)
@given(st.sampled_from([0, 1, 127, 128, 129, 300]), st.randoms(use_true_random=False), id_lists())
def test_entry_id_hex_matches_blake2b(key_len, rnd, case):
    ids, v = case
    key = bytes(rnd.getrandbits(8) for _ in range(key_len))
    hex_id, tag = entry_id_hex(key, ci(*ids), v)
    assert (hex_id, tag) == model_entry_id(key, ids, v)
    assert len(hex_id) == 32 and hex_id == hex_id.lower()


ENCODE_CASES = [
    ("no ids", [], 100, TAG_LIST, b""),
    ("no ids, no vocabulary", [], 0, TAG_LIST, b""),
    ("V 8, ids 0-3: bitmap under two equal lists", [0, 1, 2, 3], 8, TAG_BITMAP, b"\x0f"),
    ("V 1000, 3 1: sorted list", [3, 1], 1000, TAG_LIST, ci(1, 3)),
    ("V 100, all but 5: complement", [i for i in range(100) if i != 5], 100, TAG_COMPLEMENT, ci(5)),
    ("V 64, two ids: list wins the tie with the bitmap", [0, 1], 64, TAG_LIST, ci(0, 1)),
    ("V 64, 62 ids: complement wins the tie with the bitmap", list(range(2, 64)), 64,
     TAG_COMPLEMENT, ci(0, 1)),
    ("V 4, duplicates: complement past its estimate", [0, 0, 0, 1], 4, TAG_COMPLEMENT, ci(2, 3)),
    ("V 10, 1 1: bitmap", [1, 1], 10, TAG_BITMAP, b"\x02\x00"),
    ("sorted input kept, duplicates kept", [2, 2, 9], 10**6, TAG_LIST, ci(2, 2, 9)),
]


@pytest.mark.parametrize("ids, v, tag, payload", [c[1:] for c in ENCODE_CASES],
                         ids=[c[0] for c in ENCODE_CASES])
def test_encode_mask_cases(ids, v, tag, payload):
    got = encode_mask(ci(*ids), v)
    assert got == (tag, payload)
    assert type(got[0]) is int and type(got[1]) is bytes


@pytest.mark.parametrize("key, ids, v, message", [
    (b"k", [], 10, b"k\x00"),
    (b"key", [5], 1000, b"key\x00\x05\x00\x00\x00"),
    (b"x" * 128, [], 3, b"x" * 128 + b"\x00"),  # a full first block, then the tag
], ids=["one-byte key, no ids", "key and one id", "128-byte key"])
def test_entry_id_hex_hashes_key_tag_payload(key, ids, v, message):
    assert entry_id_hex(key, ci(*ids), v) == (
        hashlib.blake2b(message, digest_size=16).hexdigest(), 0)


V_BOUND = "vocab_size 2305843009213693952 exceeds the mask encoding's bound of 2305843009213693951"

ERROR_CASES = [
    # (id, function, positional args, exception, text: whole, a prefix when it ends in ": ", or
    # None for the interpreter's own)
    ("encode: bytearray ci", encode_mask, (bytearray(4), 10), TypeError,
     "argument 'ci': 'bytearray' object cannot be cast as 'bytes'"),
    ("encode: str ci", encode_mask, ("abcd", 10), TypeError,
     "argument 'ci': 'str' object cannot be cast as 'bytes'"),
    ("encode: negative vocab_size", encode_mask, (ci(1), -1), OverflowError, None),
    ("encode: vocab_size of 2**64", encode_mask, (ci(1), 2**64), OverflowError, None),
    ("encode: float vocab_size", encode_mask, (ci(1), 10.0), TypeError, "argument 'vocab_size': "),
    ("encode: vocab_size before the ci length", encode_mask, (b"12345", -1), OverflowError, None),
    ("encode: 5-byte ci", encode_mask, (b"12345", 10), ValueError, CI_LENGTH),
    ("encode: id equal to V", encode_mask, (ci(3, 10), 10), ValueError, "ci id 10 outside vocab 10"),
    ("encode: -1", encode_mask, (ci(-1), 10), ValueError, "ci id -1 outside vocab 10"),
    ("encode: the first bad id is named", encode_mask, (ci(1, 12, -3), 10), ValueError,
     "ci id 12 outside vocab 10"),
    ("encode: V of 0 refuses every id", encode_mask, (ci(0), 0), ValueError, "ci id 0 outside vocab 0"),
    ("encode: range before the V bound", encode_mask, (ci(-1), 2**61), ValueError,
     "ci id -1 outside vocab 2305843009213693952"),
    ("encode: V bound with no ids", encode_mask, (b"", 2**61), ValueError, V_BOUND),
    ("id: key_repr named before ci", entry_id_hex, (bytearray(1), bytearray(4), 10), TypeError,
     "argument 'key_repr': 'bytearray' object cannot be cast as 'bytes'"),
    ("id: ci", entry_id_hex, (b"k", [1, 2], 10), TypeError,
     "argument 'ci': 'list' object cannot be cast as 'bytes'"),
    ("id: vocab_size", entry_id_hex, (b"k", b"", None), TypeError, "argument 'vocab_size': "),
    ("id: 6-byte ci", entry_id_hex, (b"k", b"123456", 10), ValueError, CI_LENGTH),
    ("id: range", entry_id_hex, (b"k", ci(10), 10), ValueError, "ci id 10 outside vocab 10"),
]


@pytest.mark.parametrize("func, args, exc, text", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_errors_in_order(func, args, exc, text):
    with pytest.raises(exc) as e:
        func(*args)
    check_raised(e, exc, text)
    # A valid call right after.
    assert encode_mask(ci(2, 0), 1000) == (TAG_LIST, ci(0, 2))



"""register, register_bytes and register_blob: handles from one sequence, dedup by entry id
(register_blob only, first writer wins), real walks registered both ways, every check in
its order (each followed by a valid call on the same object), concurrent registration, and
the interpreter lock released for the blob's core."""

import itertools
import struct

import pytest

from pass_helpers import check_raised
from walk_helpers import (REMAINDERS, calls_until_another_thread_runs, in_threads, lexer, masks,
                          other_thread_ran_during, trie, vocab)

tolm_core = pytest.importorskip("tolm_core")
RustVerdicts, RustWalker = tolm_core.RustVerdicts, tolm_core.RustWalker

CI_LENGTH = "ci byte buffer length must be a multiple of 4 (i32-le ids)"
NARROW = "out of range integral type conversion attempted"
STR_REFUSAL = "a str cannot be taken as a sequence of values"
EMPTY_BLOB = b"\x01\x01\x00\x00\x00\x00\x00\x00\x00"


def ci(*ids):
    return struct.pack(f"<{len(ids)}i", *ids)


def blob_of(groups, width=1):
    """A v7 blob of (events [(mask words, _)], segments, tail, ids) groups."""
    out = [struct.pack("<BII", 1, width, len(groups))]
    for events, segments, tail, ids in groups:
        out.append(struct.pack("<I", len(events)))
        for (mask, _), seg in zip(events, segments):
            out.append(struct.pack(f"<{width}QI", *(list(mask) + [0] * width)[:width], len(seg)) + seg)
        out.append(struct.pack("<I", len(tail)) + tail)
        out.append(struct.pack(f"<I{len(ids)}I", len(ids), *ids))
    return b"".join(out)


def verdicts(n_terminals=None, lexicon=None):
    """A RustVerdicts with the JSON lexer as its session scanner and no LALR states."""
    lx = lexer()
    return RustVerdicts(b"", b"", 0, n_terminals or lx.n_terminals, b"", 0, [], 0, lx.ignored_mask,
                        lx.literal_mask, lx.trans, lx.live, lx.dfa_start, lexicon)


GROUP = ([([1 << 9], 3)], [b'"a"'], b'"b', [5, 6])
OTHER_GROUP = ([], [], b"1", [7])


def test_handles_come_from_one_sequence():
    v = verdicts()
    assert v.register([], []) == 0
    assert v.register_bytes([GROUP], ci(1)) == 1
    assert v.register_blob(blob_of([GROUP]), ci(1), b"k", 10)[0] == 2
    assert v.register([GROUP], [1]) == 3


def test_register_blob_dedups_by_entry_id():
    v = verdicts()
    assert v.register([], []) == 0
    first = v.register_blob(blob_of([GROUP]), ci(3, 1), b"k", 1000)
    assert first[0] == 1
    assert v.register_blob(blob_of([GROUP]), ci(3, 1), b"k", 1000) == first
    # Same key and ci, another blob: the first handle, this call's group count.
    assert v.register_blob(blob_of([GROUP, OTHER_GROUP, GROUP]), ci(3, 1), b"k", 1000) == (
        1, first[1], first[2], 3)
    # The same ids in another order encode the same: the same entry id.
    assert v.register_blob(EMPTY_BLOB, ci(1, 3), b"k", 1000)[0] == 1
    # Another key, or another vocabulary size that changes the encoding: new entries.
    assert v.register_blob(blob_of([GROUP]), ci(3, 1), b"k2", 1000)[0] == 2
    assert v.register_blob(blob_of([GROUP]), ci(3, 1), b"k", 4)[:3:2] == (3, 2)  # a bitmap
    assert v.register([], []) == 4


def test_register_and_register_bytes_never_dedup():
    v = verdicts()
    assert [v.register_bytes([GROUP], ci(1, 2)) for _ in range(3)] == [0, 1, 2]
    # Their entries have no entry id: register_blob of the same content adds one.
    assert v.register_blob(blob_of([GROUP]), ci(1, 2), b"k", 10)[0] == 3
    assert v.register([GROUP], [1, 2]) == 4


def grid():
    lx = lexer()
    for rid, rem in REMAINDERS:
        for mid, mask in masks(lx):
            yield f"{rid}, {mid}", rem, mask


def test_real_walks_register_both_ways():
    """Every walk of the grid through both methods: the blob holds the walk's groups, the
    entry id is entry_id_hex's, and each way adds its own entry."""
    walker = lexer().walker(trie("gpt2"))
    v = verdicts()
    n_vocab = len(vocab("gpt2"))
    expect = 0
    for name, rem, mask in grid():
        ci_bytes, groups = walker.walk(rem, mask)
        ci_payload, blob = walker.walk_payload(rem, mask)
        assert ci_payload == ci_bytes, name
        key = name.encode()
        assert v.register_bytes(groups, ci_bytes) == expect, name
        assert v.register(groups, list(struct.unpack(f"<{len(ci_bytes) // 4}i", ci_bytes))) == expect + 1
        handle, hex_id, tag, n_groups = v.register_blob(blob, ci_bytes, key, n_vocab)
        assert (handle, n_groups) == (expect + 2, len(groups)), name
        assert (hex_id, tag) == tolm_core.entry_id_hex(key, ci_bytes, n_vocab), name
        assert v.register_blob(blob, ci_bytes, key, n_vocab) == (handle, hex_id, tag, n_groups)
        expect += 3


def test_blob_of_another_width_is_refused():
    lx = lexer()
    args = list(lx.walker_args(trie("gpt2")))
    args[3] = 100  # the same scanner over 100 terminals: width 2
    walker = RustWalker(*args)
    assert walker.width == 2
    ci_bytes, blob = walker.walk_payload(b"12", lx.mask(*lx.names))
    v = verdicts()
    with pytest.raises(ValueError) as e:
        v.register_blob(blob, ci_bytes, b"k", 10**6)
    assert str(e.value) == "v7 blob width 2 != kernel width 1"
    assert verdicts(100).register_blob(blob, ci_bytes, b"k", 10**6)[0] == 0
    assert v.register([], []) == 0


EV = ([1], 1)
ERROR_CASES = [
    # (id, method, args, exception, text: whole, a prefix when it ends in ": ", or None for
    # the interpreter's own)
    ("register: a group as a list", "register", ([[[], [], b"", []]], []), TypeError,
     "argument 'groups': 'list' object cannot be cast as 'tuple'"),
    ("register: an event as a list", "register", ([([[[1], 1]], [b"a"], b"", [])], []), TypeError,
     "argument 'groups': 'list' object cannot be cast as 'tuple'"),
    ("register: a group of 3", "register", ([([], [], b"")], []), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    ("register: an event of 3", "register", ([([([1], 1, 2)], [b"a"], b"", [])], []), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ("register: str groups", "register", ("ab", []), TypeError, "argument 'groups': " + STR_REFUSAL),
    ("register: str events", "register", ([("ab", [], b"", [])], []), TypeError,
     "argument 'groups': " + STR_REFUSAL),
    ("register: str segments", "register", ([([], "ab", b"", [])], []), TypeError,
     "argument 'groups': " + STR_REFUSAL),
    ("register: str tail", "register", ([([], [], "ab", [])], []), TypeError,
     "argument 'groups': " + STR_REFUSAL),
    ("register: str ci_ids", "register", ([], "ab"), TypeError, "argument 'ci_ids': " + STR_REFUSAL),
    ("register: groups before ci_ids", "register", ("ab", "cd"), TypeError,
     "argument 'groups': " + STR_REFUSAL),
    ("register: a negative mask word", "register", ([([([-1], 1)], [b"a"], b"", [])], []),
     OverflowError, None),
    ("register: a float mask word", "register", ([([([1.0], 1)], [b"a"], b"", [])], []), TypeError,
     "argument 'groups': "),
    ("register: an event length of 2**32", "register", ([([([1], 2**32)], [b"a"], b"", [])], []),
     OverflowError, NARROW),
    ("register: a segment byte of 256", "register", ([([EV], [[256]], b"", [])], []),
     OverflowError, NARROW),
    ("register: a group id of 2**32", "register", ([([], [], b"", [2**32])], []), OverflowError,
     NARROW),
    ("register: a ci id of 2**31", "register", ([], [2**31]), OverflowError, None),
    ("register: a negative ci id", "register", ([GROUP], [3, -5, -1]), ValueError,
     "ci id -5 is negative"),
    ("register: events without segments", "register", ([([EV], [], b"a", [1])], [1]), ValueError,
     "events/segments length mismatch"),
    ("register: the mismatch before a negative id", "register", ([GROUP, ([EV, EV], [b"a"], b"", [])],
                                                                 [-1]), ValueError,
     "events/segments length mismatch"),
    ("bytes: a bytearray ci", "register_bytes", ([], bytearray(4)), TypeError,
     "argument 'ci': 'bytearray' object cannot be cast as 'bytes'"),
    ("bytes: groups before ci", "register_bytes", ("ab", bytearray(4)), TypeError,
     "argument 'groups': " + STR_REFUSAL),
    ("bytes: 6-byte ci before a mismatch", "register_bytes", ([([EV], [], b"", [])], b"123456"),
     ValueError, CI_LENGTH),
    ("bytes: a negative ci id", "register_bytes", ([GROUP], ci(4, -1)), ValueError,
     "ci id -1 is negative"),
    ("blob: a bytearray blob", "register_blob", (bytearray(EMPTY_BLOB), b"", b"", 10), TypeError,
     "argument 'blob': 'bytearray' object cannot be cast as 'bytes'"),
    ("blob: blob before ci", "register_blob", (None, "x", b"", 10), TypeError,
     "argument 'blob': 'NoneType' object cannot be cast as 'bytes'"),
    ("blob: a str ci", "register_blob", (EMPTY_BLOB, "abcd", b"", 10), TypeError,
     "argument 'ci': 'str' object cannot be cast as 'bytes'"),
    ("blob: a list key_repr", "register_blob", (EMPTY_BLOB, b"", [1], 10), TypeError,
     "argument 'key_repr': 'list' object cannot be cast as 'bytes'"),
    ("blob: a negative vocab_size before the blob", "register_blob", (b"", b"", b"", -1),
     OverflowError, None),
    ("blob: a str vocab_size", "register_blob", (EMPTY_BLOB, b"", b"", "10"), TypeError,
     "argument 'vocab_size': "),
    ("blob: empty", "register_blob", (b"", b"", b"", 10), ValueError, "unknown v7 blob version: none"),
    ("blob: version 0", "register_blob", (b"\x00", b"", b"", 10), ValueError,
     "unknown v7 blob version: 0"),
    ("blob: version 2", "register_blob", (b"\x02" + EMPTY_BLOB[1:], b"", b"", 10), ValueError,
     "unknown v7 blob version: 2"),
    ("blob: 3 bytes", "register_blob", (b"\x01\x01\x00", b"", b"", 10), ValueError,
     "truncated v7 blob"),
    ("blob: 6 bytes of width 3", "register_blob", (b"\x01\x03\x00\x00\x00\x00", b"", b"", 10),
     ValueError, "v7 blob width 3 != kernel width 1"),
    ("blob: 6 bytes of width 1", "register_blob", (b"\x01\x01\x00\x00\x00\x00", b"", b"", 10),
     ValueError, "truncated v7 blob"),
    ("blob: 2**32 - 1 groups in 13 bytes", "register_blob",
     (b"\x01\x01\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00", b"", b"", 10), ValueError,
     "truncated v7 blob"),
    ("blob: a trailing byte", "register_blob", (EMPTY_BLOB + b"\x00", b"", b"", 10), ValueError,
     "v7 blob trailing bytes"),
    ("blob: truncated before a bad ci length", "register_blob",
     (blob_of([GROUP])[:-1], b"123456", b"", 10), ValueError, "truncated v7 blob"),
    ("blob: 6-byte ci", "register_blob", (blob_of([GROUP]), b"123456", b"", 10), ValueError,
     CI_LENGTH),
    ("blob: id equal to vocab_size", "register_blob", (EMPTY_BLOB, ci(2, 10, 11), b"", 10),
     ValueError, "ci id 10 outside vocab 10"),
    ("blob: id -1", "register_blob", (EMPTY_BLOB, ci(-1), b"", 10), ValueError,
     "ci id -1 outside vocab 10"),
    ("blob: vocab_size past the encoding's bound", "register_blob", (EMPTY_BLOB, b"", b"", 2**61),
     ValueError,
     "vocab_size 2305843009213693952 exceeds the mask encoding's bound of 2305843009213693951"),
]


@pytest.mark.parametrize("method, args, exc, text", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_errors_in_order_store_nothing(method, args, exc, text):
    v = verdicts()
    with pytest.raises(exc) as e:
        getattr(v, method)(*args)
    check_raised(e, exc, text)
    # A valid call on the same object: nothing was stored, and the object still works.
    assert v.register_blob(blob_of([GROUP]), ci(1), b"k", 10)[0] == 0
    assert v.register([], []) == 1


def test_group_fields_accept_their_forms():
    """Tuples, ranges and bytearrays where sequences and byte strings are taken; masks of
    any length; lengths that disagree with the segments; group ids up to 2**32 - 1."""
    v = verdicts()
    groups = [
        ([([1, 2, 3], 99), ((), 0)], (b"a", bytearray(b"b")), [34, 98], range(3)),
        ((), [], b"", [2**32 - 1]),
    ]
    assert v.register(groups, (1, 2)) == 0
    assert v.register_bytes(tuple(groups), ci()) == 1


def test_threads_registering_one_blob_get_one_handle():
    v = verdicts()
    blob, ci_bytes = blob_of([GROUP] * 50), ci(*range(0, 5000, 3))
    n = 8
    results = [None] * n

    def run(i):
        results[i] = v.register_blob(blob, ci_bytes, b"shared", 6000)

    in_threads(n, run)
    assert len(set(results)) == 1 and results[0][0] == 0 and results[0][3] == 50
    assert v.register([], []) == 1  # exactly one entry was added


def large_blob(n_groups):
    """One group repeated: an event, a segment, a tail and an id."""
    group = struct.pack("<IQI", 1, 1 << 9, 3) + b'"a"' + struct.pack("<I", 2) + b'"b' + struct.pack("<II", 1, 5)
    return struct.pack("<BII", 1, 1, n_groups) + group * n_groups


def test_register_blob_releases_the_interpreter_lock():
    v = verdicts()
    blob = large_blob(400_000)
    # register_bytes holds the lock throughout: the probe must see nothing there.
    big_ci = ci(*range(0, 2_000_000, 7))
    assert not other_thread_ran_during(lambda: v.register_bytes([], big_ci))
    keys = itertools.count()
    assert calls_until_another_thread_runs(
        lambda: v.register_blob(blob, b"", b"k%d" % next(keys), 10))

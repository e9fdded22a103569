"""A plain Python model of the verdict kernel's VGroup build, and the fixture
that checks the kernel against it on real walk results.

A verdicts object turns every CD group of a walk into a VGroup with its own
lexicon, masks and session scanner (a dense DFA): per event the candidates
its lexicon admits for the event's lexeme and the ignored fallback taken from
the unfiltered candidates (literals first); for the pending tail whether the
session scanner dies on it and, if not, the live terminals its lexicon
prefixes admit and whether one of them is ignored.

The fixture (tests/cpp/data/vgroups_json_gpt2.bin) holds the inputs, the v7
blobs of real walks of gpt2 through the JSON lexer, and this model's answer
for every (object, blob) case; tests/cpp/verdicts/vgroups_test.cc builds the
kernel's VGroups from the same inputs and compares. Regenerate it with
    cd tests && PYTHONPATH=../build/py python -m kit.vgroups
(test_vgroups_fixture.py fails when it is stale).
"""

import struct
from dataclasses import dataclass, field
from pathlib import Path

from .lexers import DenseLexer, JSON_TERMINALS, Terminal, from_words, iter_bits, lowest_bit, to_words
from .model import Lexicon

TAIL_NONE, TAIL_DEAD, TAIL_LIVE = 0, 1, 2

FIXTURE = Path(__file__).resolve().parents[1] / "cpp" / "data" / "vgroups_json_gpt2.bin"
MAGIC = b"VGRP"
VERSION = 1


@dataclass
class VerdictScanner:
    """The part of a verdicts object build_vgroups reads: session scanner,
    masks (ints) and lexicon ({terminal: [lexemes]} or None)."""
    trans: list            # rows of 256 next states, -1 dead
    live: list             # live terminal bits per state
    dfa_start: int
    ignored: int
    literal: int
    n_terminals: int
    lexicon: dict = None

    @property
    def width(self):
        w = -(-self.n_terminals // 64)
        return next(x for x in (1, 2, 4, 8) if w <= x)


def model_vgroups(obj, groups):
    """VGroups of `groups` ((events [(mask words, len)], segments, tail, ids)
    tuples) as (events [(mask bits, ignored_term)], tail_kind, tail_ignored,
    tail_mask bits, ids bytes)."""
    lex = Lexicon(obj.lexicon)
    keep = (1 << (64 * obj.width)) - 1
    out = []
    for events, segments, tail, ids in groups:
        if len(events) != len(segments):
            raise ValueError("events/segments length mismatch")
        vevents = []
        for (mask, _), seg in zip(events, segments):
            cand = from_words(mask) & keep
            admitted = sum(1 << t for t in iter_bits(cand) if lex.admits(t, seg))
            ignored = cand & obj.ignored
            term = lowest_bit(ignored & obj.literal)
            if term < 0:
                term = lowest_bit(ignored)
            vevents.append((admitted, term))
        kind, tail_ignored, tail_mask = TAIL_NONE, False, 0
        if tail:
            s = obj.dfa_start
            for b in tail:
                s = obj.trans[s][b]
                if s < 0:
                    break
            if s < 0:
                kind = TAIL_DEAD
            else:
                live = obj.live[s]
                kind, tail_ignored = TAIL_LIVE, bool(live & obj.ignored)
                tail_mask = sum(1 << t for t in iter_bits(live) if lex.prefix_ok(t, bytes(tail)))
        out.append((vevents, kind, tail_ignored, tail_mask, struct.pack(f"<{len(ids)}I", *ids)))
    return out


def verdict_scanner(lexer, n_terminals=None, lexicon=None, ignored=None):
    return VerdictScanner(lexer._trans, lexer._live, lexer.dfa_start,
                          lexer.ignored_bits if ignored is None else ignored,
                          lexer.literal_bits, n_terminals or lexer.n_terminals, lexicon)


# -- the fixture's cases

def _json_index(name):
    return [t.name for t in JSON_TERMINALS].index(name)


TRUE, NULL, COMMA, STRING, NUMBER, WS = (
    _json_index(n) for n in ("TRUE", "NULL", "COMMA", "STRING", "NUMBER", "WS"))

# A walker lexicon (keys within the width): a restricted keyword, a terminal that admits
# nothing, and short lists for strings and numbers.
WALK_LEXICON = {
    TRUE: [b"true"],
    NULL: [],
    STRING: [b'""', b'"a"', b'"ab"', b'"abc"'],
    NUMBER: [b"0", b"1", b"12", b"123"],
}
# The verdicts object's may differ: numbers and strings whose walk lexemes are only prefixes
# of its own, the ignored WS restricted (an ignored candidate the lexicon removes still counts
# as the fallback), and a key past any width.
VERDICT_LEXICON = {**WALK_LEXICON, STRING: [b'"a"', b'"abc"'], NUMBER: [b"123"], WS: [b" "],
                   200: [b"x"]}

# A session scanner with the JSON terminal numbering but narrower strings and numbers, so
# that tails from the JSON walks die on it.
NARROW_TERMINALS = tuple(
    Terminal(t.name, {"STRING": rb'"[a-c]*"', "NUMBER": rb"[0-9]"}.get(t.name, t.pattern),
             t.literal, t.ignored)
    for t in JSON_TERMINALS)


def fixture_inputs():
    """(scanners, objects, blobs, cases) of the fixture, walking with the
    built module. Objects refer to scanners, cases to objects and blobs."""
    from walk_helpers import REMAINDERS, lexer, masks, trie  # tests/py on the path

    json = lexer()
    narrow = DenseLexer(NARROW_TERMINALS)
    scanners = [json, narrow]
    objects = [  # (name, scanner index, VerdictScanner)
        ("json", 0, verdict_scanner(json)),
        ("json lexicon", 0, verdict_scanner(json, lexicon=VERDICT_LEXICON)),
        ("json empty lexicon", 0, verdict_scanner(json, lexicon={})),
        ("narrow scanner", 1, verdict_scanner(narrow)),
        ("json lexicon width 2", 0, verdict_scanner(json, n_terminals=100, lexicon=VERDICT_LEXICON)),
        # More ignored terminals than the walker's: live tails and fallbacks that meet them,
        # a literal one (COMMA) before the others.
        ("json more ignored", 0, verdict_scanner(
            json, ignored=json.ignored_bits | 1 << COMMA | 1 << NUMBER | 1 << STRING)),
    ]
    walkers = [("plain", json.walker(trie("gpt2"))),
               ("lexicon", json.walker(trie("gpt2"), lexicon=WALK_LEXICON))]
    blobs, walked = [], {}  # walked: walker name -> [(cell name, blob index, groups)]
    for wname, walker in walkers:
        for rid, rem in REMAINDERS:
            for mid, mask in masks(json):
                _, groups = walker.walk(rem, mask)
                if not groups:
                    continue
                _, blob = walker.walk_payload(rem, mask)
                walked.setdefault(wname, []).append((f"{rid}, {mid}", len(blobs), groups))
                blobs.append(blob)
    pairs = [(0, "plain"), (1, "lexicon"), (1, "plain"), (2, "plain"), (3, "plain"), (4, "lexicon"),
             (5, "plain")]
    cases = []
    for oi, wname in pairs:
        for cell, bi, groups in walked[wname]:
            cases.append((f"{objects[oi][0]} / {wname} walk / {cell}", oi, bi,
                          model_vgroups(objects[oi][2], groups)))
    return scanners, objects, blobs, cases


def _words(out, bits, n):
    out += struct.pack(f"<I{n}Q", n, *to_words(bits, n))


def _bytes(out, b):
    out += struct.pack("<I", len(b)) + bytes(b)


def fixture_bytes():
    """The fixture file's bytes (layout in vgroups_test.cc)."""
    scanners, objects, blobs, cases = fixture_inputs()
    out = bytearray(MAGIC + struct.pack("<I", VERSION))
    out += struct.pack("<I", len(scanners))
    for s in scanners:
        _bytes(out, s.trans)
        out += struct.pack("<I", len(s.live))
        for row in s.live:
            _words(out, from_words(row), len(row))
        out += struct.pack("<i", s.dfa_start)
    out += struct.pack("<I", len(objects))
    for name, si, obj in objects:
        _bytes(out, name.encode())
        out += struct.pack("<IQ", si, obj.n_terminals)
        _words(out, obj.ignored, obj.width)
        _words(out, obj.literal, obj.width)
        out += struct.pack("<B", obj.lexicon is not None)
        lexicon = obj.lexicon or {}
        out += struct.pack("<I", len(lexicon))
        for t, lexemes in sorted(lexicon.items()):
            out += struct.pack("<II", t, len(lexemes))
            for x in lexemes:
                _bytes(out, x)
    out += struct.pack("<I", len(blobs))
    for b in blobs:
        _bytes(out, b)
    out += struct.pack("<I", len(cases))
    for name, oi, bi, vgroups in cases:
        w = objects[oi][2].width
        _bytes(out, name.encode())
        out += struct.pack("<III", oi, bi, len(vgroups))
        for events, kind, tail_ignored, tail_mask, ids in vgroups:
            out += struct.pack("<I", len(events))
            for mask, term in events:
                _words(out, mask, w)
                out += struct.pack("<q", term)
            out += struct.pack("<BB", kind, tail_ignored)
            _words(out, tail_mask, w)
            _bytes(out, ids)
    return bytes(out)


if __name__ == "__main__":
    import sys
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "py"))
    data = fixture_bytes()
    FIXTURE.parent.mkdir(parents=True, exist_ok=True)
    FIXTURE.write_bytes(data)
    print(f"wrote {FIXTURE} ({len(data)} bytes)")

"""RustVerdicts construction: conversion errors, check order and refusals. The class facts,
the width rule and the argument forms of both constructors are in test_surface.py and
test_construction.py."""

import struct

import pytest

from pass_helpers import check_raised

tolm_core = pytest.importorskip("tolm_core")
RustVerdicts = tolm_core.RustVerdicts

NARROW = "out of range integral type conversion attempted"
ERROR, SHIFT, REDUCE, ACCEPT = 0, 1, 2, 3


def i32s(*vals):
    return struct.pack(f"<{len(vals)}i", *vals)


def tables(**kw):
    """Keyword arguments of a small valid object: 2 states, 2 terminals (end_id 1), 1
    nonterminal (symbol 2). State 0 shifts terminal 0 to state 1; state 1 reduces S -> a on
    both terminals; S from state 0 goes to state 1; end of input is accepted in state 1."""
    args = dict(
        action_kind=bytes([SHIFT, ERROR, REDUCE, ACCEPT]),
        action_arg=i32s(1, 0, 0, 0),
        n_states=2,
        n_terminals=2,
        goto=i32s(1, -1),
        n_nts=1,
        prods=[(2, 1)],
        end_id=1,
        ignored_mask=[],
        literal_mask=[],
        trans=b"",
        live=[],
        dfa_start=0,
    )
    args.update(kw)
    return args


def empty(n_terminals=0, **kw):
    return RustVerdicts(b"", b"", 0, n_terminals, b"", 0, [], 0, [], [], b"", [], 0, **kw)


BAD_LEXICON = {0: ["not bytes"]}  # a str item: the str refusal, raised unprefixed

ORDER_CASES = [
    # (case id, constructor overrides, exception type, text)
    ("action arg one part word extra", dict(action_arg=i32s(1, 0, 0, 0) + b"\x00\x00\x00"), None, None),
    ("action arg one whole word extra", dict(action_arg=i32s(1, 0, 0, 0, 0)), ValueError,
     "action table shape mismatch"),
    ("action kinds short of the product", dict(action_kind=bytes([SHIFT, ERROR, REDUCE])), ValueError,
     "action table shape mismatch"),
    ("both tables misshapen", dict(action_arg=i32s(1), goto=i32s(1)), ValueError,
     "action table shape mismatch"),
    ("goto one part word extra", dict(goto=i32s(1, -1) + b"\x00"), None, None),
    ("goto misshapen before the lexicon", dict(goto=i32s(1), lexicon=BAD_LEXICON), ValueError,
     "goto table shape mismatch"),
    ("lexicon before the width", dict(n_terminals=600, n_states=0, action_kind=b"", action_arg=b"",
                                      goto=b"", lexicon=BAD_LEXICON), TypeError,
     "a str cannot be taken as a sequence of values"),
    ("lexicon not a dict fails first", dict(goto=i32s(1), lexicon=[]), TypeError,
     "argument 'lexicon': 'list' object cannot be cast as 'dict'"),
    # A shape product that does not fit 64 bits is a mismatch, never a wrap to the length.
    ("product overflow", dict(action_kind=b"", action_arg=b"", n_states=2**63, n_terminals=2,
                              goto=b"", n_nts=0), ValueError, "action table shape mismatch"),
    ("goto product overflow", dict(n_nts=2**63, goto=b""), ValueError, "goto table shape mismatch"),
    ("trans of any length", dict(trans=b"\x01\x00\x00\x00" * 3 + b"\x07"), None, None),
    ("any dfa_start", dict(dfa_start=-(2**31)), None, None),
]


@pytest.mark.parametrize("overrides, exc, text", [c[1:] for c in ORDER_CASES],
                         ids=[c[0] for c in ORDER_CASES])
def test_construction_order(overrides, exc, text):
    if exc is None:
        RustVerdicts(**tables(**overrides))
        return
    with pytest.raises(exc) as e:
        RustVerdicts(**tables(**overrides))
    check_raised(e, exc, text)


def test_no_states_and_no_terminals_construct():
    assert empty(0).width == 1
    # With no terminals there is no action column: end_id is not compared.
    RustVerdicts(b"", b"", 0, 0, b"", 0, [], 12345, [], [], b"", [], 0)


# Tables a query would index out of range through are refused last, after the width rule.
LIMIT_CASES = [
    ("shift target past the states", dict(action_arg=i32s(2, 0, 0, 0)),
     "action table entry 0 (state 0, column 0) shifts to state 2, not below n_states 2"),
    ("negative shift target", dict(action_arg=i32s(-1, 0, 0, 0)),
     "action table entry 0 (state 0, column 0) shifts to state 4294967295, not below n_states 2"),
    ("reduce past the productions", dict(action_arg=i32s(1, 0, 1, 0)),
     "action table entry 2 (state 1, column 0) reduces by production 1, not below the 1 productions"),
    ("reduced head is a terminal", dict(prods=[(1, 1)]),
     "production 0 has lhs 1, not a nonterminal (2 to 3 exclusive)"),
    ("reduced head past the nonterminals", dict(prods=[(3, 1)]),
     "production 0 has lhs 3, not a nonterminal (2 to 3 exclusive)"),
    ("goto past the states", dict(goto=i32s(2, -1)),
     "goto table entry 0 (state 0, column 0) goes to state 2, not below n_states 2"),
    ("end_id past the terminals", dict(end_id=2), "end_id 2 is not below n_terminals 2"),
]


@pytest.mark.parametrize("overrides, text", [c[1:] for c in LIMIT_CASES],
                         ids=[c[0] for c in LIMIT_CASES])
def test_limit_refusals(overrides, text):
    with pytest.raises(ValueError) as e:
        RustVerdicts(**tables(**overrides))
    assert str(e.value) == text
    RustVerdicts(**tables())  # nothing of the failed call lingers


def test_limits_come_after_the_width_rule():
    with pytest.raises(ValueError, match="terminals exceeds"):
        RustVerdicts(**tables(end_id=9, n_terminals=600, action_kind=b"", action_arg=b"",
                              n_states=0, goto=b""))


def test_unread_arguments_are_not_refused():
    # ERROR, ACCEPT and unknown kinds read no argument; a production no REDUCE names is not
    # looked at; a negative goto is "no goto".
    RustVerdicts(**tables(action_kind=bytes([SHIFT, 7, REDUCE, ACCEPT]),
                          action_arg=i32s(1, -5, 0, 99), prods=[(2, 1), (0, 99)], goto=i32s(1, -7)))


CONVERSION_CASES = [
    ("action_kind bytearray", dict(action_kind=bytearray(4)), TypeError,
     "argument 'action_kind': 'bytearray' object cannot be cast as 'bytes'"),
    ("goto memoryview", dict(goto=memoryview(b"")), TypeError,
     "argument 'goto': 'memoryview' object cannot be cast as 'bytes'"),
    ("prods item a list", dict(prods=[[2, 1]]), TypeError,
     "argument 'prods': 'list' object cannot be cast as 'tuple'"),
    ("prods item of three", dict(prods=[(2, 1, 0)]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ("prods a str", dict(prods="ab"), TypeError,
     "argument 'prods': a str cannot be taken as a sequence of values"),
    ("prods rhs too wide", dict(prods=[(2, 2**32)]), OverflowError, NARROW),
    ("end_id too wide", dict(end_id=2**32), OverflowError, NARROW),
    ("n_states negative", dict(n_states=-1), OverflowError, None),
    ("dfa_start too wide", dict(dfa_start=2**31), OverflowError, None),
    ("live row a str", dict(live=["ab"]), TypeError,
     "argument 'live': a str cannot be taken as a sequence of values"),
    ("ignored_mask a float", dict(ignored_mask=[1.0]), TypeError, None),
]


@pytest.mark.parametrize("overrides, exc, text", [c[1:] for c in CONVERSION_CASES],
                         ids=[c[0] for c in CONVERSION_CASES])
def test_conversion_errors(overrides, exc, text):
    with pytest.raises(exc) as e:
        RustVerdicts(**tables(**overrides))
    check_raised(e, exc, text)
    if exc is TypeError and text is None:
        assert str(e.value).startswith("argument 'ignored_mask': ")

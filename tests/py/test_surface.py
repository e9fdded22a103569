"""The module's face: registration, parameter matching and the argument forms."""

import inspect
import struct
import subprocess
import sys
import textwrap

import pytest

tolm_core = pytest.importorskip("tolm_core")
RustWalker = tolm_core.RustWalker

PUBLIC_ORDER = ["RustWalker", "RustVerdicts", "encode_mask", "entry_id_hex", "__kernel_version__"]
EMPTY9 = (b"", b"", b"", 0, [], [], 0, [], [])
STR_REFUSAL = "a str cannot be taken as a sequence of values"
NARROW = "out of range integral type conversion attempted"


def empty_walker(**kw):
    return RustWalker(*EMPTY9, **kw)


# ---------------------------------------------------------------- module facts


def test_module_registers_public_names_in_order():
    present = [n for n in PUBLIC_ORDER if hasattr(tolm_core, n)]
    assert tolm_core.__all__ == present
    assert tolm_core.__all__[-1] == "__kernel_version__"
    assert tolm_core.__kernel_version__ == 8 and type(tolm_core.__kernel_version__) is int
    assert tolm_core.__doc__ == ""


def test_reimport_returns_the_same_module_object():
    first = sys.modules.pop("tolm_core")
    try:
        import tolm_core as again

        assert again is first
    finally:
        sys.modules["tolm_core"] = first


def test_class_facts():
    assert RustWalker.__module__ == "builtins"
    assert RustWalker.__qualname__ == RustWalker.__name__ == "RustWalker"
    assert RustWalker.__text_signature__ == (
        "(nodes, trans, accept, n_terminals, accepts_all, live, dfa_start, ignored_mask, "
        "literal_mask, lexicon=None, aliases=None, slices=None, lazy_scanner=None)"
    )
    assert RustWalker.__doc__ == ""
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (RustWalker,), {})
    w = empty_walker()
    with pytest.raises(AttributeError):
        w.width = 2
    # The docs carry text signatures in the interpreter's form.
    for name, sig in [
        ("walk", "($self, remainder, a_mask)"),
        ("walk_payload", "($self, remainder, a_mask)"),
        ("slice_stats", "($self)"),
    ]:
        assert getattr(RustWalker, name).__text_signature__ == sig
    assert not hasattr(w, "__dict__")


# Each callable's text signature against the parameters its matcher takes: calling it with
# every parameter by the name its __text_signature__ gives must pass matching, and one more
# keyword must be refused in the matcher's words.
SIGNED = [
    ("RustWalker", lambda: RustWalker, dict(zip(
        ["nodes", "trans", "accept", "n_terminals", "accepts_all", "live", "dfa_start",
         "ignored_mask", "literal_mask"], EMPTY9)), "RustWalker.__new__()"),
    ("walk", lambda: empty_walker().walk, dict(remainder=b"", a_mask=[]), "RustWalker.walk()"),
    ("walk_payload", lambda: empty_walker().walk_payload, dict(remainder=b"", a_mask=[]),
     "RustWalker.walk_payload()"),
]


@pytest.mark.parametrize("get,args,display", [c[1:] for c in SIGNED], ids=[c[0] for c in SIGNED])
def test_text_signature_names_the_parameters_the_matcher_takes(get, args, display):
    f = get()
    params = inspect.signature(f).parameters
    required = [n for n, p in params.items() if p.default is inspect.Parameter.empty]
    assert sorted(required) == sorted(args)
    assert all(p.default is None for p in params.values() if p.default is not inspect.Parameter.empty)
    f(**args)
    f(**args, **{n: None for n in params if n not in args})  # optional ones take None
    with pytest.raises(TypeError) as e:
        f(**args, extra=0)
    assert str(e.value) == f"{display} got an unexpected keyword argument 'extra'"


def test_second_interpreter_gets_import_error():
    # A fresh process, so the first interpreter there is the one importing first.
    code = textwrap.dedent(
        """
        import sys
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("SKIP"); sys.exit(0)
        import tolm_core
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import tolm_core")
        except Exception as e:
            print("ERR", type(e).__name__, e)
        else:
            print("NOERR")
        print("INTACT", tolm_core.RustWalker.__name__)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    if out.stdout.startswith("SKIP"):
        pytest.skip("no sub-interpreter support in this Python")
    assert "ERR" in out.stdout and "ImportError" in out.stdout, out.stdout + out.stderr
    assert "sub-interpreters" in out.stdout
    assert "INTACT RustWalker" in out.stdout


# ---------------------------------------------------------------- parameter matching

MATCHING = [
    ("too many positional",
     lambda: RustWalker(*range(14)),
     "RustWalker.__new__() takes from 9 to 13 positional arguments but 14 were given"),
    ("missing one",
     lambda: empty_walker().walk(remainder=b""),
     "RustWalker.walk() missing 1 required positional argument: 'a_mask'"),
    ("missing two",
     lambda: empty_walker().walk(),
     "RustWalker.walk() missing 2 required positional arguments: 'remainder' and 'a_mask'"),
    ("missing three",
     lambda: RustWalker(b"", b"", b"", 0, [], []),
     "RustWalker.__new__() missing 3 required positional arguments: "
     "'dfa_start', 'ignored_mask', and 'literal_mask'"),
    ("unexpected keyword",
     lambda: empty_walker().walk(b"", mask=[]),
     "RustWalker.walk() got an unexpected keyword argument 'mask'"),
    ("multiple values",
     lambda: empty_walker().walk(b"", [], remainder=b""),
     "RustWalker.walk() got multiple values for argument 'remainder'"),
    ("keyword repeated over positional in constructor",
     lambda: RustWalker(*EMPTY9, nodes=b""),
     "RustWalker.__new__() got multiple values for argument 'nodes'"),
    ("all required but too many",
     lambda: empty_walker().walk(b"", [], 3),
     "RustWalker.walk() takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call,text", [c[1:] for c in MATCHING], ids=[c[0] for c in MATCHING])
def test_parameter_matching_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_keywords_fill_any_parameter():
    w = RustWalker(nodes=b"", trans=b"", accept=b"", n_terminals=0, accepts_all=[], live=[],
                   dfa_start=0, ignored_mask=[], literal_mask=[], lexicon=None)
    assert w.walk(a_mask=[], remainder=b"") == (b"", [])


def test_no_argument_method_refuses_arguments():
    with pytest.raises(TypeError):
        empty_walker().slice_stats(1)


# ---------------------------------------------------------------- argument forms


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def ctor(i, value):
    args = list(EMPTY9)
    args[i] = value
    return lambda: RustWalker(*args)


def walk_call(remainder=b"", a_mask=()):
    return lambda: empty_walker().walk(remainder, a_mask)


FORM_ERRORS = [
    # (id, call, exception type, exact text or prefix+"*")
    ("bytearray nodes", ctor(0, bytearray()), TypeError,
     "argument 'nodes': 'bytearray' object cannot be cast as 'bytes'"),
    ("memoryview trans", ctor(1, memoryview(b"")), TypeError,
     "argument 'trans': 'memoryview' object cannot be cast as 'bytes'"),
    ("float n_terminals", ctor(3, 1.5), TypeError,
     "argument 'n_terminals': 'float' object cannot be interpreted as an integer"),
    ("negative n_terminals", ctor(3, -1), OverflowError, "can't convert negative int to unsigned"),
    ("huge n_terminals", ctor(3, 2**64), OverflowError, "*"),
    ("dfa_start past i32", ctor(6, 2**31), OverflowError, "*"),
    ("str row", ctor(4, "ab"), TypeError, "argument 'accepts_all': " + STR_REFUSAL),
    ("str inside row", ctor(5, ["ab"]), TypeError, "argument 'live': " + STR_REFUSAL),
    ("int row", ctor(4, [1]), TypeError,
     "argument 'accepts_all': 'int' object cannot be cast as 'Sequence'"),
    ("negative mask word", ctor(7, [-1]), OverflowError, "can't convert negative int to unsigned"),
    ("dict as mask", ctor(8, {}), TypeError,
     "argument 'literal_mask': 'dict' object cannot be cast as 'Sequence'"),
    ("list lexicon", lambda: empty_walker(lexicon=[]), TypeError,
     "argument 'lexicon': 'list' object cannot be cast as 'dict'"),
    ("list slices", lambda: empty_walker(slices=[1, 2, 3]), TypeError,
     "argument 'slices': 'list' object cannot be cast as 'tuple'"),
    ("short slices", lambda: empty_walker(slices=(1, 2)), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    ("str slice item", lambda: empty_walker(slices=([0] * 4, "x", b"")), TypeError,
     "argument 'slices': " + STR_REFUSAL),
    ("slice byte 256", lambda: empty_walker(slices=([0] * 4, [256], b"")), OverflowError, NARROW),
    ("list lazy", lambda: empty_walker(lazy_scanner=[]), TypeError,
     "argument 'lazy_scanner': 'list' object cannot be cast as 'tuple'"),
    ("long lazy", lambda: empty_walker(lazy_scanner=(1, 2, 3, 4)), ValueError,
     "expected tuple of length 3, but got tuple of length 4"),
    ("u16 past range", lambda: empty_walker(lazy_scanner=([70000], [], [])), OverflowError, NARROW),
    ("u16 past i32", lambda: empty_walker(lazy_scanner=([2**40], [], [])), OverflowError, "*"),
    ("alias value str", lambda: empty_walker(aliases={5: "ab"}), TypeError,
     "argument 'aliases': " + STR_REFUSAL),
    ("alias key 2**32", lambda: empty_walker(aliases={2**32: []}), OverflowError, NARROW),
    ("alias id 2**32", lambda: empty_walker(aliases={1: [2**32]}), OverflowError, NARROW),
    ("alias key float", lambda: empty_walker(aliases={1.0: []}), TypeError,
     "argument 'aliases': 'float' object cannot be interpreted as an integer"),
    ("tuple aliases", lambda: empty_walker(aliases=()), TypeError,
     "argument 'aliases': 'tuple' object cannot be cast as 'dict'"),
    # Lexicon items are converted inside the constructor: never prefixed.
    ("lexicon bytes value", lambda: empty_walker(lexicon={3: b"ab"}), TypeError,
     "'int' object cannot be cast as 'Sequence'"),
    ("lexicon str value", lambda: empty_walker(lexicon={3: "ab"}), TypeError, STR_REFUSAL),
    ("lexicon str item", lambda: empty_walker(lexicon={3: ["ab"]}), TypeError, STR_REFUSAL),
    ("lexicon key 2**32", lambda: empty_walker(lexicon={2**32: []}), OverflowError, NARROW),
    ("lexicon key -1", lambda: empty_walker(lexicon={-1: []}), OverflowError,
     "can't convert negative int to unsigned"),
    ("lexicon key str", lambda: empty_walker(lexicon={"a": []}), TypeError,
     "'str' object cannot be interpreted as an integer"),
    ("lexicon byte 256", lambda: empty_walker(lexicon={3: [[256]]}), OverflowError, NARROW),
    # walk's two arguments
    ("str remainder", walk_call(remainder="hi"), TypeError, "argument 'remainder': " + STR_REFUSAL),
    ("byte 256", walk_call(remainder=[256]), OverflowError, NARROW),
    ("byte -1", walk_call(remainder=[-1]), OverflowError, NARROW),
    ("byte past i32", walk_call(remainder=[2**40]), OverflowError, "*"),
    ("float byte", walk_call(remainder=[1.0]), TypeError,
     "argument 'remainder': 'float' object cannot be interpreted as an integer"),
    ("int remainder", walk_call(remainder=5), TypeError,
     "argument 'remainder': 'int' object cannot be cast as 'Sequence'"),
    ("mask -1", walk_call(a_mask=[-1]), OverflowError, "can't convert negative int to unsigned"),
    ("mask float", walk_call(a_mask=[1.0]), TypeError,
     "argument 'a_mask': 'float' object cannot be interpreted as an integer"),
    ("mask set", walk_call(a_mask={1}), TypeError,
     "argument 'a_mask': 'set' object cannot be cast as 'Sequence'"),
    ("mask str", walk_call(a_mask="ab"), TypeError, "argument 'a_mask': " + STR_REFUSAL),
    ("mask generator", walk_call(a_mask=(x for x in [])), TypeError,
     "argument 'a_mask': 'generator' object cannot be cast as 'Sequence'"),
]


@pytest.mark.parametrize("call,exc,text", [c[1:] for c in FORM_ERRORS], ids=[c[0] for c in FORM_ERRORS])
def test_form_errors(call, exc, text):
    with pytest.raises(BaseException) as e:
        call()
    assert type(e.value) is exc
    if text != "*":
        assert str(e.value) == text
    if exc is not TypeError:
        assert not str(e.value).startswith("argument '")


def one_state_walker():
    """One state that takes every byte and accepts terminal 0; a trie of b"a" and b"ab"."""
    trans = struct.pack("<256i", *([0] * 256))
    nodes = struct.pack("<2Q", ord("a") | (1 << 8) | (2 << 32), ord("b") | (2 << 8) | (1 << 32))
    return RustWalker(nodes, trans, struct.pack("<i", 0), 1, [[1]], [[1]], 0, [], [])


@pytest.mark.parametrize(
    "remainder,mask",
    [
        (bytearray(b"hi"), [1]),
        ([104, 105], (1, 0)),
        (range(104, 106), range(1, 2)),
        ((Index(104), Index(105)), [Index(1)]),
        ((104, True + 104), [True]),
    ],
    ids=["bytearray", "int list", "ranges", "index objects", "bools"],
)
def test_accepted_forms_convert_like_bytes(remainder, mask):
    w = one_state_walker()
    assert w.walk(remainder, mask) == w.walk(b"hi", [1])


def test_length_is_only_a_hint():
    class Lying:
        def __getitem__(self, i):
            if i < 2:
                return 104 + i
            raise IndexError

        def __len__(self):
            return 10**18

    w = one_state_walker()
    assert w.walk(Lying(), Lying()) == w.walk(b"hi", [104, 105])
    with pytest.raises(OverflowError) as e:
        w.walk(range(2**40), [])  # fails at its item 256, without reserving 2**40 bytes
    assert str(e.value) == NARROW


def _failing_len(exc):
    class FailingLen:
        def __getitem__(self, i):
            if i < 2:
                return 104 + i
            raise IndexError

        def __len__(self):
            raise exc

    return FailingLen()


# The length hint ignores a failing __len__ only when it raises TypeError (or a subclass), as
# the interpreter's own length hint does; anything else reaches the caller unchanged.
LEN_FAILURES = [
    ("TypeError ignored", TypeError("no len"), None),
    ("TypeError subclass ignored", type("LenTypeError", (TypeError,), {})("no len"), None),
    ("KeyboardInterrupt", KeyboardInterrupt(), KeyboardInterrupt),
    ("ValueError", ValueError("bad len"), ValueError),
    ("MemoryError", MemoryError(), MemoryError),
]


@pytest.mark.parametrize("exc,raised", [c[1:] for c in LEN_FAILURES], ids=[c[0] for c in LEN_FAILURES])
@pytest.mark.parametrize("where", ["remainder", "a_mask", "row item"])
def test_failing_len_propagates_unless_type_error(exc, raised, where):
    w = one_state_walker()
    seq = _failing_len(exc)
    if where == "remainder":
        call = lambda: w.walk(seq, [1])  # noqa: E731
        want = lambda: w.walk(b"hi", [1])  # noqa: E731
    elif where == "a_mask":
        call = lambda: w.walk(b"hi", seq)  # noqa: E731
        want = lambda: w.walk(b"hi", [104, 105])  # noqa: E731
    else:
        call = lambda: RustWalker(*EMPTY9[:4], [seq], *EMPTY9[5:])  # noqa: E731
        want = lambda: RustWalker(*EMPTY9[:4], [[104, 105]], *EMPTY9[5:])  # noqa: E731
    if raised is None:
        result = call()
        if where != "row item":
            assert result == want()
        return
    with pytest.raises(raised) as e:
        call()
    assert e.value is exc


def test_type_error_wrapping_keeps_inner_cause_only():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as k:
                raise TypeError("no good") from k

    with pytest.raises(TypeError) as e:
        RustWalker(b"", b"", b"", Bad(), [], [], 0, [], [])
    assert str(e.value) == "argument 'n_terminals': no good"
    assert isinstance(e.value.__cause__, KeyError)

    with pytest.raises(TypeError) as e:
        RustWalker(b"", b"", b"", 1.5, [], [], 0, [], [])
    assert e.value.__cause__ is None


def test_type_error_subclass_is_not_wrapped():
    class MyTypeError(TypeError):
        pass

    class Bad:
        def __index__(self):
            raise MyTypeError("own")

    with pytest.raises(MyTypeError) as e:
        RustWalker(b"", b"", b"", Bad(), [], [], 0, [], [])
    assert str(e.value) == "own"


def test_true_converts_as_one():
    assert RustWalker(b"", b"", b"", True, [], [], 0, [], []).width == 1


def test_dict_mutated_during_conversion_is_an_internal_failure():
    aliases = {}

    class Grow:
        def __index__(self):
            aliases[len(aliases) + 100] = []
            return 1

    aliases[1] = [Grow()]
    aliases[2] = []
    with pytest.raises(BaseException) as e:
        empty_walker(aliases=aliases)
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "InternalFailure"
    assert "dictionary changed size during iteration" in str(e.value)

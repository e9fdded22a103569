"""The module's face: registration, parameter matching and the argument forms."""

import array
import inspect
import struct
import subprocess
import sys
import textwrap

import pytest

from audit_cases import EOS, N_TOKENS, Objects
from pass_helpers import check_raised

tolm_core = pytest.importorskip("tolm_core")
RustWalker, RustVerdicts = tolm_core.RustWalker, tolm_core.RustVerdicts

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


# Both classes: built in, sealed, without instance dictionaries, `width` read-only.
CLASSES = [
    ("RustWalker", lambda: empty_walker()),
    ("RustVerdicts", lambda: RustVerdicts(b"", b"", 0, 0, b"", 0, [], 0, [], [], b"", [], 0)),
]


@pytest.mark.parametrize("name, make", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_facts(name, make):
    cls = getattr(tolm_core, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__ == name
    assert cls.__doc__ == ""
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    obj = make()
    assert type(obj) is cls and obj.width == 1
    for change in (lambda: setattr(obj, "width", 2), lambda: delattr(obj, "width"),
                   lambda: setattr(obj, "other", 1)):
        with pytest.raises(AttributeError):
            change()
    assert obj.width == 1
    assert not hasattr(obj, "__dict__")


# ---------------------------------------------------------------- the argument-form table
# Every constructor, method and module function, one row each: its text signature, and per
# parameter the form its argument takes with a valid value, built from a fresh
# audit_cases.Objects (a walker, a verdicts object with its session tables, an entry and a
# bound session). Every row is checked the same way:
# - the text signature names, in order, the parameters the matcher takes;
# - keywords in any order, and a positional start with keywords after it, bind like positions
#   (the same answer and the same state left behind, on objects built alike);
# - every refusal of parameter matching, in the matcher's words;
# - each argument is converted by its own parameter's form, in the signature's order: a wrong
#   one is refused naming that parameter, by position or by keyword, and its other spellings
#   (an int subclass, an __index__ object, a bytes subclass, a tuple for a list ...) give the
#   same answer.
# After refused calls the objects answer a valid call as fresh ones do.


class IntSub(int):
    pass


class BytesSub(bytes):
    pass


class Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


def _ints(v):
    return [Index(v), IntSub(v)] + ([bool(v)] if v in (0, 1) else [])


NOT_INT = "'object' object cannot be interpreted as an integer"
NOT_SEQ = "'object' object cannot be cast as 'Sequence'"


def _int_refusals(low, high, narrow):
    """A wrong type, then a value below and one past the form's range."""
    return lambda v: [(object(), TypeError, NOT_INT), (low, OverflowError, None),
                      (high, OverflowError, NARROW if narrow else None)]


def _seq_refusals(item, exc, text):
    """The str refusal, a non-sequence, and a sequence with a wrong item."""
    return lambda v: [("ab", TypeError, STR_REFUSAL), (object(), TypeError, NOT_SEQ),
                      ([item], exc, text)]


# form: (other spellings of a value, refusals as (value, exception, text)). A TypeError's text
# is prefixed with "argument '<name>': ", except for `out`, whose errors are its own; a None
# text is the interpreter's own.
FORMS = {
    "bytes": (lambda v: [BytesSub(v)],
              lambda v: [(object(), TypeError, "'object' object cannot be cast as 'bytes'"),
                         (bytearray(v), TypeError, "'bytearray' object cannot be cast as 'bytes'")]),
    "byte-string": (lambda v: [BytesSub(v), bytearray(v), list(v), tuple(v)],
                    _seq_refusals(256, OverflowError, NARROW)),
    "u64": (_ints, _int_refusals(-1, 2**64, False)),
    "u32": (_ints, _int_refusals(-1, 2**32, True)),
    "s64": (_ints, _int_refusals(-2**63 - 1, 2**63, False)),
    "s32": (_ints, _int_refusals(-2**31 - 1, 2**31, False)),
    "u64 list": (lambda v: [tuple(v), Seq(v), [Index(x) for x in v]],
                 _seq_refusals(-1, OverflowError, None)),
    "u32 list": (lambda v: [tuple(v), Seq(v), [IntSub(x) for x in v]],
                 _seq_refusals(2**32, OverflowError, NARROW)),
    "s32 list": (lambda v: [tuple(v), Seq(v)], _seq_refusals(2**31, OverflowError, None)),
    "s64 list": (lambda v: [tuple(v), Seq(v)], _seq_refusals(2**63, OverflowError, None)),
    "rows": (lambda v: [tuple(tuple(r) for r in v), Seq(map(Seq, v))],
             _seq_refusals("ab", TypeError, STR_REFUSAL)),
    "tuple list": (lambda v: [tuple(v), Seq(v)],
                   _seq_refusals([0], TypeError, "'list' object cannot be cast as 'tuple'")),
    # An empty dictionary restricts and renames nothing: it answers as no dictionary.
    "optional dict": (lambda v: [{}], lambda v: [(object(), TypeError, "'object' object cannot be cast as 'dict'"),
                                                 ([], TypeError, "'list' object cannot be cast as 'dict'")]),
    "optional tuple": (lambda v: [], lambda v: [(object(), TypeError, "'object' object cannot be cast as 'tuple'"),
                                                ([], TypeError, "'list' object cannot be cast as 'tuple'")]),
    "out": (lambda v: [], lambda v: [(object(), TypeError, "a bytes-like object is required, not 'object'")]),
}


def _out(o):
    return array.array("I", [0] * o.words)


def _chain(o):
    """A node of a longer chain: its kidx is none of the other small numbers of a row."""
    return o.v.intern_chain(o.kit.sim.feed(o.kit.terms("[1")))


def _new_entry(o):
    """A handle past the session's id (1) and the first entry's (0)."""
    o.v.register([], [])
    return o.v.register(o.groups, o.group_ci)


WALKER_TABLES = [("nodes", "bytes"), ("trans", "bytes"), ("accept", "bytes"), ("n_terminals", "u64"),
                 ("accepts_all", "rows"), ("live", "rows"), ("dfa_start", "s32"),
                 ("ignored_mask", "u64 list"), ("literal_mask", "u64 list")]
WALKER_OPTIONS = [("lexicon", "optional dict"), ("aliases", "optional dict"),
                  ("slices", "optional tuple"), ("lazy_scanner", "optional tuple")]
VERDICTS_TABLES = [("action_kind", "bytes"), ("action_arg", "bytes"), ("n_states", "u64"),
                   ("n_terminals", "u64"), ("goto", "bytes"), ("n_nts", "u64"), ("prods", "tuple list"),
                   ("end_id", "u32"), ("ignored_mask", "u64 list"), ("literal_mask", "u64 list"),
                   ("trans", "bytes"), ("live", "rows"), ("dfa_start", "s32")]

W, V, M = "RustWalker", "RustVerdicts", None
# (owner: a class name, or M for the module; callable name, "__new__" for the constructor;
#  text signature; [(parameter, form, value or a function of the objects giving it)])
SIGNATURES = [
    (W, "__new__", "(nodes, trans, accept, n_terminals, accepts_all, live, dfa_start, ignored_mask, "
                   "literal_mask, lexicon=None, aliases=None, slices=None, lazy_scanner=None)",
     [(n, f, lambda o, i=i: o.walker_args[i]) for i, (n, f) in enumerate(WALKER_TABLES)]
     + [(n, f, None) for n, f in WALKER_OPTIONS]),
    (W, "walk", "($self, remainder, a_mask)",
     [("remainder", "byte-string", b'"ab'), ("a_mask", "u64 list", lambda o: o.mask_all)]),
    (W, "walk_payload", "($self, remainder, a_mask)",
     [("remainder", "byte-string", b"12"), ("a_mask", "u64 list", lambda o: o.mask_all)]),
    (W, "slice_stats", "($self)", []),
    (V, "__new__", "(action_kind, action_arg, n_states, n_terminals, goto, n_nts, prods, end_id, "
                   "ignored_mask, literal_mask, trans, live, dfa_start, lexicon=None)",
     [(n, f, lambda o, n=n: o.verdicts_kwargs[n]) for n, f in VERDICTS_TABLES]
     + [("lexicon", "optional dict", None)]),
    (V, "register", "($self, groups, ci_ids)",
     [("groups", "tuple list", lambda o: o.groups), ("ci_ids", "s32 list", [5, 6, 700])]),
    (V, "register_bytes", "($self, groups, ci)",
     [("groups", "tuple list", lambda o: o.groups), ("ci", "bytes", b"\x05\x00\x00\x00")]),
    (V, "register_blob", "($self, blob, ci, key_repr, vocab_size)",
     [("blob", "bytes", lambda o: o.blob), ("ci", "bytes", lambda o: o.ci),
      ("key_repr", "bytes", b"form key"), ("vocab_size", "u64", N_TOKENS)]),
    (V, "intern_chain", "($self, stack)", [("stack", "u32 list", [0, 2, 7])]),
    (V, "intern_child", "($self, parent, state)", [("parent", "s64", _chain), ("state", "u32", 3)]),
    (V, "allowed_mask_at", "($self, kidx)", [("kidx", "u32", _chain)]),
    (V, "eos_ok_at", "($self, kidx)", [("kidx", "u32", _chain)]),
    (V, "advance_frames", "($self, kidx, t)", [("kidx", "u32", _chain), ("t", "u32", 3)]),
    (V, "allowed_mask", "($self, stack)", [("stack", "u32 list", [0, 2])]),
    (V, "eos_ok", "($self, stack)", [("stack", "u32 list", [0, 2])]),
    (V, "intern_count", "($self)", []),
    (V, "reset_interning", "($self)", []),
    (V, "cd_pass", "($self, handle, stack)",
     [("handle", "u64", _new_entry), ("stack", "u32 list", [0, 2, 7])]),
    (V, "cd_pass_at", "($self, handle, kidx)",
     [("handle", "u64", _new_entry), ("kidx", "u32", _chain)]),
    (V, "hit_pass", "($self, handle, kidx, eos_id)",
     [("handle", "u64", _new_entry), ("kidx", "u32", _chain), ("eos_id", "s64", EOS)]),
    (V, "fill_bits", "($self, handle, kidx, eos_id, out)",
     [("handle", "u64", _new_entry), ("kidx", "u32", _chain), ("eos_id", "s64", EOS),
      ("out", "out", _out)]),
    (V, "set_token_bytes", "($self, blob, offsets)",
     [("blob", "bytes", lambda o: o.short_table[0]), ("offsets", "bytes", lambda o: o.short_table[1])]),
    (V, "set_dfa_accept", "($self, accept, accepts_all)",
     [("accept", "bytes", lambda o: o.lexer.accept), ("accepts_all", "rows", lambda o: o.lexer.accepts_all)]),
    (V, "session_new", "($self, chain, eos_id)",
     [("chain", "u32 list", [0, 2]), ("eos_id", "u32", EOS)]),
    (V, "session_free", "($self, sid)", [("sid", "u64", lambda o: o.sid)]),
    (V, "session_accept", "($self, sid, token)",
     [("sid", "u64", lambda o: o.sid), ("token", "s64", lambda o: o.next_token)]),
    (V, "session_validate", "($self, sid, tokens)",
     [("sid", "u64", lambda o: o.sid), ("tokens", "s64 list", lambda o: [o.next_token, 2, 3])]),
    (V, "session_rollback", "($self, sid, n)", [("sid", "u64", lambda o: o.sid), ("n", "u64", 3)]),
    (V, "session_reset", "($self, sid)", [("sid", "u64", lambda o: o.sid)]),
    (V, "session_bind", "($self, sid, handle)",
     [("sid", "u64", lambda o: o.sid), ("handle", "u64", _new_entry)]),
    (V, "session_fill", "($self, sid, out)", [("sid", "u64", lambda o: o.sid), ("out", "out", _out)]),
    (V, "session_state", "($self, sid)", [("sid", "u64", lambda o: o.sid)]),
    (V, "session_walk_inputs", "($self, sid)", [("sid", "u64", lambda o: o.sid)]),
    (V, "clear_bindings", "($self)", []),
    (V, "session_stats", "($self)", []),
    (M, "encode_mask", "(ci, vocab_size)", [("ci", "bytes", lambda o: o.ci), ("vocab_size", "u64", 700)]),
    (M, "entry_id_hex", "(key_repr, ci, vocab_size)",
     [("key_repr", "bytes", b"k"), ("ci", "bytes", lambda o: o.ci), ("vocab_size", "u64", N_TOKENS)]),
]
ROW_IDS = [f"{owner}.{name}" if owner else name for owner, name, _, _ in SIGNATURES]


def _objects():
    o = Objects()
    # A token table of the first 500 tokens, for set_token_bytes: the next token is past it.
    end = struct.unpack_from("<i", o.offsets, 4 * 500)[0]
    o.short_table = (o.token_blob[:end], o.offsets[:4 * 501])
    return o


def _target(o, owner, name):
    """(the callable, its display name in the matcher's texts)."""
    if owner is None:
        return getattr(tolm_core, name), f"{name}()"
    if name == "__new__":
        return getattr(tolm_core, owner), f"{owner}.__new__()"
    return getattr(o.w if owner == W else o.v, name), f"{owner}.{name}()"


def _arguments(o, params):
    return {n: v(o) if callable(v) else v for n, _, v in params}


def _answer(result):
    """A result as a comparable value: a kernel object by what it answers."""
    if isinstance(result, RustWalker):
        return result.width, [result.walk_payload(r, m) for r, m in ((b'"ab', [1 << 9]), (b"1", [2**64 - 1]))]
    if isinstance(result, RustVerdicts):
        o, v = _objects(), result
        v.set_token_bytes(o.token_blob, o.offsets)
        v.set_dfa_accept(o.lexer.accept, o.lexer.accepts_all)
        sid = v.session_new(o.start, EOS)
        accepts = [v.session_accept(sid, t) for t in o.tokens]
        h = v.register_blob(o.blob, o.ci, o.key, N_TOKENS)[0]
        return (v.width, accepts, v.session_state(sid), v.session_walk_inputs(sid),
                v.cd_pass(h, o.start), v.allowed_mask([0, 2]), v.advance_frames(0, 3))
    return result


def _left_behind(o, args):
    """What a call left in the objects: interning, the entries, the shared session and its
    binding, the token table, the walker's counters, and the buffers it wrote."""
    v = o.v
    count = v.intern_count()
    node = _chain(o)
    entries = []
    while True:
        try:
            entries.append(v.hit_pass(len(entries), node, EOS))
        except ValueError:
            break
    session = None
    if _open(v, o.sid):
        out = _out(o)
        session = (v.session_state(o.sid), v.session_walk_inputs(o.sid), v.session_fill(o.sid, out),
                   bytes(out), v.session_validate(o.sid, [o.next_token]))
    return (count, entries, session, v.session_stats(), o.w.slice_stats(),
            [bytes(a) for n, a in args.items() if n == "out"])


def _open(v, sid):
    try:
        v.session_state(sid)
        return True
    except ValueError:
        return False


def _seen(owner, name, params, call):
    """On fresh objects: the answer of call(f, args) and what it left behind."""
    o = _objects()
    f, _ = _target(o, owner, name)
    args = _arguments(o, params)
    return _answer(call(f, args)), _left_behind(o, args)


@pytest.mark.parametrize("owner, name, sig, params", SIGNATURES, ids=ROW_IDS)
def test_text_signature_names_the_parameters_the_matcher_takes(owner, name, sig, params):
    f, _ = _target(_objects(), owner, name)
    assert f.__text_signature__ == sig
    if owner is M:
        assert f.__self__ is tolm_core and f.__module__ == "tolm_core"
    got = inspect.signature(f).parameters
    assert [n for n in got if n != "self"] == [n for n, _, _ in params]
    for n, form, _ in params:
        want = None if form.startswith("optional") else inspect.Parameter.empty
        assert got[n].default is want, n


def test_every_callable_has_a_row():
    names = {(o, n) for o, n, _, _ in SIGNATURES}
    for cls in (RustWalker, RustVerdicts):
        assert (cls.__name__, "__new__") in names
        for n, attr in vars(cls).items():
            if not n.startswith("_") and callable(attr):
                assert (cls.__name__, n) in names, n
    for n in tolm_core.__all__:
        if inspect.isbuiltin(getattr(tolm_core, n)):
            assert (M, n) in names, n
    assert len(SIGNATURES) == len(names) == 37


@pytest.mark.parametrize("owner, name, sig, params", SIGNATURES, ids=ROW_IDS)
def test_keywords_bind_like_positions(owner, name, sig, params):
    names = [n for n, _, _ in params]
    ints = [v for v in _arguments(_objects(), params).values() if type(v) is int]
    assert len(set(ints)) == len(ints), "equal ints would let two swapped slots pass unseen"
    want = _seen(owner, name, params, lambda f, a: f(*a.values()))
    assert _seen(owner, name, params, lambda f, a: f(**dict(reversed(list(a.items()))))) == want
    if names:
        assert _seen(owner, name, params,
                     lambda f, a: f(a[names[0]], **{n: a[n] for n in names[1:]})) == want
    optional = [n for n, form, _ in params if form.startswith("optional")]
    if optional:  # left out, where the row gives them as None
        assert _seen(owner, name, params,
                     lambda f, a: f(**{n: a[n] for n in names if n not in optional})) == want


def _missing(display, names):
    quoted = [f"'{n}'" for n in names]
    listed = " and ".join(quoted) if len(quoted) <= 2 else ", ".join(quoted[:-1]) + ", and " + quoted[-1]
    word = "argument" if len(names) == 1 else "arguments"
    return f"{display} missing {len(names)} required positional {word}: {listed}"


@pytest.mark.parametrize("owner, name, sig, params", SIGNATURES, ids=ROW_IDS)
def test_parameter_matching_refusals(owner, name, sig, params):
    o = _objects()
    f, display = _target(o, owner, name)
    args = _arguments(o, params)
    names, values = list(args), list(args.values())
    required = [n for n, form, _ in params if not form.startswith("optional")]
    if not names:
        # A method without parameters is refused by the interpreter itself.
        cases = [((1,), {}, None), ((), {"extra": 0}, None)]
    else:
        counts = str(len(names)) if required == names else f"from {len(required)} to {len(names)}"
        unexpected = f"{display} got an unexpected keyword argument 'extra'"
        cases = [
            ((*values, None), {}, f"{display} takes {counts} positional arguments but "
                                  f"{len(names) + 1} were given"),
            (values, {"extra": 0}, unexpected),
            ((), {"extra": 0, **args}, unexpected),
            ((), {"extra": 0}, unexpected),  # before the missing ones
            ((), {names[0]: values[0], "extra": 0}, unexpected),
            (values[:1], {names[0]: values[0]}, f"{display} got multiple values for argument '{names[0]}'"),
            (values, {names[-1]: values[-1]}, f"{display} got multiple values for argument '{names[-1]}'"),
            ((), {}, _missing(display, required)),
            (values[:1], {}, _missing(display, required[1:])) if len(required) > 1 else None,
        ] + [((), {k: v for k, v in args.items() if k != n}, _missing(display, [n])) for n in required]
    for case in filter(None, cases):
        positional, keywords, text = case
        with pytest.raises(TypeError) as e:
            f(*positional, **keywords)
        check_raised(e, TypeError, text)
    # Nothing of the refused calls stays behind.
    assert (_answer(f(**args)), _left_behind(o, args)) == _seen(owner, name, params, lambda f, a: f(**a))


FORM_ROWS = [(i, r) for i, r in zip(ROW_IDS, SIGNATURES) if r[3]]


@pytest.mark.parametrize("owner, name, sig, params", [r for _, r in FORM_ROWS], ids=[i for i, _ in FORM_ROWS])
def test_each_argument_is_converted_by_its_own_form(owner, name, sig, params):
    o = _objects()
    f, _ = _target(o, owner, name)
    args = _arguments(o, params)
    for i, (n, form, _) in enumerate(params):
        for bad, exc, text in FORMS[form][1](args[n]):
            if exc is TypeError and form != "out":
                text = f"argument '{n}': {text}"
            with pytest.raises(exc) as e:
                f(*[bad if k == i else v for k, v in enumerate(args.values())])
            check_raised(e, exc, text)
            if text is None:
                assert not str(e.value).startswith("argument "), (n, str(e.value))
            # By keyword, in the reverse of the signature's order: matched by name alone.
            with pytest.raises(exc) as by_name:
                f(**dict(reversed(list({**args, n: bad}.items()))))
            assert str(by_name.value) == str(e.value), n
    # The arguments are converted in the signature's order: with every one from the k-th on
    # wrong, the k-th is named.
    for k, (n, form, _) in enumerate(params):
        with pytest.raises(TypeError) as e:
            f(*list(args.values())[:k], *[object()] * (len(params) - k))
        text = next(t for bad, _, t in FORMS[form][1](args[n]) if type(bad) is object)
        check_raised(e, TypeError, text if form == "out" else f"argument '{n}': {text}")
    assert (_answer(f(**args)), _left_behind(o, args)) == _seen(owner, name, params, lambda f, a: f(**a))
    # The other spellings of each value convert as the value does.
    want = _seen(owner, name, params, lambda f, a: f(**a))
    for n, form, _ in params:
        for k in range(len(FORMS[form][0](args[n]))):
            got = _seen(owner, name, params, lambda f, a: f(**{**a, n: FORMS[form][0](a[n])[k]}))
            assert got == want, (n, k)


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
    check_raised(e, exc, None if text == "*" else text)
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

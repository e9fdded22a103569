"""Every argument is converted under its own parameter's name, in signature order.

The binders take each argument by its parameter's name. These cases hold every callable to
its text signature: given a value of no argument form (object()) for one parameter, by
position or by keyword, the call is refused with a TypeError naming that parameter, and given
one for every parameter from the k-th on, it names the k-th. The valid values only need to
pass their forms: some parameter always fails, so no body runs.
"""

import array
import inspect

import pytest

tolm_core = pytest.importorskip("tolm_core")


def out():
    return array.array("I", [0])


# qualified name -> a valid value per parameter, in signature order.
VALID = {
    "RustWalker": [b"", b"", b"", 0, [], [], 0, [], [], None, None, None, None],
    "RustWalker.walk": [b"", []],
    "RustWalker.walk_payload": [b"", []],
    "RustVerdicts": [b"", b"", 0, 0, b"", 0, [], 0, [], [], b"", [], 0, None],
    "RustVerdicts.register": [[], []],
    "RustVerdicts.register_bytes": [[], b""],
    "RustVerdicts.register_blob": [b"", b"", b"", 0],
    "RustVerdicts.intern_chain": [[0]],
    "RustVerdicts.intern_child": [0, 0],
    "RustVerdicts.allowed_mask": [[0]],
    "RustVerdicts.allowed_mask_at": [0],
    "RustVerdicts.eos_ok": [[0]],
    "RustVerdicts.eos_ok_at": [0],
    "RustVerdicts.advance_frames": [0, 0],
    "RustVerdicts.cd_pass": [0, [0]],
    "RustVerdicts.cd_pass_at": [0, 0],
    "RustVerdicts.hit_pass": [0, 0, 0],
    "RustVerdicts.fill_bits": [0, 0, 0, out()],
    "RustVerdicts.set_token_bytes": [b"", b""],
    "RustVerdicts.set_dfa_accept": [b"", []],
    "RustVerdicts.session_new": [[0], 0],
    "RustVerdicts.session_free": [0],
    "RustVerdicts.session_accept": [0, 0],
    "RustVerdicts.session_validate": [0, []],
    "RustVerdicts.session_rollback": [0, 0],
    "RustVerdicts.session_reset": [0],
    "RustVerdicts.session_bind": [0, 0],
    "RustVerdicts.session_fill": [0, out()],
    "RustVerdicts.session_state": [0],
    "RustVerdicts.session_walk_inputs": [0],
    "encode_mask": [b"", 0],
    "entry_id_hex": [b"", b"", 0],
}

# The `out` buffers raise their own error, without the argument's name.
UNPREFIXED = {"out": "a bytes-like object is required, not 'object'"}


def callables():
    """(qualified name, callable) of every constructor, method and module function that
    takes parameters, the methods bound to an empty object of their class."""
    walker = tolm_core.RustWalker(*VALID["RustWalker"][:9])
    verdicts = tolm_core.RustVerdicts(*VALID["RustVerdicts"][:13])
    found = [("RustWalker", tolm_core.RustWalker), ("RustVerdicts", tolm_core.RustVerdicts)]
    for obj in (walker, verdicts):
        cls = type(obj)
        for name, attr in vars(cls).items():
            if not name.startswith("_") and callable(attr):
                found.append((f"{cls.__name__}.{name}", getattr(obj, name)))
    found += [(n, getattr(tolm_core, n)) for n in tolm_core.__all__
              if inspect.isbuiltin(getattr(tolm_core, n))]
    return [(q, f) for q, f in found if list(inspect.signature(f).parameters)]


CALLABLES = callables()
IDS = [q for q, _ in CALLABLES]


def test_every_callable_with_parameters_has_valid_values():
    assert sorted(IDS) == sorted(VALID)


def expect_named(call, param):
    with pytest.raises(TypeError) as e:
        call()
    if param in UNPREFIXED:
        assert str(e.value) == UNPREFIXED[param]
    else:
        assert str(e.value).startswith(f"argument '{param}': "), str(e.value)


@pytest.mark.parametrize("qualname,f", CALLABLES, ids=IDS)
def test_a_bad_argument_is_refused_under_its_own_name(qualname, f):
    params = list(inspect.signature(f).parameters)
    valid = VALID[qualname]
    assert len(valid) == len(params)
    for i, p in enumerate(params):
        args = list(valid)
        args[i] = object()
        expect_named(lambda: f(*args), p)
        # By keyword, in the reverse of the signature's order: matched by name alone.
        kwargs = {q: args[j] for j, q in reversed(list(enumerate(params)))}
        expect_named(lambda: f(**kwargs), p)


@pytest.mark.parametrize("qualname,f", CALLABLES, ids=IDS)
def test_arguments_are_converted_in_signature_order(qualname, f):
    params = list(inspect.signature(f).parameters)
    valid = VALID[qualname]
    for k, p in enumerate(params):
        args = valid[:k] + [object()] * (len(params) - k)
        expect_named(lambda: f(*args), p)

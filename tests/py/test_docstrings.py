"""The methods' and functions' docstrings against their text signatures.

Every __doc__ begins with the text signature (the interpreter strips it into
__text_signature__); the free text after it describes each parameter on a line of its own
that begins with "name: ". That line is what ties the text to the signature: a parameter
without one, one described that the signature lacks, or the two in another order, is a
docstring that no longer matches its callable.
"""

import inspect
import re

import pytest

tolm_core = pytest.importorskip("tolm_core")

PARAM_LINE = re.compile(r"^(\w+): ", re.M)
# A reference to a callable in the text: "walk()", "RustVerdicts.register_blob()".
CALL_REF = re.compile(r"(?<![\w.])(?:(?:RustWalker|RustVerdicts)\.)?(\w+)\(\)")


def callables():
    """(qualified name, callable) of every method of both classes and every module function."""
    out = []
    for cls in (tolm_core.RustWalker, tolm_core.RustVerdicts):
        for name, attr in vars(cls).items():
            if not name.startswith("_") and callable(attr):
                out.append((f"{cls.__name__}.{name}", getattr(cls, name)))
    for name in tolm_core.__all__:
        f = getattr(tolm_core, name)
        if inspect.isbuiltin(f):
            out.append((name, f))
    return out


CALLABLES = callables()
KNOWN = {q.rsplit(".", 1)[-1] for q, _ in CALLABLES}


def test_every_callable_is_covered():
    # 3 walker methods, 30 verdicts methods, 2 module functions: a new method is checked too.
    assert len(CALLABLES) == 35
    assert {"walk", "register_blob", "session_fill", "encode_mask"} <= KNOWN


@pytest.mark.parametrize("qualname,f", CALLABLES, ids=[q for q, _ in CALLABLES])
def test_docstring_describes_exactly_the_signature_parameters(qualname, f):
    params = [n for n in inspect.signature(f).parameters if n != "self"]
    text = f.__doc__
    assert text and text.strip(), f"{qualname}: no free text after the text signature"
    assert not text.lstrip().startswith(f.__name__ + "("), f"{qualname}: signature repeated"
    assert PARAM_LINE.findall(text) == params, text


@pytest.mark.parametrize("qualname,f", CALLABLES, ids=[q for q, _ in CALLABLES])
def test_docstring_references_name_existing_callables(qualname, f):
    refs = set(CALL_REF.findall(f.__doc__))
    assert refs <= KNOWN, f"{qualname} names {sorted(refs - KNOWN)}"


def test_width_getters_keep_empty_docs():
    for cls in (tolm_core.RustWalker, tolm_core.RustVerdicts):
        assert not cls.width.__doc__

"""No bad input poisons an object: every method, called with each kind of bad input
(audit_cases.CASES), raises its exception, and then every method of the same objects still
answers a valid call as it did before. And no finalizer that calls back into an object while
one of its methods runs can hang it or poison a lock."""

import pytest

from audit_cases import CASES, Objects, expected, valid_calls
from walk_helpers import run_fresh


@pytest.fixture(scope="module")
def objects():
    o = Objects()
    return o, valid_calls(o)


def test_every_method_has_cases():
    import tolm_core
    names = {n for n in dir(tolm_core.RustVerdicts) if not n.startswith("_")}
    names |= {n for n in dir(tolm_core.RustWalker) if not n.startswith("_")}
    names |= {"encode_mask", "entry_id_hex", "RustWalker", "RustVerdicts"}
    covered = set()
    for case_id, *_ in CASES:
        covered |= {n for n in names if case_id.startswith(n + " ") or f" and {n} " in case_id}
    assert names - covered == {"width"}  # a getter without arguments: valid_calls reads it


@pytest.mark.parametrize("case_id, kind, call, exc", CASES, ids=[c[0] for c in CASES])
def test_bad_input_poisons_nothing(objects, case_id, kind, call, exc):
    o, before = objects
    f, args, kwargs = call(o)
    if kind == "ok":
        f(*args, **kwargs)
    else:
        with pytest.raises(expected(kind, exc)) as e:
            f(*args, **kwargs)
        # Never the internal-failure type: that is for broken invariants, not bad input.
        assert isinstance(e.value, Exception)
    assert valid_calls(o) == before


REENTRY = """
    import gc
    import audit_cases
    from audit_cases import CASES, Objects, valid_calls

    o = Objects()
    v = o.v
    spare = [v.session_new(o.start, audit_cases.EOS) for _ in range(20000)]
    ran = [0]

    class CallsBack:
        # A member of a garbage cycle whose finalizer calls into the verdicts object.
        def __init__(self):
            self.me = self
        def __del__(self):
            ran[0] += 1
            v.session_stats()
            if spare:
                v.session_free(spare.pop())
            v.intern_count()

    before = valid_calls(o)
    gc.set_threshold(1)
    for rounds in range(3):
        for case_id, kind, call, exc in CASES:
            f, args, kwargs = call(o)
            CallsBack()
            try:
                f(*args, **kwargs)
            except Exception:
                pass
        CallsBack()
        assert valid_calls(o) == before
    gc.set_threshold(700)
    print("finalizers ran", ran[0])
"""


def test_finalizers_calling_back_neither_hang_nor_poison():
    # In a child process: a hang there (a finalizer waiting for a lock its own thread holds)
    # fails this test instead of the whole run.
    out = run_fresh(REENTRY, timeout=600)
    ran = int(out.split("finalizers ran")[1])
    assert ran > 3 * len(CASES)  # the finalizers did run, many of them inside methods

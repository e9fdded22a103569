"""Puts the test kit (tests/) and the tests' shared helpers (tests/py) on sys.path. Every
benchmark run as a script imports this before its first import from them; under pytest the
tests' conftest has done the same."""

import sys
from pathlib import Path

_TESTS = Path(__file__).resolve().parents[1] / "tests"
for _dir in (_TESTS / "py", _TESTS):
    if str(_dir) not in sys.path:
        sys.path.insert(0, str(_dir))

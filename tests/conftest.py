import os
import sys
from pathlib import Path

# The one place the tests reach the kit (tests/kit) and the benchmarks' modules from.
_TESTS = Path(__file__).resolve().parent
sys.path[:0] = [str(_TESTS), str(_TESTS.parent / "benchmarks")]

# CI runs the suite a second time against a sanitizer build: make sure that is the module
# actually imported, not the one installed in the venv.
_expect = os.environ.get("TOLM_EXPECT_MODULE_DIR")
if _expect:
    import tolm_core

    assert Path(tolm_core.__file__).resolve().parent == Path(_expect).resolve(), tolm_core.__file__

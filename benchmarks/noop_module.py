"""The benchmarks' yardstick, tolm_bench_noop: the module's binding layer with no-op methods
(noop_methods.cc). It is built only on request and never installed, so a script that needs it
says how to build it instead of ending in a bare ModuleNotFoundError."""

import shlex
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD_DIR = ROOT / "build" / "bench"


def build_commands(script, argv=()):
    """The commands that build tolm_bench_noop (and tolm_core beside it, from the same
    sources; without the C++ tests, so GoogleTest is not needed) and then run `script` with
    the build folder on PYTHONPATH."""
    py = shlex.quote(sys.executable)
    return [
        f"cmake -S {shlex.quote(str(ROOT))} -B {shlex.quote(str(BUILD_DIR))} -G Ninja "
        f"-DTOLM_BENCH_MODULE=ON -DTOLM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release "
        f"-DPython_EXECUTABLE={py}",
        f"cmake --build {shlex.quote(str(BUILD_DIR))} -j4",
        f"PYTHONPATH={shlex.quote(str(BUILD_DIR))} {py} {shlex.quote(str(Path(script).resolve()))}"
        + "".join(" " + shlex.quote(a) for a in argv),
    ]


def import_noop(script):
    """tolm_bench_noop, or an exit with the commands that build it."""
    try:
        import tolm_bench_noop
    except ModuleNotFoundError as e:
        if e.name != "tolm_bench_noop":
            raise
        lines = [f"{Path(script).name} needs tolm_bench_noop, the benchmarks' no-op module, "
                 "which is built only on request and never installed. Build it, then run the "
                 "script with the build folder on PYTHONPATH:", ""]
        lines += ["    " + c for c in build_commands(script, sys.argv[1:])]
        sys.exit("\n".join(lines))
    return tolm_bench_noop

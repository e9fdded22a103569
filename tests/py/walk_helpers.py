"""Shared fixtures of the walk tests: a real vocabulary, the JSON lexer, the state grid,
a reader of the v7 group blob written independently of the kernel, the walk settings for a
block, fresh interpreters, the C heap's size, N threads at once, and a probe of whether a
call releases the interpreter lock."""

import contextlib
import functools
import os
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

from kit import build_trie, json_lexer, load_vocab

TESTS_DIR = Path(__file__).resolve().parents[1]
# The sanitizer build runs with its runtime preloaded; it reserves address space by the
# terabyte, so address-space limits cannot be tested under it.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

# Lexer states of the grid: (id, remainder).
REMAINDERS = [
    ("empty", b""),
    ("in string", b'"ab'),
    ("after escape", b'"a\\'),
    ("in number", b"12"),
    ("keyword prefix", b"fal"),
    ("whitespace", b" "),
]

VALUE_START = ("LBRACE", "LBRACK", "STRING", "NUMBER", "TRUE", "FALSE", "NULL")


def masks(lexer):
    return [
        ("all", lexer.mask(*lexer.names)),
        ("value start", lexer.mask(*VALUE_START)),
        ("comma or close", lexer.mask("COMMA", "RBRACE", "RBRACK")),
        ("empty", []),
        ("ignored only", lexer.mask("WS")),
    ]


@functools.lru_cache(maxsize=None)
def lexer():
    return json_lexer()


@functools.lru_cache(maxsize=None)
def vocab(name="gpt2"):
    return tuple(load_vocab(name))


@functools.lru_cache(maxsize=None)
def trie(name="gpt2"):
    return build_trie(list(vocab(name)))


def read_v7_blob(blob):
    """Groups of a v7 blob as (events [(mask, len)], segments, tail, ids)."""
    pos = 0

    def take(fmt):
        nonlocal pos
        vals = struct.unpack_from("<" + fmt, blob, pos)
        pos += struct.calcsize("<" + fmt)
        return vals

    def take_bytes(n):
        nonlocal pos
        out = blob[pos:pos + n]
        assert len(out) == n
        pos += n
        return out

    version, width, n_groups = take("BII")
    assert version == 1
    groups = []
    for _ in range(n_groups):
        (n_events,) = take("I")
        events, segments = [], []
        for _ in range(n_events):
            mask = list(take(f"{width}Q"))
            (seg_len,) = take("I")
            events.append((mask, seg_len))
            segments.append(take_bytes(seg_len))
        (tail_len,) = take("I")
        tail = take_bytes(tail_len)
        (n_ids,) = take("I")
        ids = list(take(f"{n_ids}I"))
        groups.append((events, segments, tail, ids))
    assert pos == len(blob)
    return width, groups


@contextlib.contextmanager
def walk_env(**values):
    """Sets environment variables for one block, None unsetting one, and restores each as it
    was before, set or unset. Walks read the TOLM_WALK_* settings at every call."""
    old = {k: os.environ.get(k) for k in values}
    try:
        for k, v in values.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = str(v)
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def run_fresh(code, timeout=300, extra_env=None):
    """Runs `code` (dedented) in a fresh interpreter that reaches what the tests reach (the
    test kit, these helpers, the benchmarks' modules), inherits no TOLM_WALK_* setting and
    gets `extra_env` on top; returns its stdout, and fails the test with its output unless it
    exits 0. For what is process-wide (the pool, the environment, fork, address-space limits,
    hash seeds) or may crash."""
    paths = [str(TESTS_DIR), str(TESTS_DIR / "py"), str(TESTS_DIR.parent / "benchmarks")]
    header = f"import sys\nsys.path[:0] = {paths!r}\n"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLM_WALK")}
    env.update(extra_env or {})
    out = subprocess.run([sys.executable, "-c", header + textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout, env=env)
    assert out.returncode == 0, out.stdout + out.stderr[-3000:]
    return out.stdout


def heap_bytes():
    """Bytes the C heap has handed out (glibc mallinfo2), or None where it is not available.
    RSS would not show a walker's tables: malloc reuses pages the trie builder freed."""
    try:
        import ctypes

        class MallInfo2(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in
                        "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = MallInfo2
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd
    except (OSError, AttributeError):
        return None


def in_threads(n, body, beside=None):
    """Runs body(k) for k in range(n), each in a thread of its own, let go together at a
    barrier; with `beside`, beside(stop) runs in one more thread meanwhile, until `stop` (an
    Event) is set once every body has returned. Raises the first error any thread raised (a
    failed assert included), naming the thread."""
    barrier = threading.Barrier(n + (beside is not None))
    stop = threading.Event()
    errors = []

    def run(name, fn, *args):
        try:
            barrier.wait()
            fn(*args)
        except BaseException as e:  # noqa: BLE001 - raised again after the join
            errors.append((name, e))

    workers = [threading.Thread(target=run, args=(f"thread {k} of {n}", body, k)) for k in range(n)]
    other = beside and threading.Thread(target=run, args=("the thread beside", beside, stop))
    for t in workers + ([other] if other else []):
        t.start()
    for t in workers:
        t.join()
    stop.set()
    if other:
        other.join()
    if errors:
        name, e = errors[0]
        raise AssertionError(f"{name}: {e!r}") from e


def other_thread_ran_during(call):
    """Whether a waiting Python thread got to run while `call` ran. The switch interval is
    set far beyond the call, so the interpreter never hands the lock over on its own: the
    other thread runs only if `call` releases it."""
    go = threading.Lock()
    go.acquire()
    ran = []

    def other():
        go.acquire()  # waits with the interpreter lock released
        ran.append(True)

    t = threading.Thread(target=other)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        t.start()
        go.release()  # `other` now wants the interpreter lock
        call()
        seen = bool(ran)
    finally:
        sys.setswitchinterval(old)
        t.join()
    return seen


def calls_until_another_thread_runs(call, timeout=120.0):
    """Calls `call` until another thread has run during one of the calls (see
    other_thread_ran_during): the number of calls that took, or 0 if none had once the
    timeout had passed. Whether the waiting thread is scheduled within a given call is up to
    the OS, more so on a loaded machine; a call that keeps the lock never lets it run."""
    end = time.monotonic() + timeout
    calls = 0
    while True:
        calls += 1
        if other_thread_ran_during(call):
            return calls
        if time.monotonic() > end:
            return 0

"""The parallel walk on the walk pool against the sequential walk, and the pool's life."""

import os
import textwrap

import pytest
from hypothesis import given, settings, strategies as st

from kit import build_trie
from walk_helpers import REMAINDERS, SANITIZED, in_threads, lexer, masks, run_fresh, trie, walk_env

tolm_core = pytest.importorskip("tolm_core")


@pytest.fixture(scope="module")
def json_walker():
    return lexer().walker(trie())


@pytest.fixture(scope="module")
def sequential_results(json_walker):
    """(walk, walk_payload) of the sequential walk in every cell of the grid."""
    with walk_env(TOLM_WALK_THREADS=0):
        return {(r, i): (json_walker.walk(rem, m), json_walker.walk_payload(rem, m))
                for r, rem in REMAINDERS for i, (_, m) in enumerate(masks(lexer()))}


@pytest.mark.parametrize(
    "threads,par_min",
    [(2, 4096), (4, 0), (8, 1), (3, 64), (16, 100000), (64, 8)],
    ids=["2 workers", "4 workers, one subtree per chunk", "8, par_min 1", "3, small chunks",
         "16, big chunks", "64 capped"])
def test_parallel_walk_equals_sequential(json_walker, sequential_results, threads, par_min):
    with walk_env(TOLM_WALK_THREADS=threads, TOLM_WALK_PAR_MIN=par_min):
        for r, rem in REMAINDERS:
            for i, (_, m) in enumerate(masks(lexer())):
                walk, payload = sequential_results[(r, i)]
                assert json_walker.walk(rem, m) == walk
                assert json_walker.walk_payload(rem, m) == payload  # the blob too, not only ci


def test_single_top_level_subtree_walks_sequentially_with_the_same_result():
    # Every token starts with 'a': one top-level subtree, so one chunk.
    tokens = [b"a" + bytes([c]) * k for c in b"0123 \"xy" for k in range(1, 40)]
    t = build_trie(tokens)
    w = lexer().walker(t)
    m = masks(lexer())[0][1]
    with walk_env(TOLM_WALK_THREADS=0):
        want = w.walk(b"", m)
    with walk_env(TOLM_WALK_THREADS=4, TOLM_WALK_PAR_MIN=0):
        assert w.walk(b"", m) == want


@settings(max_examples=40, deadline=None)
@given(
    tokens=st.lists(st.lists(st.sampled_from(b'0123 "ab\\etrufalsn{}[],:.-'), min_size=1, max_size=6)
                    .map(bytes), min_size=1, max_size=300, unique=True),
    remainder=st.sampled_from([r for _, r in REMAINDERS]),
    m=st.integers(0, 4),
    threads=st.integers(2, 9),
    par_min=st.integers(0, 40),
)
def test_random_vocabularies_and_chunkings(tokens, remainder, m, threads, par_min):
    w = lexer().walker(build_trie(tokens))
    mask = masks(lexer())[m][1]
    with walk_env(TOLM_WALK_THREADS=0):
        want = w.walk(remainder, mask), w.walk_payload(remainder, mask)
    with walk_env(TOLM_WALK_THREADS=threads, TOLM_WALK_PAR_MIN=par_min):
        assert (w.walk(remainder, mask), w.walk_payload(remainder, mask)) == want


def test_many_python_threads_walk_in_parallel_mode(json_walker, sequential_results):
    cases = list(sequential_results.items())

    def run(k):
        for j in range(len(cases)):
            (r, i), want = cases[(j + k) % len(cases)]
            assert json_walker.walk(dict(REMAINDERS)[r], masks(lexer())[i][1]) == want[0], (r, i)

    with walk_env(TOLM_WALK_THREADS=4, TOLM_WALK_PAR_MIN=16):
        in_threads(6, run)


# ---------------------------------------------------------------- the pool's life
# Each case runs in a fresh interpreter: the pool is process-wide.

POOL_SCRIPT = """
import os, time
import tolm_core
from walk_helpers import lexer, masks, trie

def tasks():
    return set(os.listdir("/proc/self/task"))

base = tasks()

def added_threads(want, timeout=30.0):
    # The ids of the threads started since `base`. A joined thread can stay in the task list
    # for a moment: wait until there are `want` of them, and give what is there once the
    # timeout has passed.
    end = time.monotonic() + timeout
    while True:
        added = tasks() - base
        if len(added) == want or time.monotonic() > end:
            return added
        time.sleep(0.001)

w = lexer().walker(trie())
m = masks(lexer())[0][1]
def walk(threads, **env):
    os.environ["TOLM_WALK_THREADS"] = str(threads)
    for k, v in env.items():
        os.environ[k] = str(v)
    return w.walk(b"", m)
"""


def run_pool_script(body):
    return run_fresh(POOL_SCRIPT + textwrap.dedent(body))


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs 2 processors")
def test_no_pool_on_import_construction_or_sequential_walks():
    out = run_pool_script(
        """
        walk(0); walk(1)
        walk(8, TOLM_WALK_PAR_MIN=10**9)  # trie below par_min: no pool
        print(len(added_threads(0)))
        """)
    assert out.split() == ["0"]


@pytest.mark.skipif((os.cpu_count() or 1) < 4, reason="needs 4 processors")
def test_pool_reused_for_the_same_count_and_rebuilt_for_another():
    out = run_pool_script(
        """
        cpus = os.cpu_count()
        walk(4); a = added_threads(4)
        walk(4); b = added_threads(4)
        walk(2); c = added_threads(2)
        walk(2 * cpus); d = added_threads(cpus)
        walk(4 * cpus); e = added_threads(cpus)
        print(len(a), len(b), len(c), len(d), len(e), cpus)
        print(a == b, a.isdisjoint(c), c.isdisjoint(d), d == e)
        """)
    counts, same = out.split("\n")[:2]
    a, b, c, d, e, cpus = map(int, counts.split())
    assert (a, b) == (4, 4)
    assert c == 2  # the old pool of 4 is gone once no walk holds it
    assert d == cpus and e == cpus  # capped at the processor count
    # The same threads for the same count (and for any count capped to it), new ones for another.
    assert same.split() == ["True", "True", "True", "True"]


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs 2 processors")
def test_nice_setting_is_read_only_when_a_pool_is_built_and_results_agree():
    out = run_pool_script(
        """
        r0 = walk(0)
        r1 = walk(2, TOLM_WALK_NICE=0, TOLM_WALK_PAR_MIN=64)
        os.environ["TOLM_WALK_NICE"] = "junk"
        r2 = walk(2)
        print(r0 == r1 == r2, len(added_threads(2)))
        """)
    assert out.split() == ["True", "2"]


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs 2 processors")
def test_forked_child_walks_correctly():
    out = run_pool_script(
        """
        want = walk(0)
        assert walk(2, TOLM_WALK_PAR_MIN=64) == want
        pid = os.fork()
        if pid == 0:
            ok = walk(2) == want and walk(3) == want and walk(0) == want
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """)
    assert out.split() == ["0"]


ENV_GROWTH_SCRIPT = """
import os, threading, time
from walk_helpers import REMAINDERS, lexer, masks, trie

w = lexer().walker(trie())
cases = [(r, m) for _, r in REMAINDERS for _, m in masks(lexer())]
want = [w.walk(*c) for c in cases]
want_payload = [w.walk_payload(*c) for c in cases]
os.environ["TOLM_WALK_THREADS"] = "4"
os.environ["TOLM_WALK_PAR_MIN"] = "64"
writer_done = threading.Event()
errors = []

def walk(k):
    try:
        j = 0
        while not writer_done.is_set():
            i = (j * 7 + k) % len(cases)
            if w.walk(*cases[i]) != want[i] or w.walk_payload(*cases[i]) != want_payload[i]:
                errors.append(i)
            j += 1
    except BaseException as e:
        errors.append(repr(e))

def grow():
    # Every new variable makes the C library grow its table of variables, which may move
    # (past 128 KiB, with the old pages unmapped). For a few seconds: add names, and drop
    # them every 40,000 so that the table keeps being moved without getting slower to scan.
    added, live, end = 0, [], time.monotonic() + 3
    while time.monotonic() < end:
        name = "TOLM_TEST_ENV_GROWTH_%d" % added
        os.environ[name] = "1"
        live.append(name)
        added += 1
        if len(live) == 40000:
            for name in live:
                del os.environ[name]
            live.clear()
    writer_done.set()
    print("added", added)

walkers = [threading.Thread(target=walk, args=(k,)) for k in range(4)]
writer = threading.Thread(target=grow)
writer.start()
for t in walkers:
    t.start()
for t in walkers:
    t.join()
writer.join()
print("errors", errors)
"""


def test_walks_read_the_settings_safely_while_the_environment_grows():
    # Walks on the pool in four threads while a fifth adds new environment variables: the
    # settings must be read while the walk still holds the interpreter lock, or a walk can
    # read the variable table as it is being moved (a crash, seen under the sanitizer and
    # without it). A fresh interpreter, so that a crash fails this test only.
    out = run_fresh(ENV_GROWTH_SCRIPT, timeout=600)
    lines = out.split("\n")
    assert "errors []" in lines, out
    assert int(next(x for x in lines if x.startswith("added")).split()[1]) > 0


FORK_SCRIPT = """
import os, threading, time, warnings
from walk_helpers import REMAINDERS, lexer, masks, trie

warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running: on purpose
lx = lexer()
cases = [(r, m) for _, r in REMAINDERS for _, m in masks(lx)]
want = [lx.walker(trie()).walk(*c) for c in cases]
os.environ["TOLM_WALK_THREADS"] = "4"
os.environ["TOLM_WALK_PAR_MIN"] = "64"
current = [lx.walker(trie(), lazy="mixed")]
stop = threading.Event()
errors = []

def walk(k):
    # Walk the shared walker while it is cold; a new cold one replaces it every few walks, so
    # the lazy scanner's mutex stays busy, and every parallel walk takes the pool cache's.
    try:
        j = 0
        while not stop.is_set():
            i = (j * 5 + k) % len(cases)
            if current[0].walk(*cases[i]) != want[i]:
                errors.append(i)
            j += 1
            if j % 8 == 0 and k == 0:
                current[0] = lx.walker(trie(), lazy="mixed")
    except BaseException as e:
        errors.append(repr(e))

threads = [threading.Thread(target=walk, args=(k,)) for k in range(3)]
for t in threads:
    t.start()
hung = failed = 0
for n in range(FORKS):
    pid = os.fork()
    if pid == 0:
        ok = True
        w = current[0]  # inherited, possibly mid-interning in the parent
        for i in (n % len(cases), (n * 7 + 3) % len(cases)):
            os.environ["TOLM_WALK_THREADS"] = "3" if i % 2 else "0"
            ok = ok and w.walk(*cases[i]) == want[i]
        fresh = lx.walker(trie(), lazy="dense")
        ok = ok and fresh.walk(*cases[n % len(cases)]) == want[n % len(cases)]
        os._exit(0 if ok else 1)
    deadline = time.monotonic() + 60
    while True:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got:
            failed += os.waitstatus_to_exitcode(status) != 0
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.001)
stop.set()
for t in threads:
    t.join()
print("hung", hung, "failed", failed, "errors", len(errors))
"""


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs 2 processors")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not fork-safe: a child forked "
                    "while another thread allocates can hang inside it")
def test_forks_while_threads_walk_a_cold_lazy_walker_on_the_pool():
    # A child forked while another thread holds a kernel mutex (the lazy scanner's, the pool
    # cache's) must still walk: lazily scanned and parallel walks included, on a pool of its
    # own. A child that has not exited a minute after its fork counts as hung (they take a
    # few milliseconds each).
    out = run_fresh("FORKS = 200\n" + FORK_SCRIPT, timeout=900)
    assert out.split() == ["hung", "0", "failed", "0", "errors", "0"], out


@pytest.mark.parametrize("threads", [2, 5, 8])
def test_large_ci_lists_sorted_on_the_pool_equal_sequential(threads):
    # Inside a string nearly all of o200k's 200k tokens are ci; aliases doubling every token
    # give enough ids that the parallel walk sorts them on the pool. A few add duplicates
    # and ids up to 2**32 - 1.
    lx = lexer()
    aliases = {i: [i, i + 2**24] for i in range(200000)}
    aliases.update({7: [7, 7, 2**32 - 1], 1000: [2**31 + 5, 3], 50000: []})
    w = lx.walker(trie("o200k_base"), aliases=aliases)
    cases = [(b'"ab', lx.mask("STRING")), (b"", masks(lx)[0][1])]
    with walk_env(TOLM_WALK_THREADS=0):
        want = [(w.walk(r, m), w.walk_payload(r, m)) for r, m in cases]
    assert len(want[0][0][0]) // 4 > 300000
    with walk_env(TOLM_WALK_THREADS=threads, TOLM_WALK_PAR_MIN=0):
        for (r, m), (walk, payload) in zip(cases, want):
            assert w.walk(r, m) == walk
            assert w.walk_payload(r, m) == payload

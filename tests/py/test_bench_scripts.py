"""The benchmark scripts' front doors: the demo's options, and the no-op module's absence."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "benchmarks"

pytest.importorskip("tolm_core")

# ---------------------------------------------------------------- decode_demo.py options


@pytest.fixture(scope="module")
def demo():
    import decode_demo
    return decode_demo


REFUSED = [
    (["--batch", "0"], "argument --batch: must be at least 1, not 0"),
    (["--batch", "-1"], "argument --batch: must be at least 1, not -1"),
    (["--docs", "0"], "argument --docs: must be at least 1, not 0"),
    (["--node-cap", "0"], "argument --node-cap: must be at least 1, not 0"),
    (["--docs", "two"], "argument --docs: not an integer: 'two'"),
]


@pytest.mark.parametrize("argv,text", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_demo_refuses_counts_below_one(demo, capsys, argv, text):
    # Before, --batch 0 and --docs 0 decoded nothing and passed; --batch -1 ended in numpy.
    with pytest.raises(SystemExit) as e:
        demo.parse_args(argv)
    assert e.value.code == 2
    assert text in capsys.readouterr().err


def test_demo_takes_its_defaults_and_shows_them(demo, capsys):
    args = demo.parse_args([])
    assert (args.vocab, args.docs, args.seed, args.batch, args.driver, args.node_cap) == (
        "o200k_base", 30, 0, 8, "both", 1 << 20)
    assert demo.parse_args(["--batch", "1", "--docs", "1"]).batch == 1
    with pytest.raises(SystemExit):
        demo.parse_args(["--help"])
    help_text = " ".join(capsys.readouterr().out.split())
    for default in ["(default: o200k_base)", "(default: 30)", "(default: 0)", "(default: 8)",
                    "(default: both)", f"(default: {1 << 20})"]:
        assert default in help_text, default


def test_demo_hit_lines_say_what_each_figure_counts():
    """The words of the hit-rate lines against the loop's own step counts."""
    pytest.importorskip("lark")
    from decoding import Decoder, DecodingPair, RandomJson
    from decoding.summary import summary

    pair = DecodingPair("gpt2")
    r = Decoder(pair, batch=2).run(RandomJson(pair, 3, seed=1, budget=20))
    warm, miss, st = len(r.warm), len(r.miss), r.stats
    assert warm and miss
    # fills_hit counts the fill after every bind too; binds are the miss-path steps; the only
    # fill that missed is the first session's first (the start is bound from then on).
    assert (st["fills_hit"], st["binds"], st["fills_miss"]) == (warm + miss, miss, 1)
    text = " ".join(summary(r).split())
    assert f"{warm} of {warm + miss} steps" in text
    assert f"fills_hit {warm + miss} counts every fill that wrote a row, the {miss} right " \
           "after a bind included" in text
    assert "fills_miss 1 counts fills that found no binding" in text
    assert f"{r.lookups - r.walks} of {r.lookups} binds" in text and r.lookups == miss


# ---------------------------------------------------------------- the no-op module's absence

NOOP_SCRIPTS = ["verdicts_bench.py", "passes_bench.py", "sessions_bench.py"]

# Runs a script as `python script` would, with tolm_bench_noop unimportable even where the
# sanitizer stage puts a built one on PYTHONPATH.
WITHOUT_NOOP = textwrap.dedent("""
    import runpy, sys
    sys.modules["tolm_bench_noop"] = None
    script = sys.argv[1]
    sys.argv = sys.argv[1:]
    sys.path.insert(0, sys.argv[0].rsplit("/", 1)[0])
    runpy.run_path(script, run_name="__main__")
""")


@pytest.mark.parametrize("script", NOOP_SCRIPTS)
def test_bench_script_without_noop_module_says_how_to_build_it(script):
    path = str(BENCH / script)
    out = subprocess.run([sys.executable, "-c", WITHOUT_NOOP, path, "--only", "fill"],
                         capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert out.returncode == 1, out.stdout + out.stderr
    assert "Traceback" not in out.stderr and "ModuleNotFoundError" not in out.stderr, out.stderr
    lines = [line.strip() for line in out.stderr.splitlines() if line.startswith("    ")]
    assert len(lines) == 3, out.stderr
    configure, build, run = lines
    assert configure.startswith("cmake -S ") and "-DTOLM_BENCH_MODULE=ON -DTOLM_TESTS=OFF" in configure
    assert f"-DPython_EXECUTABLE={sys.executable}" in configure
    build_dir = configure.split(" -B ")[1].split()[0]
    assert build == f"cmake --build {build_dir} -j4"
    assert run == f"PYTHONPATH={build_dir} {sys.executable} {path} --only fill"


def test_only_the_noop_modules_absence_becomes_the_message(monkeypatch, tmp_path):
    import noop_module

    monkeypatch.setitem(sys.modules, "tolm_bench_noop", None)
    with pytest.raises(SystemExit, match="-DTOLM_BENCH_MODULE=ON -DTOLM_TESTS=OFF"):
        noop_module.import_noop("x_bench.py")
    # A module that the no-op module itself fails to import is not disguised.
    (tmp_path / "tolm_bench_noop.py").write_text("import not_a_module_of_ours\n")
    monkeypatch.delitem(sys.modules, "tolm_bench_noop")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ModuleNotFoundError) as e:
        noop_module.import_noop("x_bench.py")
    assert e.value.name == "not_a_module_of_ours"

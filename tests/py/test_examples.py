"""examples/serving_loop.py runs, and the README's loop is the script's loop, line for line."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "serving_loop.py"
START, END = "    # -- the serving loop\n", "    # -- end of the serving loop"

pytest.importorskip("tolm_core")
pytest.importorskip("lark")


def script_loop():
    text = SCRIPT.read_text(encoding="utf-8")
    assert text.count(START) == 1 and text.count(END) == 1
    return textwrap.dedent(text[text.index(START) + len(START):text.index(END)])


def readme_loop():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## Using tolm_core from Python"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the section shows one loop"
    return blocks[0]


def test_readme_shows_the_scripts_loop():
    assert readme_loop() == script_loop()


def test_serving_loop_runs():
    env = {**os.environ, "PYTHONIOENCODING": "utf-8"}  # the documents print non-ASCII text
    out = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, encoding="utf-8",
                         timeout=600, cwd=ROOT, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert lines[-1] == "every document reproduced"
    assert sum("status COMPLETE, reproduced" in line for line in lines) == 4, out.stdout
    # The loop went down every path it shows: fills at bound configurations, the miss path
    # and rollbacks.
    m = re.search(r"(\d+) taken back by session_rollback; fills: (\d+) at bound "
                  r"configurations, (\d+) after a bind", out.stdout)
    assert m and all(int(g) > 0 for g in m.groups()), out.stdout

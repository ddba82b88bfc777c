"""The README's examples run as they are written: every ```python block, each in a fresh folder
and a fresh interpreter, as a user pastes it."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 7
    for name in ("ZStitchImage", "ZSectionsRegistration", "ZChromaticShiftCorrection", "ZPunctaDetection", "ZSwc",
                 "ZMesh"):
        assert any(name in block for block in BLOCKS), name


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block {k + 1}" for k in range(len(BLOCKS))])
def test_readme_example_runs(tmp_path, block):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]

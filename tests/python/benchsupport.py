"""Smoke runs of the side-by-side benchmarks (never timed)."""
import os
import subprocess
import sys

BENCHMARKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "benchmarks", "python")


def run_quick(name):
    """The output of benchmarks/python/<name> --quick, which must succeed."""
    result = subprocess.run([sys.executable, os.path.join(BENCHMARKS, name), "--quick"], capture_output=True,
                            text=True, env=os.environ, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout

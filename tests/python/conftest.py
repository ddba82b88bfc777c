# Finds the built module: PYTHONPATH (as scripts/test.sh sets it), else the default build folder.
import os
import sys

try:
    import _tessera  # noqa: F401
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))

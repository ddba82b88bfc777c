#!/usr/bin/env bash
# Sets up the machine, builds the library and its Python module (as scripts/test.sh does) and runs
# the demo of examples/demo.py against the module just built.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

PYTHON=/usr/bin/python3
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)"

PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" examples/demo.py

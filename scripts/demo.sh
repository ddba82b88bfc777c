#!/usr/bin/env bash
# Sets up what building and using the module needs (scripts/setup.sh --module), builds the module
# alone in release mode in build-demo/ (the _tessera target and the library it links: no tests, no
# benchmarks) and runs the demo of examples/demo.py against it. CMAKE_BUILD_PARALLEL_LEVEL, when
# set, gives the number of build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --module

PYTHON=/usr/bin/python3
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake -S . -B build-demo -G Ninja -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=Release \
  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCHMARKS=OFF -DVORN_BUILD_PYTHON=ON
cmake --build build-demo --parallel "$JOBS" --target _tessera

PYTHONPATH="$PWD/build-demo/python${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" examples/demo.py

#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and runs every test: the C++ tests in a release
# build with debug info and the Python tests against the module of that build, then the C++ tests
# and the Python tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Installs both
# parts of the package list. CMAKE_BUILD_PARALLEL_LEVEL, when set, gives the number of build and test
# jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Every C++ source in the layout of .clang-format (scripts/format.sh lays them out).
bash scripts/format.sh --check

PYTHON=/usr/bin/python3
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
CONFIGURE=(-G Ninja -DPython3_EXECUTABLE="$PYTHON")

cmake -S . -B build "${CONFIGURE[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$JOBS"
ctest --test-dir build --output-on-failure --parallel "$JOBS"

# Python tests against the module just built (and the test-only module _vorn_testing). pytest's exit
# code 5 (nothing collected) fails too.
PYTHONPATH="$PWD/build/python:$PWD/build/tests/pymodule${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" -m pytest -q tests/python
# Smoke run of the speed benchmark (a few seconds): its results must agree with the peers'.
PYTHONPATH="$PWD/build/python:$PWD/build/tests/pymodule" "$PYTHON" benchmarks/python/speed_benchmark.py --quick >/dev/null
# Smoke run of the region benchmark (small fixtures): its reads must agree with the peers'.
PYTHONPATH="$PWD/build/python:$PWD/build/tests/pymodule" "$PYTHON" benchmarks/python/region_benchmark.py --quick >/dev/null
# Smoke run of the sections registration benchmark (6 small sections, a few seconds).
PYTHONPATH="$PWD/build/python:$PWD/build/tests/pymodule" "$PYTHON" benchmarks/python/sections_benchmark.py --quick >/dev/null
# Smoke run of the region graph benchmark (a small box): its distances must agree with SciPy's.
PYTHONPATH="$PWD/build/python:$PWD/build/tests/pymodule" "$PYTHON" benchmarks/python/graph_benchmark.py --quick >/dev/null
# Smoke run of the soma detection benchmark (a small dendrite volume): its voxels must agree with SciPy's.
PYTHONPATH="$PWD/build/python:$PWD/build/tests/pymodule" "$PYTHON" benchmarks/python/soma_benchmark.py --quick >/dev/null

# Sanitizer run, without optimisation passes that slow the build: the C++ tests, then the Python
# tests against the module built the same way. The interpreter is not instrumented, so the
# sanitizer runtime is preloaded (with the C++ runtime, whose exceptions it must intercept), and
# leak detection is off: the interpreter keeps memory to its end by design.
cmake -S . -B build-asan "${CONFIGURE[@]}" -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON \
  -DVORN_BUILD_BENCHMARKS=OFF -DVORN_BUILD_PYTHON=ON
cmake --build build-asan --parallel "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$JOBS"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  PYTHONPATH="$PWD/build-asan/python:$PWD/build-asan/tests/pymodule${PYTHONPATH:+:$PYTHONPATH}" \
  "$PYTHON" -m pytest -q tests/python

# A short fuzz run of every reader target (clang, libFuzzer): the same inputs on every machine.
bash scripts/fuzz.sh

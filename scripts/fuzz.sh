#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each for a fixed time on a seed corpus:
# the TIFF reader on the test fixtures (written by the C++ tests of build/, which must exist), the
# Leica container and XML reader on files of the Leica fixture writer, the CZI reader on files of
# the CZI fixture writer, and the vorn chunk listing and chunk decoders on a listing and a deflate
# chunk. The run takes three times the given seconds: the vorn target gets a small share of that,
# taken evenly from the other three.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN="${1:-60}"
VORN_SECONDS=$(( SECONDS_TO_RUN / 12 * 3 > 3 ? SECONDS_TO_RUN / 12 * 3 : 3 ))
READER_SECONDS=$(( SECONDS_TO_RUN - VORN_SECONDS / 3 > 1 ? SECONDS_TO_RUN - VORN_SECONDS / 3 : 1 ))
JOBS=$(( $(nproc) < 6 ? $(nproc) : 6 ))
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCHMARKS=OFF \
  -DVORN_BUILD_PYTHON=OFF
cmake --build build-fuzz --parallel "$JOBS" --target ztiff_fuzz leica_fuzz czi_fuzz vorn_fuzz

SEEDS=build-fuzz/ztiff_seeds
CORPUS=build-fuzz/ztiff_corpus
rm -rf "$SEEDS"
mkdir -p "$SEEDS" "$CORPUS"
VORN_TIFF_SEED_DIR="$PWD/$SEEDS" build/tests/cpp/vorn_tests --gtest_filter='TiffSeedCorpus.*' >/dev/null

ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/ztiff_fuzz -max_total_time="$READER_SECONDS" -timeout=10 \
  -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 "$CORPUS" "$SEEDS"

LEICA_SEEDS=build-fuzz/leica_seeds
LEICA_CORPUS=build-fuzz/leica_corpus
rm -rf "$LEICA_SEEDS"
mkdir -p "$LEICA_CORPUS"
/usr/bin/python3 tests/python/leicafixtures.py "$LEICA_SEEDS"
ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/leica_fuzz -max_total_time="$READER_SECONDS" -timeout=10 \
  -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "$LEICA_CORPUS" "$LEICA_SEEDS"

CZI_SEEDS=build-fuzz/czi_seeds
CZI_CORPUS=build-fuzz/czi_corpus
rm -rf "$CZI_SEEDS"
mkdir -p "$CZI_CORPUS"
/usr/bin/python3 tests/python/czifixtures.py "$CZI_SEEDS"
ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/czi_fuzz -max_total_time="$READER_SECONDS" -timeout=10 \
  -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "$CZI_CORPUS" "$CZI_SEEDS"

VORN_SEEDS=build-fuzz/vorn_seeds
VORN_CORPUS=build-fuzz/vorn_corpus
rm -rf "$VORN_SEEDS"
mkdir -p "$VORN_SEEDS" "$VORN_CORPUS"
/usr/bin/python3 - "$VORN_SEEDS" <<'PY'
import sys, zlib
listing = b"""/Img/TimePoint0/Channel0/Z0/Data Dataset {48/48, 64/64}
    Chunks:    {48, 64} 6144 bytes
    Filter-0:  deflate-1 OPT {6}
    Type:      native unsigned short
        0x00000000      900       4016 [0, 0, 0]
"""
open(sys.argv[1] + "/listing", "wb").write(b"\0" + listing)
open(sys.argv[1] + "/deflate", "wb").write(b"\1" + zlib.compress(bytes(range(256)) * 24, 6))
PY
ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/vorn_fuzz -max_total_time="$VORN_SECONDS" -timeout=10 \
  -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "$VORN_CORPUS" "$VORN_SEEDS"

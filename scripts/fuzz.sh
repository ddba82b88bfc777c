#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each for a fixed time on a seed corpus:
# the TIFF reader on the test fixtures (written by the C++ tests of build/, which must exist), the
# Leica container and XML reader on files of the Leica fixture writer, the CZI reader on files of
# the CZI fixture writer, and the vorn chunk listing and chunk decoders on a listing and a deflate
# chunk. The run takes three times the given seconds: the vorn target gets a small share of that,
# taken evenly from the other three. The FreeImage-backed formats, NIfTI, NRRD and JPEG XR follow.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN="${1:-60}"
VORN_SECONDS=$(( SECONDS_TO_RUN / 12 * 3 > 3 ? SECONDS_TO_RUN / 12 * 3 : 3 ))
READER_SECONDS=$(( SECONDS_TO_RUN - VORN_SECONDS / 3 > 1 ? SECONDS_TO_RUN - VORN_SECONDS / 3 : 1 ))
JOBS=$(( $(nproc) < 6 ? $(nproc) : 6 ))
# The FreeImage-backed formats, NIfTI, NRRD and JPEG XR: a quarter of the given seconds each (15 s by
# default).
FORMAT_SECONDS=$(( SECONDS_TO_RUN / 4 > 1 ? SECONDS_TO_RUN / 4 : 1 ))
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCHMARKS=OFF \
  -DVORN_BUILD_PYTHON=OFF
cmake --build build-fuzz --parallel "$JOBS" --target ztiff_fuzz leica_fuzz czi_fuzz vorn_fuzz
cmake --build build-fuzz --parallel "$JOBS" --target freeimage_fuzz nifti_fuzz nrrd_fuzz jpegxr_fuzz

# fresh_seeds NAME: an empty seed folder build-fuzz/NAME_seeds and a kept corpus build-fuzz/NAME_corpus.
fresh_seeds() {
  rm -rf "build-fuzz/$1_seeds"
  mkdir -p "build-fuzz/$1_seeds" "build-fuzz/$1_corpus"
}

# run_fuzz NAME SECONDS MAX_LEN: target NAME_fuzz on its corpus and seeds.
run_fuzz() {
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/$1_fuzz" -max_total_time="$2" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len="$3" -print_final_stats=1 "build-fuzz/$1_corpus" "build-fuzz/$1_seeds"
}

fresh_seeds ztiff
VORN_TIFF_SEED_DIR="$PWD/build-fuzz/ztiff_seeds" build/tests/cpp/vorn_tests --gtest_filter='TiffSeedCorpus.*' >/dev/null
run_fuzz ztiff "$READER_SECONDS" 262144

fresh_seeds leica
/usr/bin/python3 tests/python/leicafixtures.py build-fuzz/leica_seeds
run_fuzz leica "$READER_SECONDS" 65536

fresh_seeds czi
/usr/bin/python3 tests/python/czifixtures.py build-fuzz/czi_seeds
run_fuzz czi "$READER_SECONDS" 65536

fresh_seeds vorn
/usr/bin/python3 - build-fuzz/vorn_seeds <<'PY'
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
run_fuzz vorn "$VORN_SECONDS" 65536

for target in freeimage nifti nrrd jpegxr; do
  fresh_seeds "$target"
  /usr/bin/python3 scripts/fuzzseeds_formats.py "$target" "build-fuzz/${target}_seeds"
  run_fuzz "$target" "$FORMAT_SECONDS" 65536
done

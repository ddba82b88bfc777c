#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each on a seed corpus, under libFuzzer's
# memory limits (2 GB resident, 2 GB in one allocation): the TIFF reader on the test fixtures
# (written by the C++ tests of build/, which must exist), the Leica container and XML reader on
# files of the Leica fixture writer, the CZI reader on files of the CZI fixture writer, the vorn
# chunk listing and chunk decoders on a listing and a deflate chunk and whole vorn files through
# HDF5 on files h5py writes, the PNG, JPEG, MetaImage and Vaa3D readers on small files of the tests'
# writers (pngsupport.py, Pillow), and the FreeImage-backed formats, NIfTI, NRRD, JPEG XR, the
# puncta files, .vornp (built from the input, or its raw bytes), SWC and task files, the OME-XML of
# OME-TIFF files and the records of LSM files on files of scripts/fuzzseeds_formats.py, the four
# task classes' readers on task files their own saveTask wrote (the module of build/), the mesh
# codecs, the Java bridge's text replies, and the tile configurations of stitching on a connection
# file, a number matrix and a selection picture.
#
# Without an argument (the test script's run) every target starts from random seed 1 on a fresh
# corpus and stops after a fixed number of inputs (about 15 seconds each), so that every machine
# tries the same inputs: a run that passes here passes there. FUZZ_TIME_CAP (default 60 seconds)
# bounds each target's time on a slow machine, which then tries the first part of the same inputs.
# With SECONDS, every target searches that long from a random seed on its kept corpus
# build-fuzz/NAME_corpus, for finding new faults.
# Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."

SEARCH_SECONDS="${1:-}"
TIME_CAP="${FUZZ_TIME_CAP:-60}"
JOBS=$(( $(nproc) < 4 ? $(nproc) : 4 ))
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCHMARKS=OFF \
  -DVORN_BUILD_PYTHON=OFF
# The fuzz build holds only the targets of fuzz/CMakeLists.txt, each build-fuzz/fuzz/<name>_fuzz.
cmake --build build-fuzz --parallel "$JOBS"

# fresh_seeds NAME: an empty seed folder build-fuzz/NAME_seeds and a kept corpus build-fuzz/NAME_corpus.
fresh_seeds() {
  rm -rf "build-fuzz/$1_seeds"
  mkdir -p "build-fuzz/$1_seeds" "build-fuzz/$1_corpus"
}

# run_fuzz NAME MAX_LEN RUNS [SEEDS]: target NAME_fuzz on the seeds SEEDS (default NAME), RUNS
# inputs from seed 1 on a fresh corpus, or SEARCH_SECONDS on its kept corpus. FUZZ_ASAN_EXTRA adds
# to its ASAN_OPTIONS, FUZZ_LSAN_OPTIONS replace its LSAN_OPTIONS
# (by default the suppressions of fuzz/lsan.supp).
run_fuzz() {
  local seeds="${4:-$1}"
  local corpus="build-fuzz/${seeds}_corpus"
  local limits=(-max_total_time="$SEARCH_SECONDS")
  if [[ -z "$SEARCH_SECONDS" ]]; then
    corpus="build-fuzz/${seeds}_run"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    limits=(-seed=1 -runs="$3" -max_total_time="$TIME_CAP")
  fi
  ASAN_OPTIONS="detect_leaks=1${FUZZ_ASAN_EXTRA:-}" LSAN_OPTIONS="${FUZZ_LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp}" \
    "build-fuzz/fuzz/$1_fuzz" "${limits[@]}" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len="$2" -print_final_stats=1 \
    "$corpus" "build-fuzz/${seeds}_seeds"
}

fresh_seeds ztiff
VORN_TIFF_SEED_DIR="$PWD/build-fuzz/ztiff_seeds" build/tests/cpp/vorn_tests --gtest_filter='TiffSeedCorpus.*' >/dev/null
run_fuzz ztiff 262144 100000

fresh_seeds leica
/usr/bin/python3 tests/python/leicafixtures.py build-fuzz/leica_seeds
run_fuzz leica 65536 250000

fresh_seeds czi
/usr/bin/python3 tests/python/czifixtures.py build-fuzz/czi_seeds
run_fuzz czi 65536 60000

fresh_seeds vorn
fresh_seeds vornraw
/usr/bin/python3 - build-fuzz/vorn_seeds build-fuzz/vornraw_seeds <<'PY'
import sys, zlib
listing = b"""/Img/TimePoint0/Channel0/Z0/Data Dataset {48/48, 64/64}
    Chunks:    {48, 64} 6144 bytes
    Filter-0:  deflate-1 OPT {6}
    Type:      native unsigned short
        0x00000000      900       4016 [0, 0, 0]
"""
open(sys.argv[1] + "/listing", "wb").write(b"\0" + listing)
open(sys.argv[1] + "/deflate", "wb").write(b"\1" + zlib.compress(bytes(range(256)) * 24, 6))
# Shuffle (of 2-byte voxels) then deflate, as h5py stores a chunk with shuffle=True.
voxels = bytes(range(256)) * 24
open(sys.argv[1] + "/shuffled", "wb").write(b"\4\x81\0" + zlib.compress(voxels[0::2] + voxels[1::2], 6))
# Raw vorn files (first byte 3), written by h5py as the library writes them: seeds of a run of
# their own, fewer inputs (each is a file HDF5 opens, first in a child: fuzz/hdf5probe.h).
import os, tempfile
import numpy as np
sys.path.insert(0, "tests/python")
from vornfixtures import write_vorn
with tempfile.TemporaryDirectory() as d:
    for name, kw in (("plain", {}), ("channels", {"channels": 2, "depth": 2}), ("float", {"dtype": np.float32})):
        path = os.path.join(d, name + ".vorn")
        write_vorn(path, 8, 6, chunk=4, stored=[(0, 0, 0, 0, 0, np.ones((6, 8), kw.get("dtype", np.uint16)))], **kw)
        open(sys.argv[2] + "/raw_" + name, "wb").write(b"\3" + open(path, "rb").read())
PY
# The targets that hand raw bytes to HDF5 (vorn, vornp): HDF5 1.10 sizes buffers from damaged
# headers (a local heap of 2^62 bytes) and fails cleanly when malloc gives null, which these runs
# let the allocator do above 2 GB (a C++ allocation of ours above it is still reported), and it
# leaks structures of damaged files, suppressed by fuzz/lsan_hdf5.supp (documented there) through
# frames that only the slow unwinder finds in the stripped library.
HDF5_RAW=":allocator_may_return_null=1:max_allocation_size_mb=2048:fast_unwind_on_malloc=0"
HDF5_LEAKS="suppressions=$PWD/fuzz/lsan_hdf5.supp"
FUZZ_ASAN_EXTRA="$HDF5_RAW" FUZZ_LSAN_OPTIONS="$HDF5_LEAKS" run_fuzz vorn 65536 500000
FUZZ_ASAN_EXTRA="$HDF5_RAW" FUZZ_LSAN_OPTIONS="$HDF5_LEAKS" run_fuzz vorn 65536 500 vornraw

# Small files of every kind each reader takes: PNG of each colour type, depth, interlacing and text
# chunk; baseline, progressive and Exif-tagged JPEG; MetaImage with local, compressed and
# big-endian data; Vaa3D of both header forms.
for name in png jpeg metaimage v3draw; do fresh_seeds "$name"; done
/usr/bin/python3 - build-fuzz <<'PY'
import io, os, struct, sys, zlib
import numpy as np
from PIL import Image
sys.path.insert(0, "tests/python")
import pngsupport as ps

out = sys.argv[1]
def put(kind, name, data):
    with open(os.path.join(out, kind + "_seeds", name), "wb") as f:
        f.write(data)

rng = np.random.default_rng(7)
for depth, colour in ((1, ps.GREY), (4, ps.GREY), (8, ps.GREY), (16, ps.GREY), (8, ps.RGB), (16, ps.RGBA),
                      (8, ps.GREY_ALPHA)):
    shape = (9, 13) if ps.SAMPLES[colour] == 1 else (9, 13, ps.SAMPLES[colour])
    pixels = rng.integers(0, 1 << depth, shape).astype(np.uint16 if depth == 16 else np.uint8)
    for interlace in (0, 1):
        put("png", "c%d_d%d_i%d.png" % (colour, depth, interlace),
            ps.png(pixels, depth, colour, [ps.text("Author", "A"), ps.ztext("Comment", "z" * 40)],
                   [ps.time(2024, 3, 5, 14, 7, 9), ps.phys(2000, 2000)], interlace=interlace))
picture = rng.integers(0, 256, (24, 40, 3), dtype=np.uint8)
for name, kw in (("plain", {}), ("progressive", {"progressive": True}), ("grey", {})):
    b = io.BytesIO()
    Image.fromarray(picture[:, :, 0] if name == "grey" else picture).save(b, "JPEG", **kw)
    put("jpeg", name + ".jpg", b.getvalue())
exif = Image.Exif()
exif[274] = 6
exif[270] = "a scene"
b = io.BytesIO()
Image.fromarray(picture).save(b, "JPEG", exif=exif.tobytes())
put("jpeg", "exif.jpg", b.getvalue())
voxels = rng.integers(0, 65536, (2, 3, 4), dtype=np.uint16)
head = "ObjectType = Image\nNDims = 3\nDimSize = 4 3 2\nElementType = MET_USHORT\n"
put("metaimage", "local.mha", (head + "ElementDataFile = LOCAL\n").encode() + voxels.tobytes())
put("metaimage", "big.mha", (head + "BinaryDataByteOrderMSB = True\nElementNumberOfChannels = 1\n"
                              "ElementSpacing = 0.5 0.5 2\nElementDataFile = LOCAL\n").encode() + voxels.byteswap().tobytes())
z = zlib.compress(voxels.tobytes())
put("metaimage", "compressed.mha", (head + "CompressedData = True\nCompressedDataSize = %d\nElementDataFile = LOCAL\n"
                                     % len(z)).encode() + z)
for form, fmt in (("short", "<4H"), ("long", "<4I")):
    for bpv in (1, 2, 4):
        data = rng.integers(0, 256, 5 * 4 * 3 * 2 * bpv, dtype=np.uint8).tobytes()
        put("v3draw", "%s_%d.v3draw" % (form, bpv),
            b"raw_image_stack_by_hpeng" + b"L" + struct.pack("<H", bpv) + struct.pack(fmt, 5, 4, 3, 2) + data)
PY
run_fuzz png 65536 300000
run_fuzz jpeg 65536 12000
run_fuzz metaimage 65536 200000
run_fuzz v3draw 65536 200000

# Then the text puncta files (.apo, .marker, .txt, .xyz), the .vornp reader on files the target
# builds from its input, SWC files, task files and the task classes' readers, also on seeds of
# scripts/fuzzseeds_formats.py.
for target_runs in freeimage:40000 nifti:12000 nrrd:200000 jpegxr:80000 puncta:150000 vornp:3000 swc:200000 \
  task:150000 taskread:150000 ometiff:30000 lsm:30000; do
  target="${target_runs%%:*}"
  fresh_seeds "$target"
  /usr/bin/python3 scripts/fuzzseeds_formats.py "$target" "build-fuzz/${target}_seeds"
  if [[ "$target" == vornp ]]; then
    FUZZ_ASAN_EXTRA="$HDF5_RAW" FUZZ_LSAN_OPTIONS="$HDF5_LEAKS" run_fuzz "$target" 65536 "${target_runs##*:}"
  else
    run_fuzz "$target" 65536 "${target_runs##*:}"
  fi
done

# The mesh codecs (.msh, .precomputed_mesh) on small files: the first byte picks the codec.
fresh_seeds mesh
/usr/bin/python3 - build-fuzz/mesh_seeds <<'PY'
import struct, sys
vertices = struct.pack("<I", 4) + bytes(24 * 4)
open(sys.argv[1] + "/msh", "wb").write(b"\0" + vertices + struct.pack("<IH4I", 1, 4, 0, 1, 2, 3))
positions = struct.pack("<I", 3) + struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
open(sys.argv[1] + "/precomputed", "wb").write(b"\1" + positions + struct.pack("<3I", 0, 1, 2))
PY
run_fuzz mesh 65536 50000

# The formats Assimp imports after our checks (the first byte picks the extension) and .vtp files, on
# files ZMesh.save writes with the module of build/.
fresh_seeds meshassimp
fresh_seeds meshvtp
PYTHONPATH="$PWD/build/python" GLOG_minloglevel=3 /usr/bin/python3 - build-fuzz <<'PY'
import os, sys
import _tessera as t
out = sys.argv[1]
mesh = t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(4.0, 5.0, 6.0, 3.0), t.ZPunctum(12.0, 5.0, 6.0, 2.5)]), 6)
scratch = os.path.join(out, "meshseeds_scratch")
os.makedirs(scratch, exist_ok=True)
extensions = ["ply", "off", "stl", "obj", "gltf", "glb"]
for name, fmt in (("ply", "ply"), ("plyb", "plyb"), ("stl", "stl"), ("stlb", "stlb"), ("obj", "objnomtl"),
                  ("gltf", "gltf2"), ("glb", "glb2")):
    ext = {"plyb": "ply", "stlb": "stl"}.get(name, name)
    path = os.path.join(scratch, "seed." + ext)
    mesh.save(path, fmt)
    data = open(path, "rb").read()
    if fmt == "gltf2":  # the buffer inline, so that the file stands alone
        import base64, json
        doc = json.loads(data)
        doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + base64.b64encode(
            open(os.path.join(scratch, doc["buffers"][0]["uri"]), "rb").read()).decode()
        data = json.dumps(doc).encode()
    with open(os.path.join(out, "meshassimp_seeds", name), "wb") as f:
        f.write(bytes([extensions.index(ext)]) + data)
v, faces = mesh.vertices, mesh.indices.reshape(-1, 3)
off = "OFF\n%d %d 0\n" % (len(v), len(faces)) + "".join("%g %g %g\n" % tuple(p) for p in v) + "".join(
    "3 %d %d %d\n" % tuple(f) for f in faces)
with open(os.path.join(out, "meshassimp_seeds", "off"), "wb") as f:
    f.write(bytes([1]) + off.encode())
mesh.save(os.path.join(out, "meshvtp_seeds", "seed.vtp"))
PY
rm -rf build-fuzz/meshseeds_scratch
run_fuzz meshassimp 65536 5000
run_fuzz meshvtp 65536 8000

# The Java bridge's text replies: an "info" reply with escapes, one with carriage returns, and short
# replies; the first byte chooses the chunk lengths.
fresh_seeds javabridge
/usr/bin/python3 - build-fuzz/javabridge_seeds <<'PY'
import sys
info = ("SizeX\n7\nSizeY\n5\nSizeZ\n3\nSizeT\n2\nSizeC\n3\nPixelsPhysicalSizeX\n0.25\nPixelType\n3\n"
        "RGBChannelCount\n1\nLittleEndian\ntrue\nInterleaved\nfalse\n\nUseLUT\n1\nLUTBits\n8\nLUTLength\n2\n"
        "LUTR0\n255\nsSpecSettings\na\\nb\\\\c\\td\\\nKey\n\n")
open(sys.argv[1] + "/info", "wb").write(b"\x05" + info.encode())
open(sys.argv[1] + "/crlf", "wb").write(b"\x11" + info.replace("\n", "\r\n").encode())
open(sys.argv[1] + "/short", "wb").write(b"\x00true\n\n1\n\n-12x\n\n2147483648\n\n\n\n")
PY
run_fuzz javabridge 65536 250000

# The tile configurations of stitching: a connection text file, a number matrix file and a
# tile-selection picture (the first byte picks; a picture's header bytes give its type and size).
fresh_seeds tileconfig
/usr/bin/python3 - build-fuzz/tileconfig_seeds <<'PY'
import struct, sys
put = lambda name, data: open(sys.argv[1] + "/" + name, "wb").write(data)
put("conn", b"\0# img1 img2 position\n1 2 Right\n1 3 Down\n2 4 Down\n3 4 Right Back\n1,2;Right\n")
put("matrix", b"\1# grid\n1 2 3\n4 nan 6\n7 8\n[9, 10, 11]\n")
picture = bytearray(24 * 16)
for r in range(2):
    for c in range(3):
        for y in range(2 + 7 * r, 7 + 7 * r):
            for x in range(2 + 7 * c, 7 + 7 * c):
                picture[y * 24 + x] = 255 if (r + c) % 2 else 128
put("picture", b"\2\0" + struct.pack("<HH", 23, 15) + bytes(picture))
PY
run_fuzz tileconfig 65536 40000

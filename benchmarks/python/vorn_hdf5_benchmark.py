#!/usr/bin/python3
"""Speed of vorn files (the library's HDF5 format) side by side with h5py on the same data.

The image: planes of uint16 voxels (a smooth pattern with noise, like a micrograph).
- write: vorn saves the image with all its resolution levels (deflate 6, or JPEG XR at quality 0.8);
  h5py writes the full-resolution planes as datasets of 512 x 512 gzip-6 chunks. vorn deflates (or
  codes) chunks on all cores and stores them with HDF5's direct chunk write.
- read: vorn reads the whole image; h5py reads the same planes of its own file.
- read shuffle+deflate: vorn reads a vorn file whose planes h5py stored with shuffle and gzip-6
  (chunks undone by vorn's own code on all cores); h5py reads the same planes of the same file.
- sub-blocks: every sub-block of the vorn file (each 512 x 512 chunk of every level) read on all
  cores from the chunks' file offsets, without HDF5 (C++, build/benchmarks/cpp/kelphdf5_benchmark);
  h5py reads the same level datasets of the same file.
Results are checked first (equal voxels, or for JPEG XR equal to HDF5's own decoding through the
filter). Each row prints the median of several repeats after a warm-up (vorn and h5py in turns, so
both meet the same load of a shared machine) and the ratio h5py ms / vorn ms (above 1: vorn is
faster). Run with PYTHONPATH pointing at the built module (build/python). --quick uses small images.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import h5py
import numpy as np

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

# Medians of vorn and the peer timed in turns, as the other benchmarks time them.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jpegxr_benchmark import median_ms  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def row(op, shape, vorn_ms, peer_ms):
    print(f"{op:<22} {str(shape):<18} {'uint16':<7} {vorn_ms:10.1f} {'h5py':<6} {peer_ms:10.1f} "
          f"{peer_ms / vorn_ms:8.2f}", flush=True)


def image(planes, size):
    rng = np.random.default_rng(0)
    yy, xx = np.mgrid[0:size, 0:size]
    wave = 2000 + 1500 * np.sin(xx / 37.0) * np.cos(yy / 53.0)
    return np.stack([(wave + rng.normal(0, 40, wave.shape)).clip(0, 65535).astype(np.uint16)
                     for _ in range(planes)])[None]


def params(compression):
    p = t.KelpWriteParameters()
    p.compression = compression
    p.jpegXRQuality = 0.8
    return p


def h5py_write(path, a):
    with h5py.File(path, "w") as f:
        for z in range(a.shape[1]):
            f.create_dataset(f"Img/TimePoint0/Channel0/Z{z}/Data", data=a[0, z], chunks=(512, 512),
                             compression="gzip", compression_opts=6)


def h5py_read(path, names):
    with h5py.File(path, "r") as f:
        return [f[n][...] for n in names]


def h5py_vorn_shuffled(path, a):
    """A vorn file of a's planes, stored by h5py as 512 x 512 chunks with shuffle and gzip-6."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    from vornfixtures import write_vorn
    write_vorn(path, a.shape[3], a.shape[2], depth=a.shape[1])
    with h5py.File(path, "r+") as f:
        for z in range(a.shape[1]):
            g = f[f"Img/TimePoint0/Channel0/Z{z}"]
            del g["Data"]
            g.create_dataset("Data", data=a[0, z], chunks=(512, 512), shuffle=True, compression="gzip",
                             compression_opts=6)


def level_names(path):
    names = []
    with h5py.File(path, "r") as f:
        f.visititems(lambda n, o: names.append(n) if isinstance(o, h5py.Dataset) else None)
    return names


def sub_block_ms(bench, path, repeats):
    """Median ms and checksum of reading every sub-block of the file raw on all cores (C++)."""
    out = subprocess.run([bench, "--benchmark_filter=BM_VornSubBlocksRaw", "--benchmark_format=json",
                          f"--benchmark_repetitions={repeats}", "--benchmark_report_aggregates_only=true"],
                         env=dict(os.environ, VORN_BENCH_FILE=path), capture_output=True, text=True, check=True)
    runs = json.loads(out.stdout)["benchmarks"]
    median = next(b for b in runs if b.get("aggregate_name") == "median")
    return median["real_time"], median["checksum"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small images, few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, default=None)
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "benchmarks", "cpp", "kelphdf5_benchmark"),
                        help="the C++ sub-block benchmark")
    args = parser.parse_args()
    planes, size = (2, 1024) if args.quick else (8, 4096)
    repeats = args.repeats or (1 if args.quick else 3)
    a = image(planes, size)
    img = t.Kelp(a)
    shape = (planes, size, size)
    folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    peer = os.path.join(folder, "peer.h5")
    names = [f"Img/TimePoint0/Channel0/Z{z}/Data" for z in range(planes)]
    print(f"{'operation':<22} {'shape':<18} {'dtype':<7} {'vorn ms':>10} {'peer':<6} {'peer ms':>10} {'ratio':>8}")

    for label, compression in (("deflate", t.Compression.AUTO), ("jpegxr", t.Compression.JPEGXR)):
        path = os.path.join(folder, f"{label}.vorn")
        vorn_ms, peer_ms = median_ms(lambda: img.save(path, t.FileFormat.Unknown, params(compression)),
                                     lambda: h5py_write(peer, a), repeats)
        ours = t.Kelp(path).data[0][0]
        theirs = np.array(h5py_read(path, names))  # HDF5's own decoding through the filters
        assert np.array_equal(ours, theirs)
        if compression == t.Compression.AUTO:
            assert np.array_equal(ours, a[0]) and np.array_equal(np.array(h5py_read(peer, names)), a[0])
        row(f"write {label}+levels", shape, vorn_ms, peer_ms)

        if compression == t.Compression.AUTO:
            vorn_ms, peer_ms = median_ms(lambda: t.Kelp(path), lambda: h5py_read(peer, names), repeats)
            row("read", shape, vorn_ms, peer_ms)
            shuffled = os.path.join(folder, "shuffled.vorn")
            h5py_vorn_shuffled(shuffled, a)
            assert np.array_equal(t.Kelp(shuffled).data[0][0], a[0])
            vorn_ms, peer_ms = median_ms(lambda: t.Kelp(shuffled), lambda: h5py_read(shuffled, names), repeats)
            row("read shuffle+deflate", shape, vorn_ms, peer_ms)

        levels = level_names(path)
        peer_ms = statistics.median(
            [median_ms(lambda: None, lambda: h5py_read(path, levels), 1)[1] for _ in range(repeats)])
        if os.path.exists(args.bench):
            vorn_ms, checksum = sub_block_ms(args.bench, path, max(repeats, 2))
            expected = float(sum(d.astype(np.float64).sum() for d in h5py_read(path, levels)))
            assert abs(checksum - expected) <= 1e-9 * expected, (checksum, expected)
            row(f"sub-blocks {label}", shape, vorn_ms, peer_ms)
        else:
            print(f"sub-blocks {label}: {args.bench} not built, skipped", flush=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)


if __name__ == "__main__":
    main()

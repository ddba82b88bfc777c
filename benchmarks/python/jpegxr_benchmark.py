#!/usr/bin/python3
"""Speed of JPEG XR decoding and encoding from Python, side by side with jxrlib's own command-line
tools (JxrDecApp and JxrEncApp of libjxr-tools) on the same pixels and files, after checking that
the results agree.

Both sides code with the same jxrlib. Decoding: vorn reads the .jxr file into an image (decode and
one de-interleaving copy into planar channels); the peer decodes the same file and writes a TIFF.
Encoding: vorn saves the image to a .jxr file at quality 0.9; the peer reads a TIFF of the same
pixels and writes a .jxr file with "-q 0.9" (the same quantisers). Files live in a temporary folder
(on /dev/shm when there is one). The peer's times include starting the tool and its TIFF I/O.

Each row prints the median of several timed repeats (after one warm-up run; vorn and the peer run
in turns, so both meet the same load of a shared machine) and the ratio
peer ms / vorn ms (above 1: vorn is faster). Run with PYTHONPATH pointing at the built module
(build/python). --quick uses small images.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import tifffile

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

QUALITY = 0.9


def median_ms(vorn, peer, repeats):
    """Median wall times in ms of vorn() and peer(), run in turns so both meet the same machine load;
    the first turn warms up."""
    times = ([], [])
    for i in range(repeats + 1):
        for run, out in ((vorn, times[0]), (peer, times[1])):
            start = time.perf_counter()
            run()
            if i > 0:
                out.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times[0]), statistics.median(times[1])


def row(op, shape, dtype, vorn_ms, peer, peer_ms):
    print(f"{op:<10} {str(shape):<20} {dtype:<7} {vorn_ms:10.1f} {peer:<10} {peer_ms:10.1f} {peer_ms / vorn_ms:8.2f}",
          flush=True)


def test_image(shape, dtype):
    """A smooth pattern with a little noise, (y, x[, samples])."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float64)
    top = np.iinfo(dtype).max
    samples = shape[2] if len(shape) == 3 else 1
    planes = [(np.sin(x / (40 + 9 * c)) * np.cos(y / (55 - 7 * c)) * 0.4 + 0.5) * top for c in range(samples)]
    a = np.stack(planes, -1) + rng.normal(0, top / 200, (shape[0], shape[1], samples))
    a = np.clip(a, 0, top).astype(dtype)
    return a if samples > 1 else a[..., 0]


def run_tool(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def bench(folder, name, a, fmt, repeats):
    planar = a[None] if a.ndim == 2 else np.moveaxis(a, -1, 0)
    planar = np.ascontiguousarray(planar)[:, None]  # (C, Z, Y, X)
    img = t.Kelp(planar)
    params = t.KelpWriteParameters()
    params.jpegXRQuality = QUALITY
    tif = os.path.join(folder, name + ".tif")
    tifffile.imwrite(tif, a, photometric="minisblack" if a.ndim == 2 else "rgb", metadata=None)
    ours = os.path.join(folder, name + "_vorn.jxr")
    peers = os.path.join(folder, name + "_peer.jxr")
    decoded_tif = os.path.join(folder, name + "_peer_decoded.tif")

    vorn_encode, peer_encode = median_ms(
        lambda: img.save(ours, t.FileFormat.JpegXR, params),
        lambda: run_tool(["JxrEncApp", "-i", tif, "-o", peers, "-c", str(fmt), "-q", str(QUALITY)]), repeats)
    # Same quantisers: both streams decode to the same pixels.
    ours_pixels = t.Kelp(ours).data[0][:, 0]
    peers_pixels = t.Kelp(peers).data[0][:, 0]
    if not np.array_equal(ours_pixels, peers_pixels):
        diff = np.max(np.abs(ours_pixels.astype(np.int64) - peers_pixels))
        raise SystemExit(f"{name}: vorn's and JxrEncApp's streams decode differently (max difference {diff})")

    vorn_decode, peer_decode = median_ms(lambda: t.Kelp(peers),
                                         lambda: run_tool(["JxrDecApp", "-i", peers, "-o", decoded_tif]), repeats)
    expected = tifffile.imread(decoded_tif)
    expected = expected[None] if expected.ndim == 2 else np.moveaxis(expected, -1, 0)
    if not np.array_equal(peers_pixels, expected):
        raise SystemExit(f"{name}: vorn's and JxrDecApp's decodes differ")

    shape = a.shape
    row("decode", shape, a.dtype.name, vorn_decode, "JxrDecApp", peer_decode)
    row("encode", shape, a.dtype.name, vorn_encode, "JxrEncApp", peer_encode)
    for f in (tif, ours, peers, decoded_tif):
        os.remove(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small images and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if not shutil.which("JxrEncApp") or not shutil.which("JxrDecApp"):
        raise SystemExit("JxrEncApp and JxrDecApp (libjxr-tools) are needed")
    repeats = 2 if args.quick else args.repeats
    rgb = (512, 512, 3) if args.quick else (8192, 8192, 3)
    gray = (256, 256) if args.quick else (4096, 4096)

    print(f"{'operation':<10} {'shape':<20} {'dtype':<7} {'vorn ms':>10} {'peer':<10} {'peer ms':>10} {'ratio':>8}")
    root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="jpegxr_benchmark_", dir=root) as folder:
        bench(folder, "rgb8", test_image(rgb, np.uint8), 9, repeats)
        bench(folder, "gray16", test_image(gray, np.uint16), 3, repeats)


if __name__ == "__main__":
    main()

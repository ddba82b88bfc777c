#!/usr/bin/python3
"""Speed of the chromatic shift correction side by side with NumPy and scikit-image, on the same data,
after checking that the results agree.

Rows:
- channel statistics of one uint16 channel (1 GiB: 512 planes of 1024 x 1024; the quick run uses
  2 MiB): minimum, maximum, and median and sample deviation of the positive voxels, by
  ZChromaticShiftCorrection::channelStatistics against NumPy (min, max, v[v > 0], np.median,
  np.std(ddof=1)), and against the same statistics from np.bincount counts made in one part per
  thread on all threads;
- a translation registration of a 2048 x 2048 uint16 plane pair shifted by (1.6, -2.3) voxels: a whole
  ZChromaticShiftCorrection run (tifffile-written uncompressed input, statistics, registration, cubic
  warp and the written result; file time included) against skimage's phase_cross_correlation with
  upsample_factor 100 (no normalisation) on the two planes already in memory; both print their error in voxels.

Each row prints the median of several timed repeats after one warm-up run and the ratio peer ms /
vorn ms (above 1: vorn is faster). Run with PYTHONPATH holding build/python and build/tests/pymodule.
--quick uses small sizes and one repeat (a smoke run).
"""
import argparse
import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.ndimage
import tifffile
from benchtiming import median_ms

# The registration logs every level's solver report at INFO; glog reads this when the module loads.
os.environ.setdefault("GLOG_minloglevel", "1")
here = os.path.dirname(__file__)
for sub in (("python",), ("tests", "pymodule")):
    sys.path.insert(0, os.path.join(here, "..", "..", "build", *sub))
import _tessera as t  # noqa: E402
import _vorn_testing  # noqa: E402
from skimage.filters import window  # noqa: E402
from skimage.registration import phase_cross_correlation  # noqa: E402

SHIFT = np.array([1.6, -2.3])  # x, y


def row(op, shape, vorn_ms, vorn_extra, peer, peer_ms, peer_extra):
    print(f"{op:<24} {str(shape):<18} {vorn_ms:10.1f} {vorn_extra:<16} {peer:<26} {peer_ms:10.1f} {peer_extra:<16} "
          f"{peer_ms / vorn_ms:7.2f}", flush=True)


def numpy_statistics(channel):
    fg = channel[channel > 0]
    return (float(channel.min()), float(channel.max()), float(np.median(fg)), float(np.std(fg, ddof=1)))


def bincount_statistics(channel, threads):
    """The same statistics from np.bincount of the channel's values, counted in one part per thread."""
    flat = channel.ravel()
    parts = np.array_split(flat, threads)
    with ThreadPoolExecutor(threads) as pool:
        counts = sum(pool.map(lambda p: np.bincount(p, minlength=65536), parts))
    values = np.nonzero(counts)[0]
    fg = counts.copy()
    fg[0] = 0
    n = fg.sum()
    v = np.arange(fg.size, dtype=np.float64)
    mean = (fg * v).sum() / n
    sd = np.sqrt((fg * (v - mean) ** 2).sum() / (n - 1))
    cum = np.cumsum(fg)
    low, high = np.searchsorted(cum, (n - 1) // 2, side="right"), np.searchsorted(cum, n // 2, side="right")
    return float(values[0]), float(values[-1]), (low + high) / 2.0, float(sd)


def bench_statistics(shape, repeats):
    rng = np.random.default_rng(3)
    channel = rng.integers(0, 4096, size=(1,) + shape, dtype=np.uint16)
    rows, vorn_ms = _vorn_testing.chromatic.channelStatistics(channel, repeats)
    want = numpy_statistics(channel[0])
    if rows[0][:3] != want[:3] or abs(rows[0][3] - want[3]) > 1e-9 * want[3]:
        raise SystemExit(f"statistics differ: vorn {rows[0]}, NumPy {want}")
    numpy_ms = median_ms(lambda: numpy_statistics(channel[0]), repeats)
    row("channel statistics", shape, vorn_ms, "", "NumPy", numpy_ms, "")
    threads = os.cpu_count() or 1
    counted = bincount_statistics(channel[0], threads)
    if counted[:3] != want[:3] or abs(counted[3] - want[3]) > 1e-9 * want[3]:
        raise SystemExit(f"bincount statistics differ: {counted}, NumPy {want}")
    bincount_ms = median_ms(lambda: bincount_statistics(channel[0], threads), repeats)
    row("channel statistics", shape, vorn_ms, "", f"np.bincount, {threads} threads", bincount_ms, "")


def blob_planes(size):
    rng = np.random.default_rng(4)
    a = scipy.ndimage.gaussian_filter(rng.random((size, size)), 6.0, mode="wrap")
    a = (a - a.min()) / np.ptp(a)
    target = scipy.ndimage.shift(a, SHIFT[::-1], order=3, mode="wrap")
    to16 = lambda p: np.rint(200 + p * 30000).astype(np.uint16)  # noqa: E731
    return to16(a), to16(target)


def bench_registration(size, repeats):
    reference, target = blob_planes(size)
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.tif")
        result = os.path.join(folder, "out.tif")
        tifffile.imwrite(source, np.stack([reference, target])[None], imagej=True, metadata={"axes": "ZCYX"})
        task = t.ZChromaticShiftCorrection()
        task.setInputOutput(source, result)
        task.setReferenceChannel(0)
        task.setTargetChannel(1)
        vorn_ms = median_ms(task.run, repeats)
        corrected = t.Kelp(result).data[0][1, 0].astype(float)
    m = size // 16
    hann = window("hann", (size - 2 * m, size - 2 * m))
    a, b = (p[m:-m, m:-m].astype(float) - p[m:-m, m:-m].mean() for p in (reference, corrected))
    residual, _, _ = phase_cross_correlation(a * hann, b * hann, upsample_factor=100, normalization=None)
    # The planes are periodic (a wrapped shift): no window needed here.
    peer = lambda: phase_cross_correlation(target.astype(float), reference.astype(float),  # noqa: E731
                                           upsample_factor=100, normalization=None)
    shift, _, _ = peer()
    peer_error = float(np.max(np.abs(shift[::-1] - SHIFT)))
    vorn_error = float(np.max(np.abs(residual)))
    if max(vorn_error, peer_error) > 0.1:
        raise SystemExit(f"registration failed: vorn residual {residual}, phase correlation {shift[::-1]}")
    peer_ms = median_ms(peer, repeats)
    row("register Translation", (size, size), vorn_ms, f"err {vorn_error:.1e}px", "phase_cross_correlation",
        peer_ms, f"err {peer_error:.1e}px")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    args = parser.parse_args()
    repeats = 1 if args.quick else 5
    print(f"{'operation':<24} {'shape':<18} {'vorn ms':>10} {'':<16} {'peer':<26} {'peer ms':>10} {'':<16} "
          f"{'ratio':>7}")
    bench_statistics((4, 512, 512) if args.quick else (512, 1024, 1024), repeats)
    bench_registration(256 if args.quick else 2048, repeats)


if __name__ == "__main__":
    main()

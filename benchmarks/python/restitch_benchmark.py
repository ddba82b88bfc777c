#!/usr/bin/python3
"""Speed of the restitch's pair matching, side by side with OpenCV and scikit-image.

A 4 x 4 mosaic of uint16 noise tiles overlapping by 10 % of their width and height is written as one
CZI file (tests/python/czifixtures.py) whose stored tile positions are off the true ones by up to 2
voxels. ZStitchImage restitches it; its matching time is the span between its log lines "using
maximum {} threads to stitch 16 regions." and "merge summary:" (the tiles are read, the 24 face pairs
refined and their offsets recorded in between). OpenCV runs cv2.phaseCorrelate, and scikit-image
phase_cross_correlation, on the same windows (the stored overlap of each face pair) in a thread pool
of as many threads as the run uses, on tiles already in memory (they read no file). Every side must
find every true offset.

Each side runs in a fresh interpreter after one warm-up run and prints the median of its repeats;
each row shows the ratio peer ms / vorn ms (above 1: vorn is faster). Run with PYTHONPATH
holding build/python. --quick uses small tiles (a smoke run).
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
from benchtiming import median_ms

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "..", "build", "python"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "python"))
import _tessera as t  # noqa: E402
from czifixtures import Tile, plane_dims, write_czi  # noqa: E402
from stitch_benchmark import GRID, layout, neighbours, stamp  # noqa: E402

ERROR = 2


def mosaic(size):
    """The truth, the true and the stored (x, y) of every tile."""
    positions, step = layout(size)
    extent = step * (GRID - 1) + size
    rng = np.random.default_rng(11)
    truth = rng.integers(0, 60000, (extent, extent), dtype=np.uint16)
    stored = [(x + ERROR + int(rng.integers(-ERROR, ERROR + 1)), y + ERROR + int(rng.integers(-ERROR, ERROR + 1)))
              for x, y in positions]
    return truth, positions, stored


def write_mosaic(folder, size):
    truth, positions, stored = mosaic(size)
    tiles = [Tile(plane_dims(sx, sy, size, size), np.ascontiguousarray(truth[y:y + size, x:x + size]).tobytes(),
                  pixel_type=1) for (x, y), (sx, sy) in zip(positions, stored)]
    return write_czi(os.path.join(folder, "mosaic.czi"), tiles)[0]


def vorn_side(folder, size, repeats):
    log = os.path.join(folder, "restitch.log")
    spans = []

    def run():
        task = t.ZStitchImage()
        task.setInputFilenames([os.path.join(folder, "mosaic.czi")])
        task.setResultFilename(os.path.join(folder, "out.tif"))
        task.setRestitch()
        task.setLogFile(log)
        task.run()
        lines = open(log).read().splitlines()
        start = next(line for line in lines if "regions." in line and "threads to stitch" in line)
        end = next(line for line in lines if "merge summary:" in line)
        spans.append((stamp(end) - stamp(start)).total_seconds() * 1000.0)
        # Tiles are numbered in the file's region order: every face pair ends at a true face offset.
        offsets = [(int(x), int(y)) for x, y in re.findall(r"final offset: \((-?\d+), (-?\d+),", "\n".join(lines))]
        _, step = layout(size)
        faces = {(step, 0), (-step, 0), (0, step), (0, -step)}
        assert sum(offset in faces for offset in offsets) == 24, offsets
        return int(re.search(r"using maximum (\d+) threads", start)[1])

    threads = run()
    spans.clear()
    for _ in range(repeats):
        run()
    return float(np.median(spans)), threads


def peer_side(size, repeats, threads, dtype, window_shift):
    """Times the 24 face pairs matched on their stored overlaps by window_shift(fixed window, moving
    window), which gives the (x, y) of the moving window in the fixed one's frame."""
    truth, positions, stored = mosaic(size)
    tiles = [truth[y:y + size, x:x + size].astype(dtype) for x, y in positions]
    right, down = neighbours()

    def match(pair, horizontal):
        a, b = pair
        fixed, moving = tiles[a], tiles[b]
        dx, dy = stored[b][0] - stored[a][0], stored[b][1] - stored[a][1]
        # The stored overlap: fixed from the stored offset on, moving from 0, on the overlap axis.
        if horizontal:
            sx, sy = window_shift(np.ascontiguousarray(fixed[:, dx:]), np.ascontiguousarray(moving[:, :size - dx]))
            found = (dx + sx, sy)
        else:
            sx, sy = window_shift(np.ascontiguousarray(fixed[dy:, :]), np.ascontiguousarray(moving[:size - dy, :]))
            found = (sx, dy + sy)
        expected = (positions[b][0] - positions[a][0], positions[b][1] - positions[a][1])
        assert found == expected, (pair, found, expected)

    jobs = [(p, True) for p in right] + [(p, False) for p in down]

    def run():
        with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
            list(pool.map(lambda job: match(*job), jobs))

    return median_ms(run, repeats)


def skimage_side(size, repeats, threads):
    from skimage.registration import phase_cross_correlation

    def shift(fixed, moving):
        found = phase_cross_correlation(fixed, moving, normalization=None)[0]
        return int(round(found[1])), int(round(found[0]))

    return peer_side(size, repeats, threads, np.float64, shift)


def opencv_side(size, repeats, threads):
    import cv2

    cv2.setNumThreads(1)

    def shift(fixed, moving):
        # phaseCorrelate gives the shift of the fixed window against the moving one.
        (sx, sy), _ = cv2.phaseCorrelate(fixed, moving)
        return -int(round(sx)), -int(round(sy))

    return peer_side(size, repeats, threads, np.float32, shift)


def run_side(side, folder, size, repeats, threads=0):
    out = subprocess.run([sys.executable, __file__, "--side", side, folder, str(size), str(repeats), str(threads)],
                         capture_output=True, text=True, check=True)
    ms, threads = out.stdout.split()[-2:]
    return float(ms), int(threads)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small tiles, one repeat (a smoke run)")
    parser.add_argument("--size", type=int, default=1024, help="tile width and height (default 1024)")
    parser.add_argument("--side", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side:
        side, folder, size, repeats, threads = args.side
        if side == "vorn":
            ms, threads = vorn_side(folder, int(size), int(repeats))
        elif side == "opencv":
            ms = opencv_side(int(size), int(repeats), int(threads))
        else:
            ms = skimage_side(int(size), int(repeats), int(threads))
        print(f"{ms} {threads}")
        return
    # cv2.phaseCorrelate places one pair of 400-voxel tiles a voxel off: the smoke run takes 512.
    size, repeats = (512, 1) if args.quick else (args.size, 3)
    with tempfile.TemporaryDirectory() as folder:
        write_mosaic(folder, size)
        vorn_ms, limit = run_side("vorn", folder, size, repeats)
        threads = min(limit, os.cpu_count())
        print(f"{'operation':<24} {'tile':<12} {'threads':>7} {'vorn ms':>9} {'peer':>8} {'peer ms':>9} {'ratio':>7}")
        for peer in ("opencv", "skimage"):
            peer_ms, _ = run_side(peer, folder, size, repeats, threads)
            print(f"{'24 pairs refined':<24} {str((size, size)):<12} {threads:>7} {vorn_ms:9.1f} {peer:>8} "
                  f"{peer_ms:9.1f} {peer_ms / vorn_ms:7.2f}", flush=True)


if __name__ == "__main__":
    main()

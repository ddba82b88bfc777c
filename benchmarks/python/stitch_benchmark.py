#!/usr/bin/python3
"""Speed and peak memory of the pair matching of a stitching run, side by side with OpenCV.

A 4 x 4 mosaic of 1024 x 1024 x 16 uint16 noise tiles overlapping by 10 % of their width and height
(known offsets) is written as uncompressed TIFF files. ZStitchImage stitches it along a 4 x 4 layout
grid; its matching time is the span between its log lines "using maximum {} threads to stitch." and
"merge summary:" (the tiles are read, matched and their offsets recorded in between). OpenCV reads
the same tiles with tifffile and runs cv2.phaseCorrelate on the same strips (the overlap side of each
pair, 15 % of the tile, averaged over z) in a thread pool of as many threads as the run uses. Both
sides must find every known offset (OpenCV in x and y).

Each side runs in a fresh interpreter after one warm-up run (which fills the page cache) and prints
the median of its repeats and the peak resident memory it adds; the row shows the ratio OpenCV ms /
vorn ms (above 1: vorn is faster). Run with PYTHONPATH holding build/python. --quick uses small
tiles (a smoke run).
"""
import argparse
import concurrent.futures
import datetime
import os
import re
import resource
import subprocess
import sys
import tempfile

import numpy as np
import tifffile
from benchtiming import median_ms

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "..", "build", "python"))
import _tessera as t  # noqa: E402

GRID = 4
STAMP = re.compile(r"^[IWE](\d{8}) (\d\d:\d\d:\d\d\.\d{6})")


def layout(size):
    step = size - size // 10
    return [(c * step, r * step) for r in range(GRID) for c in range(GRID)], step


def neighbours():
    right = [(k, k + 1) for k in range(GRID * GRID) if k % GRID != GRID - 1]
    down = [(k, k + GRID) for k in range(GRID * (GRID - 1))]
    return right, down


def make_tiles(folder, size, depth):
    positions, step = layout(size)
    extent = step * (GRID - 1) + size
    rng = np.random.default_rng(9)
    truth = rng.integers(0, 60000, (depth, extent, extent), dtype=np.uint16)
    for k, (x, y) in enumerate(positions):
        tifffile.imwrite(os.path.join(folder, f"tile{k + 1}.tif"), truth[:, y:y + size, x:x + size],
                         photometric="minisblack")


def files(folder):
    return [os.path.join(folder, f"tile{k + 1}.tif") for k in range(GRID * GRID)]


def stamp(line):
    m = STAMP.match(line)
    return datetime.datetime.strptime(m[1] + m[2], "%Y%m%d%H:%M:%S.%f")


def vorn_side(folder, size, depth, repeats):
    log = os.path.join(folder, "stitch.log")
    spans = []

    def run():
        task = t.ZStitchImage()
        task.setInputFilenames(files(folder))
        task.setResultFilename(os.path.join(folder, "out.tif"))
        task.setTileGridFromLayout(GRID, GRID)
        if size < 512:
            # Small tiles: the overlaps hold too few voxels for a half-resolution first stage.
            task.setStartResolution(0, 0, 0)
        task.setLogFile(log)
        task.run()
        lines = open(log).read().splitlines()
        start = next(line for line in lines if "threads to stitch." in line)
        end = next(line for line in lines if "merge summary:" in line)
        spans.append((stamp(end) - stamp(start)).total_seconds() * 1000.0)
        threads = int(re.search(r"using maximum (\d+) threads", start)[1])
        offsets = {(int(a), int(b)): (int(x), int(y)) for a, b, x, y in re.findall(
            r"img (\d+) -- img (\d+), .*offset: \((-?\d+), (-?\d+),", "\n".join(lines))}
        _, step = layout(size)
        right, down = neighbours()
        for a, b in right:
            assert offsets[(a + 1, b + 1)] == (step, 0), (a, b, offsets[(a + 1, b + 1)])
        for a, b in down:
            assert offsets[(a + 1, b + 1)] == (0, step), (a, b, offsets[(a + 1, b + 1)])
        return threads

    threads = run()
    spans.clear()
    for _ in range(repeats):
        run()
    return float(np.median(spans)), threads


def opencv_side(folder, size, depth, repeats, threads):
    import cv2

    cv2.setNumThreads(1)
    _, step = layout(size)
    strip = int(np.ceil(size * 0.15))
    right, down = neighbours()
    names = files(folder)

    def match(pair, horizontal):
        fixed = tifffile.imread(names[pair[0]]).astype(np.float32).mean(axis=0)
        moving = tifffile.imread(names[pair[1]]).astype(np.float32).mean(axis=0)
        if horizontal:
            a, b = fixed[:, size - strip:], moving[:, :strip]
        else:
            a, b = fixed[size - strip:, :], moving[:strip, :]
        (dx, dy), _ = cv2.phaseCorrelate(np.ascontiguousarray(a), np.ascontiguousarray(b))
        # b(u) = a(u - shift): the moving strip starts at step, the fixed one at size - strip.
        shift = size - strip - step
        expected = (shift, 0) if horizontal else (0, shift)
        assert (round(dx), round(dy)) == expected, (pair, (dx, dy), expected)

    jobs = [(p, True) for p in right] + [(p, False) for p in down]

    def run():
        with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
            list(pool.map(lambda job: match(*job), jobs))

    return median_ms(run, repeats)


def side_main(side, folder, size, depth, repeats, threads):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if side == "vorn":
        ms, threads = vorn_side(folder, size, depth, repeats)
    else:
        ms = opencv_side(folder, size, depth, repeats, threads)
    peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0
    print(f"{ms} {peak} {threads}")


def run_side(side, folder, size, depth, repeats, threads=0):
    out = subprocess.run([sys.executable, __file__, "--side", side, folder, str(size), str(depth), str(repeats),
                          str(threads)], capture_output=True, text=True, check=True)
    ms, mb, threads = out.stdout.split()[-3:]
    return float(ms), float(mb), int(threads)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small tiles, one repeat (a smoke run)")
    parser.add_argument("--size", type=int, default=1024, help="tile width and height (default 1024)")
    parser.add_argument("--side", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side:
        side, folder, size, depth, repeats, threads = args.side
        side_main(side, folder, int(size), int(depth), int(repeats), int(threads))
        return
    size, depth, repeats = (200, 4, 1) if args.quick else (args.size, 16, 3)
    with tempfile.TemporaryDirectory() as folder:
        make_tiles(folder, size, depth)
        vorn_ms, vorn_mb, limit = run_side("vorn", folder, size, depth, repeats)
        threads = min(limit, os.cpu_count())
        cv_ms, cv_mb, _ = run_side("opencv", folder, size, depth, repeats, threads)
        print(f"{'operation':<24} {'tile':<16} {'threads':>7} {'vorn ms':>9} {'vorn MB':>8} {'opencv ms':>9} "
              f"{'opencv MB':>9} {'ratio':>7}")
        print(f"{'24 pairs matched':<24} {str((depth, size, size)):<16} {threads:>7} {vorn_ms:9.1f} {vorn_mb:8.0f} "
              f"{cv_ms:9.1f} {cv_mb:9.0f} {cv_ms / vorn_ms:7.2f}", flush=True)


if __name__ == "__main__":
    main()

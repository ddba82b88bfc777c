#!/usr/bin/python3
"""Speed and peak memory of the tile merge, side by side with NumPy on the same tiles, after checking
that both write the same image.

A 4 x 4 mosaic of 1024 x 1024 x 16 uint16 tiles overlapping by 10 % of their width and height is
written as uncompressed TIFF files. KelpMerge (tiles as KelpTileSubBlock at known locations) saves
the merged image as an uncompressed TIFF file in the modes Max, Mean and Median; NumPy reads the
same tiles with tifffile, merges them (np.maximum pastes for Max; for Mean and Median, plane by plane,
a NaN-filled float stack of four layers, no two tiles of one layer overlapping, reduced by
np.nanmean or np.nanmedian and truncated) and writes the result with tifffile.

Each row prints the median of several timed repeats after one warm-up run, the ratio NumPy ms /
vorn ms (above 1: vorn is faster) and the peak resident memory each side adds, measured in a fresh
interpreter. Run with PYTHONPATH holding build/python. --quick uses small tiles (a smoke run).
"""
import argparse
import os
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
MODES = {"Max": t.ImgMergeMode.Max, "Mean": t.ImgMergeMode.Mean, "Median": t.ImgMergeMode.Median}


def layout(size, depth):
    step = size - size // 10
    return [(f"r{r}c{c}", c * step, r * step) for r in range(GRID) for c in range(GRID)], (depth, size, size), step


def make_tiles(folder, size, depth):
    tiles, shape, _ = layout(size, depth)
    rng = np.random.default_rng(5)
    for name, _, _ in tiles:
        path = os.path.join(folder, f"{name}.tif")
        if not os.path.exists(path):
            tifffile.imwrite(path, rng.integers(0, 60000, shape, dtype=np.uint16), photometric="minisblack")
    return tiles


def vorn_merge(folder, size, depth, mode, out):
    tiles, _, _ = layout(size, depth)
    region = t.KelpRegion((0, 0, 0, 0, 0), (size, size, depth, 1, 1))
    subblocks = [t.KelpTileSubBlock(t.KelpSource(os.path.join(folder, f"{n}.tif"), region)) for n, _, _ in tiles]
    paras = t.KelpWriteParameters()
    paras.compression = t.Compression.NONE

    def run():
        merge = t.KelpMerge()
        for sb, (name, x, y) in zip(subblocks, tiles):
            merge.addImg(sb, (x, y, 0, 0, 0), name)
        merge.setMergeMode(MODES[mode])
        merge.resolveLocations()
        merge.save(out, t.FileFormat.Unknown, paras)

    return run


def numpy_merge(folder, size, depth, mode, out):
    tiles, shape, step = layout(size, depth)
    extent = step * (GRID - 1) + size

    def run():
        data = [tifffile.imread(os.path.join(folder, f"{n}.tif")) for n, _, _ in tiles]
        result = np.zeros((depth, extent, extent), np.uint16)
        if mode == "Max":
            for d, (_, x, y) in zip(data, tiles):
                window = result[:, y:y + size, x:x + size]
                np.maximum(window, d, out=window)
        else:
            reduce = np.nanmean if mode == "Mean" else np.nanmedian
            stack = np.empty((4, extent, extent), np.float32)  # uint16 values are exact in float32
            for z in range(depth):
                stack.fill(np.nan)
                for k, (d, (_, x, y)) in enumerate(zip(data, tiles)):
                    layer = (y // step % 2) * 2 + x // step % 2
                    stack[layer, y:y + size, x:x + size] = d[z]
                covered = ~np.isnan(stack).all(axis=0)
                plane = np.zeros((extent, extent), np.float64)
                plane[covered] = reduce(stack[:, covered].astype(np.float64), axis=0)
                result[z] = np.trunc(plane).astype(np.uint16)
        tifffile.imwrite(out, result, photometric="minisblack")

    return run


SIDES = {"vorn": vorn_merge, "numpy": numpy_merge}


def high_water_mb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024.0


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def measure_peak(side, folder, size, depth, mode):
    run = SIDES[side](folder, size, depth, mode, os.path.join(folder, f"peak-{side}.tif"))
    before = rss_mb()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark restarts at the present resident size
    run()
    print(f"{max(high_water_mb() - before, 0.0):.0f}")


def peak_mb(side, folder, size, depth, mode):
    out = subprocess.run([sys.executable, __file__, "--peak", side, folder, str(size), str(depth), mode],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small tiles, one repeat (a smoke run)")
    parser.add_argument("--size", type=int, default=1024, help="tile width and height (default 1024)")
    parser.add_argument("--peak", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak:
        side, folder, size, depth, mode = args.peak
        measure_peak(side, folder, int(size), int(depth), mode)
        return
    size, depth, repeats = (96, 3, 1) if args.quick else (args.size, 16, 3)
    print(f"{'operation':<22} {'tile':<16} {'dtype':<7} {'vorn ms':>9} {'vorn MB':>8} {'numpy ms':>9} "
          f"{'numpy MB':>8} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as folder:
        make_tiles(folder, size, depth)
        for mode in MODES:
            outs = {side: os.path.join(folder, f"{side}-{mode}.tif") for side in SIDES}
            runs = {side: SIDES[side](folder, size, depth, mode, outs[side]) for side in SIDES}
            for run in runs.values():
                run()
            if not np.array_equal(tifffile.imread(outs["vorn"]), tifffile.imread(outs["numpy"])):
                raise SystemExit(f"KelpMerge {mode}: the merged image differs from NumPy's")
            ms = {side: median_ms(runs[side], repeats) for side in SIDES}
            mb = {side: peak_mb(side, folder, size, depth, mode) for side in SIDES}
            print(f"{'KelpMerge.save ' + mode:<22} {str((depth, size, size)):<16} {'uint16':<7} {ms['vorn']:9.1f} "
                  f"{mb['vorn']:8.0f} {ms['numpy']:9.1f} {mb['numpy']:8.0f} {ms['numpy'] / ms['vorn']:7.2f}",
                  flush=True)


if __name__ == "__main__":
    main()

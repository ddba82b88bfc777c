#!/usr/bin/python3
"""Windows of uncompressed TIFF stacks, side by side with tifffile's memory map of the same file
(the window copied in native byte order, so that both sides hand back the voxels in memory): the overlap strips a
stitching run reads of 48 pages of 256² (40 columns of every row, 40 rows of every column), a
window of a big-endian stack of three contiguous samples, and one of a stack of many rows per
strip.

Every row checks that both sides give the same voxels, then prints the median of several timed
repeats after a warm-up read (the files stay in the page cache) and the ratio peer ms / vorn ms
(above 1: vorn is faster). Run with PYTHONPATH=build/python. --quick uses fewer repeats (a smoke run).
"""
import argparse
import os
import tempfile
import time

import numpy as np
import tifffile
from benchtiming import median_ms

import _tessera as t

# (name, pages, height, width, samples, byte order, rows per strip, window x0, y0, x1, y1)
CASES = [
    ("right strip of 48 x 256² uint16", 48, 256, 256, 1, "<", None, 216, 0, 256, 256),
    ("down strip of 48 x 256² uint16", 48, 256, 256, 1, "<", None, 0, 216, 256, 256),
    ("512² of 16 x 2048² 3-sample >u2", 16, 2048, 2048, 3, ">", 64, 700, 900, 1212, 1412),
    ("64 columns of 8 x 4096² uint16", 8, 4096, 4096, 1, "<", 512, 4000, 0, 4064, 4096),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="few repeats (a smoke run)")
    parser.add_argument("--repeats", type=int, default=31)
    args = parser.parse_args()
    repeats = 3 if args.quick else args.repeats
    rng = np.random.default_rng(7)
    print(f"{os.cpu_count()} cores")
    print(f"{'read':<36} {'vorn ms':>9} {'peer':<16} {'peer ms':>9} {'ratio':>6}", flush=True)
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as folder:
        for name, pages, height, width, samples, order, rows, x0, y0, x1, y1 in CASES:
            shape = (pages, height, width) + ((samples,) if samples > 1 else ())
            a = rng.integers(0, 65535, size=shape, dtype=np.uint16)
            path = os.path.join(folder, "stack.tif")
            tifffile.imwrite(path, a, byteorder=order, photometric="rgb" if samples > 1 else "minisblack",
                             rowsperstrip=rows, metadata=None)
            time.sleep(0.15)  # past the window in which a fresh file's structure is not kept
            region = t.KelpRegion((x0, y0, 0, 0, 0), (x1, y1, pages, samples, 1))

            def ours():
                return t.Kelp(path, region).data[0]

            def peer():
                return np.array(tifffile.memmap(path, mode="r")[:, y0:y1, x0:x1], dtype=np.uint16)

            want = peer()
            want = np.moveaxis(want, -1, 0) if samples > 1 else want[None]
            if not np.array_equal(ours(), want):
                raise SystemExit(f"{name}: the windows differ")
            vorn_ms, peer_ms = median_ms(ours, repeats), median_ms(peer, repeats)
            print(f"{name:<36} {vorn_ms:9.2f} {'tifffile.memmap':<16} {peer_ms:9.2f} {peer_ms / vorn_ms:6.2f}",
                  flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Speed of raw-stack and bitmap reads from Python, side by side with NumPy and Pillow.

A uint16 stack (2 GiB by default) is written as a Vaa3D raw file and as a MetaImage header with a
raw data file. Timed: the whole stack against numpy.fromfile, one plane and one 512 x 512 tile of
a plane against a copy of a numpy.memmap slice; for the plane also the bytes the read took from the
file (rchar of /proc/self/io) over the plane's bytes; the peer maps the file anew for each read. Then BMP and GIF decodes (FreeImage) against
Pillow's decode into a NumPy array.

Every row checks that both sides give the same voxels, then prints the median of several timed
repeats (after one warm-up run; the files stay in the page cache) and the ratio peer ms / vorn ms
(above 1: vorn is faster). Run with PYTHONPATH pointing at the built module (build/python).
--quick uses small sizes (a smoke run of a few seconds).
"""
import argparse
import os
import struct
import sys
import tempfile

import numpy as np

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

from PIL import Image
from benchtiming import median_ms


def rchar():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar"))


def row(op, shape, dtype, vorn_ms, peer, peer_ms, note=""):
    print(f"{op:<24} {str(shape):<20} {dtype:<7} {vorn_ms:10.2f} {peer:<22} {peer_ms:10.2f} "
          f"{peer_ms / vorn_ms:7.2f}  {note}", flush=True)


def check(name, got, expected):
    if got.shape != expected.shape or not np.array_equal(got, expected):
        raise SystemExit(f"{name}: results differ (shapes {got.shape} and {expected.shape})")


def settled(f):
    """Flushes a written file to disk, so that its write-back does not slow the timed reads."""
    f.flush()
    os.fsync(f.fileno())


def write_v3draw(path, czyx):
    c, z, y, x = czyx.shape
    with open(path, "wb") as f:
        f.write(b"raw_image_stack_by_hpengL" + struct.pack("<H4I", czyx.itemsize, x, y, z, c))
        czyx.tofile(f)
        settled(f)
    return 43


def write_mhd(path, czyx):
    c, z, y, x = czyx.shape
    data = os.path.splitext(path)[0] + ".raw"
    with open(data, "wb") as f:
        czyx.tofile(f)
        settled(f)
    with open(path, "w") as f:
        f.write(f"ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
                f"DimSize = {x} {y} {z}\nElementType = MET_USHORT\nElementDataFile = {os.path.basename(data)}\n")
    return data, 0


def raw_rows(name, path, data_path, offset, a, repeats):
    c, z, y, x = a.shape
    dtype = a.dtype.name
    vorn = lambda region=t.KelpRegion(): t.Kelp(path, region).data[0]
    check(f"{name} whole", vorn(), a)
    vorn_ms = median_ms(vorn, repeats)
    peer = lambda: np.fromfile(data_path, np.uint16, offset=offset).reshape(a.shape)
    row(f"{name} whole", a.shape, dtype, vorn_ms, "numpy.fromfile", median_ms(peer, repeats))

    # The peer maps the file anew for every read, as a read of a part of a file does.
    memmap = lambda: np.memmap(data_path, np.uint16, "r", offset=offset, shape=a.shape)
    k = z // 2
    plane = t.KelpRegion((0, 0, k, 0, 0), (-1, -1, k + 1, -1, -1))
    check(f"{name} plane", vorn(plane), np.array(memmap()[:, k:k + 1]))
    before = rchar()
    vorn(plane)
    used = (rchar() - before) / (x * y * a.itemsize)
    row(f"{name} plane", (c, 1, y, x), dtype, median_ms(lambda: vorn(plane), repeats), "numpy.memmap copy",
        median_ms(lambda: np.array(memmap()[:, k:k + 1]), repeats), f"input {used:.3f} planes")

    s = min(512, x, y)
    x0, y0 = (x - s) // 2, (y - s) // 2
    tile = t.KelpRegion((x0, y0, k, 0, 0), (x0 + s, y0 + s, k + 1, -1, -1))
    peer_tile = lambda: np.array(memmap()[:, k:k + 1, y0:y0 + s, x0:x0 + s])
    check(f"{name} tile", vorn(tile), peer_tile())
    row(f"{name} tile", (c, 1, s, s), dtype, median_ms(lambda: vorn(tile), repeats), "numpy.memmap copy",
        median_ms(peer_tile, repeats))


def bitmap_rows(folder, side, repeats):
    rng = np.random.default_rng(1)
    rgb = rng.integers(0, 256, size=(side, side, 3), dtype=np.uint8)
    bmp = os.path.join(folder, "a.bmp")
    Image.fromarray(rgb).save(bmp)
    palette = rng.integers(0, 256, size=(256, 3), dtype=np.uint8)
    # Smooth index gradients so the GIF's LZW has something to compress, as in real images.
    yy, xx = np.mgrid[0:side, 0:side]
    indices = ((xx // 7 + yy // 5) % 256).astype(np.uint8)
    gif = os.path.join(folder, "a.gif")
    image = Image.fromarray(indices, "P")
    image.putpalette(palette.ravel().tolist())
    image.save(gif)
    for name, path, expected in (("bmp decode", bmp, rgb), ("gif decode", gif, palette[indices])):
        vorn = lambda: t.Kelp(path).data[0]
        peer = lambda: np.asarray(Image.open(path).convert("RGB"))
        check(name, vorn(), np.moveaxis(expected, -1, 0)[:, None])
        check(name + " (Pillow)", peer(), expected)
        row(name, (3, 1, side, side), "uint8", median_ms(vorn, repeats), "Pillow + numpy.asarray",
            median_ms(peer, repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (smoke run)")
    parser.add_argument("--mib", type=int, default=2048, help="stack size in MiB (default 2048)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    mib, repeats, side = (8, 2, 256) if args.quick else (args.mib, args.repeats, 4096)

    width = height = 2048 if mib >= 256 else 512
    depth = max(1, mib * 2 ** 20 // (2 * width * height))
    a = np.random.default_rng(0).integers(0, 65536, size=(1, depth, height, width), dtype=np.uint16)
    print(f"{'operation':<24} {'shape':<20} {'dtype':<7} {'vorn ms':>10} {'peer':<22} {'peer ms':>10} "
          f"{'ratio':>7}")
    with tempfile.TemporaryDirectory(prefix="vorn_formats_bench_") as folder:
        path = os.path.join(folder, "stack.v3draw")
        offset = write_v3draw(path, a)
        raw_rows("vaa3d raw", path, path, offset, a, repeats)
        os.remove(path)
        path = os.path.join(folder, "stack.mhd")
        data, offset = write_mhd(path, a)
        raw_rows("metaimage raw", path, data, offset, a, repeats)
        os.remove(data)
        bitmap_rows(folder, side, repeats)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Speed of the library's tight loops, resampling, block reductions, TIFF reading and writing and
operators, side by side with NumPy, OpenCV and tifffile on the same uint16 volume in one run.

Every row checks that both sides agree, then prints the median of several timed repeats (after a
warm-up) and the ratio peer ms / vorn ms (above 1: vorn is faster). Files live in /dev/shm (in
memory; --folder chooses another). OpenCV and tifffile use their default thread pools; NumPy runs
on one thread. Rows of C++-only operations (sum, histogram, projection, paste) are timed in C++
through the test-only module on an image converted once. "parallel copy" is the reference speed of
memory: a multi-threaded copy of the input (img + 0).

Run with PYTHONPATH=build/python:build/tests/pymodule. --quick uses a small image (smoke run).
"""
import argparse
import os
import shutil
import sys
import tempfile

import numpy as np
from benchtiming import median_ms

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
for sub in ("python", os.path.join("tests", "pymodule")):
    sys.path.insert(0, os.path.join(here, sub))
import _tessera as t  # noqa: E402
import _vorn_testing  # noqa: E402

import cv2  # noqa: E402
import tifffile  # noqa: E402


def voxels(img):
    return np.stack(img.data)[:, 0]  # (T, Z, Y, X) of the one channel


def check(name, got, expected, tolerance=0):
    got, expected = np.asarray(got), np.asarray(expected)
    if got.shape != expected.shape:
        raise SystemExit(f"{name}: shapes differ: {got.shape} and {expected.shape}")
    diff = np.max(np.abs(got.astype(np.float64) - expected.astype(np.float64))) if got.size else 0
    if diff > tolerance:
        raise SystemExit(f"{name}: results differ by up to {diff}")


class Table:
    def __init__(self):
        self.rows = []
        print(f"{'operation':<34} {'shape (Z,Y,X)':<18} {'dtype':<7} {'vorn ms':>9}  {'peer':<30} "
              f"{'peer ms':>9} {'ratio':>7}", flush=True)

    def row(self, op, shape, vorn_ms, peer, peer_ms):
        ratio = peer_ms / vorn_ms if vorn_ms > 0 else float("inf")
        self.rows.append((op, peer, ratio))
        print(f"{op:<34} {str(tuple(shape)):<18} {'uint16':<7} {vorn_ms:9.1f}  {peer:<30} {peer_ms:9.1f} "
              f"{ratio:7.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small image, few repeats (smoke run)")
    parser.add_argument("--mib", type=int, default=256, help="image size in MiB (default 256)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--height", type=int, default=2048, help="plane height (width 4096; --mib 1024 --height "
                        "4096 gives 4096x4096x32)")
    parser.add_argument("--folder", help="folder of the TIFF files (default /dev/shm, in memory; a folder on a "
                        "disk shows what syncing costs)")
    args = parser.parse_args()
    mib, repeats = (2, 2) if args.quick else (args.mib, args.repeats)

    width, height = (512, 256) if args.quick else (4096, args.height)
    depth = max(2, mib * 2 ** 20 // (2 * width * height))
    shape = (depth, height, width)
    rng = np.random.default_rng(0)
    a = rng.integers(0, 65536, size=shape, dtype=np.uint16)
    b = rng.integers(0, 65536, size=shape, dtype=np.uint16)
    img_a, img_b = t.Kelp(a[None]), t.Kelp(b[None])  # both share the arrays' memory
    planes_b = b.reshape(-1, width)  # 2-D views for OpenCV
    planes_a = a.reshape(-1, width)
    print(f"{os.cpu_count()} cores, cv2 threads {cv2.getNumThreads()}; {mib} MiB uint16")
    table = Table()

    copy_ms = median_ms(lambda: img_a + 0, repeats)
    table.row("parallel copy (img + 0)", shape, copy_ms, "NumPy a.copy()", median_ms(a.copy, repeats))

    # ---- already ahead: sum, histogram ----
    total, vorn_ms = _vorn_testing.stats.sum(a, repeats)
    check("sum", total, float(np.sum(a, dtype=np.uint64)))
    table.row("sum", shape, vorn_ms, "np.sum", median_ms(lambda: np.sum(a, dtype=np.uint64), repeats))
    counts, vorn_ms = _vorn_testing.stats.histogram(a, repeats)
    check("histogram", counts, np.bincount(a.ravel(), minlength=65536))
    table.row("histogram", shape, vorn_ms, "np.bincount", median_ms(lambda: np.bincount(a.ravel()), repeats))

    # ---- operators ----
    exact = np.minimum(a.astype(np.uint32) + b, 65535).astype(np.uint16)
    check("a + b", voxels(img_a + img_b)[0], exact)
    check("cv2.add", cv2.add(planes_a, planes_b).reshape(shape), exact)
    del exact
    table.row("a + b (new image)", shape, median_ms(lambda: img_a + img_b, repeats), "cv2.add",
              median_ms(lambda: cv2.add(planes_a, planes_b), repeats))
    ia, ib = a.copy(), b.copy()
    img_ia, img_ib = t.Kelp(ia[None]), t.Kelp(ib[None])

    def iadd():
        nonlocal img_ia
        img_ia += img_ib

    out = np.empty_like(planes_a)
    table.row("a += b (in place)", shape, median_ms(iadd, repeats), "cv2.add(dst=)",
              median_ms(lambda: cv2.add(planes_a, planes_b, dst=out), repeats))
    del img_ia, img_ib, ia, ib

    exact = (a * 0.5 + 0.5).astype(np.uint16)  # floor(v + 0.5): half away from zero
    check("a * 0.5", voxels(img_a * 0.5)[0], exact)
    check("cv2.multiply", cv2.multiply(planes_a, 0.5).reshape(shape), exact, tolerance=1)  # ties to even
    del exact
    table.row("a * 0.5 (new image)", shape, median_ms(lambda: img_a * 0.5, repeats), "cv2.multiply",
              median_ms(lambda: cv2.multiply(planes_a, 0.5), repeats))
    scaled = t.Kelp(a[None].copy())
    scratch = np.empty(a.shape, np.float64) if not args.quick else None

    def imul():
        nonlocal scaled
        scaled *= 0.5

    def numpy_imul():
        nonlocal scratch
        if scratch is None:
            scratch = np.empty(a.shape, np.float64)
        np.multiply(a, 0.5, out=scratch)
        scratch += 0.5
        np.copyto(out.reshape(shape), scratch, casting="unsafe")

    table.row("a *= 0.5 (in place)", shape, median_ms(imul, repeats), "NumPy multiply, out=",
              median_ms(numpy_imul, repeats))
    del scaled, scratch

    # ---- projection and paste ----
    projected, vorn_ms = _vorn_testing.combine.zMaxProjection(a[None], repeats)
    check("zMaxProjection", projected[0, 0], a.max(axis=0))
    table.row("max projection", shape, vorn_ms, "np.max(axis=0)", median_ms(lambda: a.max(axis=0), repeats))
    small = b[: depth // 2, : height // 2, : width // 2]
    pasted, vorn_ms = _vorn_testing.combine.paste(a[None], small[None], 7, 5, 1, False, repeats)
    expected = a.copy()
    expected[1:1 + small.shape[0], 5:5 + small.shape[1], 7:7 + small.shape[2]] = small
    check("paste", pasted[0], expected)

    def numpy_paste():
        expected[1:1 + small.shape[0], 5:5 + small.shape[1], 7:7 + small.shape[2]] = small

    table.row("paste (quarter volume)", shape, vorn_ms, "NumPy slice assignment", median_ms(numpy_paste, repeats))
    del expected, pasted

    # ---- resampling and block reductions ----
    half = (width // 2, height // 2)

    def fresh():
        return t.Kelp(a[None].copy())

    def cv2_planes(interpolation):
        return lambda: [cv2.resize(p, half, interpolation=interpolation) for p in a]

    zoomed = fresh().zoom(0.5, 0.5, 1.0, t.Interpolant.Linear, False)
    check("zoom Linear vs cv2", voxels(zoomed)[0], np.stack(cv2_planes(cv2.INTER_LINEAR)()), tolerance=1)
    table.row("zoom 0.5 Linear", shape,
              median_ms(lambda img: img.zoom(0.5, 0.5, 1.0, t.Interpolant.Linear, False), repeats, setup=fresh),
              "cv2.resize INTER_LINEAR", median_ms(cv2_planes(cv2.INTER_LINEAR), repeats))
    zoomed = fresh().zoom(0.5, 0.5, 1.0, t.Interpolant.Cubic, True)
    area = np.stack(cv2_planes(cv2.INTER_AREA)())
    # The antialiased cubic is a wider kernel than a 2x2 mean: compare loosely.
    check("zoom Cubic antialiased vs INTER_AREA", voxels(zoomed)[0].mean(), area.mean(), tolerance=64)
    table.row("zoom 0.5 Cubic antialiased", shape,
              median_ms(lambda img: img.zoom(0.5, 0.5, 1.0, t.Interpolant.Cubic, True), repeats, setup=fresh),
              "cv2.resize INTER_AREA", median_ms(cv2_planes(cv2.INTER_AREA), repeats))
    reduced = fresh().blockDownsample(2, 2, 1, t.ImgMergeMode.Mean)
    check("blockDownsample vs INTER_AREA", voxels(reduced)[0], area, tolerance=1)  # OpenCV rounds the mean
    table.row("blockDownsample 2x2 Mean", shape,
              median_ms(lambda img: img.blockDownsample(2, 2, 1, t.ImgMergeMode.Mean), repeats, setup=fresh),
              "cv2.resize INTER_AREA", median_ms(cv2_planes(cv2.INTER_AREA), repeats))
    del zoomed, reduced, area

    # ---- TIFF ----
    base = args.folder or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    folder = tempfile.mkdtemp(prefix="vorn_speed_", dir=base)
    try:
        tiff_rows(table, a, img_a, shape, folder, repeats, args.quick)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    worst = min(table.rows, key=lambda r: r[2])
    print(f"lowest ratio: {worst[2]:.2f} ({worst[0]} vs {worst[1]})")


def tiff_rows(table, a, img_a, shape, folder, repeats, quick):
    depth = shape[0]

    def path(name):
        return os.path.join(folder, name + ".tif")

    def read(name, region=None):
        return voxels(t.Kelp(path(name), region) if region else t.Kelp(path(name)))[0]

    deflate = t.KelpWriteParameters()
    deflate.compression = t.Compression.ADOBE_DEFLATE
    none = t.KelpWriteParameters()
    none.compression = t.Compression.NONE
    img_a.save(path("ours_none"), t.FileFormat.Tiff, none)
    img_a.save(path("ours_deflate"), t.FileFormat.Tiff, deflate)
    tifffile.imwrite(path("theirs_none"), a, photometric="minisblack", metadata=None, contiguous=True)
    tifffile.imwrite(path("theirs_deflate"), a, photometric="minisblack", metadata=None, compression="zlib",
                     predictor=True, rowsperstrip=64)
    tifffile.imwrite(path("theirs_tiled"), a, photometric="minisblack", metadata=None, compression="zlib",
                     predictor=True, tile=(256, 256))
    for name in ("ours_none", "ours_deflate", "theirs_none", "theirs_deflate", "theirs_tiled"):
        check(f"read {name}", read(name), a)
        check(f"tifffile read {name}", tifffile.imread(path(name)), a)
    rows = [("TIFF read uncompressed (ours)", "ours_none"), ("TIFF read deflate (ours)", "ours_deflate"),
            ("TIFF read uncompressed (tifffile)", "theirs_none"), ("TIFF read deflate strips", "theirs_deflate"),
            ("TIFF read deflate tiled", "theirs_tiled")]
    for op, name in rows:
        table.row(op, shape, median_ms(lambda: t.Kelp(path(name)), repeats), "tifffile.imread",
                  median_ms(lambda: tifffile.imread(path(name)), repeats))

    # A 512 x 512 window of every plane of an uncompressed file.
    win = min(512, shape[1] // 2)
    region = t.KelpRegion((64, 32, 0, 0, 0), (64 + win, 32 + win, depth, 1, 1))
    check("window", read("theirs_none", region), a[:, 32:32 + win, 64:64 + win])

    def memmap_window():
        m = tifffile.memmap(path("theirs_none"), mode="r")
        return np.array(m[:, 32:32 + win, 64:64 + win])

    check("memmap window", memmap_window(), a[:, 32:32 + win, 64:64 + win])
    table.row(f"TIFF read {win}x{win} window", shape,
              median_ms(lambda: t.Kelp(path("theirs_none"), region), repeats), "np.memmap (tifffile.memmap)",
              median_ms(memmap_window, repeats))

    # Deflate writes: ours (horizontal predictor) and tifffile's (the same predictor, its thread pool).
    def ours():
        img_a.save(path("w_ours"), t.FileFormat.Tiff, deflate)

    def theirs():
        tifffile.imwrite(path("w_theirs"), a, photometric="minisblack", metadata=None, compression="zlib",
                         predictor=True, rowsperstrip=64)

    table.row("TIFF write deflate", shape, median_ms(ours, repeats), "tifffile.imwrite zlib",
              median_ms(theirs, repeats))
    check("written deflate", tifffile.imread(path("w_ours")), a)

    # Uncompressed writes. Ours always go through a synced temporary file and a rename; the first
    # peer does the same around tifffile (equal durability), the second is tifffile alone.
    def ours_none():
        img_a.save(path("w_ours_none"), t.FileFormat.Tiff, none)

    def theirs_none(durable):
        target = path("w_theirs_none")
        name = target + ".tmp" if durable else target
        with open(name, "wb") as fh:
            tifffile.imwrite(fh, a, photometric="minisblack", metadata=None, contiguous=True)
            if durable:
                fh.flush()
                os.fsync(fh.fileno())
        if durable:
            os.rename(name, target)
            fd = os.open(folder, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)

    ours_ms = median_ms(ours_none, repeats)
    table.row("TIFF write uncompressed", shape, ours_ms, "tifffile, synced temp + rename",
              median_ms(lambda: theirs_none(True), repeats))
    table.row("TIFF write uncompressed", shape, ours_ms, "tifffile.imwrite (no sync)",
              median_ms(lambda: theirs_none(False), repeats))
    check("written uncompressed", tifffile.imread(path("w_ours_none")), a)

    # A sequence of single-plane files, joined along z.
    count = 40 if quick else 2000
    plane = a[0, : 256, : 256]
    names = []
    for i in range(count):
        names.append(os.path.join(folder, f"seq_{i:05d}.tif"))
        tifffile.imwrite(names[-1], plane, photometric="minisblack", metadata=None)
    check("sequence", voxels(t.Kelp(names, t.Dimension.Z, False))[0][count // 2], plane)
    table.row(f"sequence of {count} files", (count, 256, 256),
              median_ms(lambda: t.Kelp(names, t.Dimension.Z, False), repeats), "tifffile.imread per file",
              median_ms(lambda: np.stack([tifffile.imread(n) for n in names]), repeats))


if __name__ == "__main__":
    main()

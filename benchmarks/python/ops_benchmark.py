#!/usr/bin/python3
"""Speed of the image's number operators and resampling methods from Python, side by side with
NumPy, OpenCV and SciPy on the same uint16 volume, after checking that the results agree.

Each row prints the median of several timed repeats (after one warm-up run) and the ratio
peer ms / vorn ms (above 1: vorn is faster). New-image operators (a + b, a * 0.5) copy the left
image and then work in place; the in-place forms (a += b, a *= 0.5) are timed as rows of their
own. zoom and blockDownsample change the image in place and return a deep copy of the result;
their rows show the whole call, and a "copy" row shows what that returned copy costs (the time
of result + 0, which copies and skips the voxel pass), so the in-place work is the difference.

Run with PYTHONPATH pointing at the built module (build/python). --quick uses a small image.
"""
import argparse
import os
import sys

import numpy as np

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

import cv2
import scipy.ndimage
from benchtiming import median_ms


def voxels(img):
    return np.stack(img.data)[:, 0]  # (T, Z, Y, X) of the one channel


def check(name, got, expected, tolerance=0):
    diff = 0
    if got.shape == expected.shape and got.size:
        # Plane by plane: int64 differences of the whole image would take four times its size.
        for g, e in zip(planes(got), planes(expected)):
            diff = max(diff, int(np.max(np.abs(g.astype(np.int64) - e.astype(np.int64)))))
    if got.shape != expected.shape or diff > tolerance:
        raise SystemExit(f"{name}: results differ (shapes {got.shape} {expected.shape}, max difference {diff})")


def row(op, shape, vorn_ms, peer, peer_ms):
    ratio = f"{peer_ms / vorn_ms:8.2f}" if peer_ms else "       -"
    peer_text = f"{peer_ms:10.1f}" if peer_ms else "         -"
    print(f"{op:<28} {str(shape):<22} uint16 {vorn_ms:10.1f} {peer:<26} {peer_text} {ratio}", flush=True)


def planes(a):
    return a.reshape(-1, a.shape[-2], a.shape[-1])


# NumPy's element-wise peers run over slabs of planes into one output, so that their float64 and
# uint32 temporaries stay near 64 MiB at any image size (whole-image temporaries of a 1 GiB image
# take 16 GiB).
SLAB_VOXELS = 2 ** 23


def by_slabs(fn, first, *others):
    out = np.empty_like(first)
    dst, sources = planes(out), [planes(x) for x in (first,) + others]
    step = max(1, SLAB_VOXELS // (first.shape[-2] * first.shape[-1]))
    for z in range(0, dst.shape[0], step):
        dst[z:z + step] = fn(*(x[z:z + step] for x in sources))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small image and few repeats (smoke run)")
    parser.add_argument("--mib", type=int, default=1024, help="image size in MiB (default 1024)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    mib, repeats = (4, 3) if args.quick else (args.mib, args.repeats)

    # (C, Z, Y, X) with 4096 x 8192 planes (or smaller ones for small sizes).
    voxel_count = mib * 2 ** 20 // 2
    width = 8192 if voxel_count >= 2 ** 25 else 1024
    height = 4096 if voxel_count >= 2 ** 25 else 512
    depth = max(1, voxel_count // (width * height))
    shape = (1, depth, height, width)
    rng = np.random.default_rng(0)
    a = rng.integers(0, 65536, size=shape, dtype=np.uint16)
    b = rng.integers(0, 65536, size=shape, dtype=np.uint16)
    img_a, img_b = t.Kelp(a), t.Kelp(b)  # both share the arrays' memory
    print(f"{os.cpu_count()} cores, cv2 threads {cv2.getNumThreads()}; NumPy and SciPy run on one thread")
    print(f"{'operation':<28} {'shape (C,Z,Y,X)':<22} dtype  {'vorn ms':>10} {'peer':<26} {'peer ms':>10} {'ratio':>8}")

    # img + img: saturating, as cv2.add; NumPy clips the exact sum.
    def numpy_add():
        return by_slabs(lambda x, y: np.minimum(x.astype(np.uint32) + y, 65535).astype(np.uint16), a, b)

    def cv2_add(dst=None):
        return cv2.add(planes(a), planes(b), dst=dst)

    exact = numpy_add()
    check("img + img (NumPy)", voxels(img_a + img_b)[0], exact[0])
    check("cv2.add", cv2_add().reshape(shape)[0], exact[0])
    vorn_ms = median_ms(lambda: img_a + img_b, repeats)
    row("img + img", shape, vorn_ms, "NumPy clip(a + b)", median_ms(numpy_add, repeats))
    row("img + img", shape, vorn_ms, "cv2.add", median_ms(cv2_add, repeats))
    del exact
    inplace_a, inplace_b = a.copy(), b.copy()
    inplace_img = t.Kelp(inplace_a)
    inplace_other = t.Kelp(inplace_b)

    def vorn_iadd():
        nonlocal inplace_img
        inplace_img += inplace_other

    out = np.empty_like(planes(a))
    row("img += img (in place)", shape, median_ms(vorn_iadd, repeats), "cv2.add(dst=a)",
        median_ms(lambda: cv2.add(planes(inplace_a), planes(inplace_b), dst=out), repeats))
    row("copy (img + 0)", shape, median_ms(lambda: img_a + 0, repeats), "NumPy a.copy()",
        median_ms(lambda: a.copy(), repeats))
    del out, inplace_img, inplace_other, inplace_a, inplace_b

    # img * 0.5: computed in double, rounded half away from zero (floor(x + 0.5) for x >= 0).
    def numpy_half():
        return by_slabs(lambda x: (x * 0.5 + 0.5).astype(np.uint16), a)

    def cv2_half():
        return cv2.multiply(planes(a), 0.5)

    exact = numpy_half()
    check("img * 0.5 (NumPy)", voxels(img_a * 0.5)[0], exact[0])
    check("cv2.multiply", cv2_half().reshape(shape)[0], exact[0], tolerance=1)  # OpenCV rounds half to even
    vorn_ms = median_ms(lambda: img_a * 0.5, repeats)
    row("img * 0.5", shape, vorn_ms, "NumPy (a*0.5+0.5).astype", median_ms(numpy_half, repeats))
    row("img * 0.5", shape, vorn_ms, "cv2.multiply", median_ms(cv2_half, repeats))
    del exact
    scaled = t.Kelp(a.copy())

    def vorn_imul():
        nonlocal scaled
        scaled *= 0.5

    out = np.empty_like(planes(a))
    row("img *= 0.5 (in place)", shape, median_ms(vorn_imul, repeats), "cv2.multiply(dst=)",
        median_ms(lambda: cv2.multiply(planes(a), 0.5, dst=out), repeats))
    del out, scaled

    # zoom(0.5, 0.5): Linear without antialiasing, the half-sample grid of cv2.resize and of SciPy's
    # grid mode. Each run zooms a fresh copy (made untimed).
    half = (width // 2, height // 2)

    def fresh():
        return t.Kelp(a.copy())

    def cv2_zoom():
        return np.stack([cv2.resize(p, half, interpolation=cv2.INTER_LINEAR) for p in planes(a)])

    def scipy_zoom():
        return scipy.ndimage.zoom(a[0], (1, 0.5, 0.5), order=1, grid_mode=True, mode="nearest")

    def vorn_zoom(img):
        return img.zoom(0.5, 0.5, 1.0, t.Interpolant.Linear, False)

    zoomed = vorn_zoom(fresh())
    got = voxels(zoomed)[0]
    check("zoom vs cv2.resize", got, cv2_zoom(), tolerance=1)
    scipy_ms = median_ms(scipy_zoom, max(1, repeats // 2))  # SciPy is slow: fewer repeats
    check("zoom vs scipy.ndimage.zoom", got, scipy_zoom(), tolerance=1)
    vorn_ms = median_ms(vorn_zoom, repeats, setup=fresh)
    zshape = (1, depth, height // 2, width // 2)
    row("zoom(0.5, 0.5) Linear", shape, vorn_ms, "cv2.resize INTER_LINEAR", median_ms(cv2_zoom, repeats))
    row("zoom(0.5, 0.5) Linear", shape, vorn_ms, "scipy.ndimage.zoom order=1", scipy_ms)
    row("  of which returned copy", zshape, median_ms(lambda: zoomed + 0, repeats), "", None)
    del zoomed, got

    # blockDownsample(2, 2, 1, Mean): integer means truncated, as the NumPy reshape's floor division.
    def numpy_block():
        r = a.reshape(1, depth, height // 2, 2, width // 2, 2)
        return (r.sum(axis=(3, 5), dtype=np.uint32) // 4).astype(np.uint16)

    def cv2_area():
        return np.stack([cv2.resize(p, half, interpolation=cv2.INTER_AREA) for p in planes(a)])

    def vorn_block(img):
        return img.blockDownsample(2, 2, 1, t.ImgMergeMode.Mean)

    reduced = vorn_block(fresh())
    got = voxels(reduced)[0]
    check("blockDownsample vs NumPy", got, numpy_block()[0])
    check("blockDownsample vs cv2 INTER_AREA", got, cv2_area(), tolerance=1)  # OpenCV rounds the mean
    vorn_ms = median_ms(vorn_block, repeats, setup=fresh)
    row("blockDownsample(2,2,1,Mean)", shape, vorn_ms, "NumPy reshape sum // 4", median_ms(numpy_block, repeats))
    row("blockDownsample(2,2,1,Mean)", shape, vorn_ms, "cv2.resize INTER_AREA", median_ms(cv2_area, repeats))
    row("  of which returned copy", zshape, median_ms(lambda: reduced + 0, repeats), "", None)


if __name__ == "__main__":
    main()

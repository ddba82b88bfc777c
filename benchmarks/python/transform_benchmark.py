#!/usr/bin/python3
"""Speed of the warps and the separable filter of img/transform, side by side with OpenCV and SciPy
on the same data, after checking that the results agree.

Rows: 2-D warps of uint16 and float32 planes through a Rigid2D transform (angle 0.05, a small
shift) with the Linear and Cubic interpolants and the Clamp boundary mode, against cv2.warpAffine
(WARP_INVERSE_MAP, BORDER_REPLICATE) at the same number of threads and against
scipy.ndimage.affine_transform (mode 'nearest', one thread); 3-D warps of a uint16 volume through a
Rigid3D transform against SciPy; the separable filter of a double plane with an 11-tap Gaussian
against cv2.sepFilter2D and of a uint8 plane with a 3-tap Gaussian against cv2.GaussianBlur (both
BORDER_CONSTANT). OpenCV quantises warp coordinates to 1/32 voxel and uses a = -0.75 for its cubic
kernel, SciPy uses cubic B-splines: agreement is checked within those differences.

Each row prints the median of several timed repeats after one warm-up run, and the ratio
peer ms / vorn ms (above 1: vorn is faster). --quick uses small sizes (a smoke run);
--filters-only runs only the rows of the separable filter.
Run with PYTHONPATH holding the test-only module (build/tests/pymodule).
"""
import argparse
import math
import os
import sys

import numpy as np

try:
    import _vorn_testing
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests", "pymodule"))
    import _vorn_testing

import cv2
import scipy.ndimage as ndi
from benchtiming import median_ms

tr = _vorn_testing.transform
LINEAR, CUBIC, CLAMP = 1, 2, 2


def row(op, shape, dtype, vorn_ms, peer, peer_ms):
    print(f"{op:<24} {str(shape):<18} {dtype:<8} {vorn_ms:10.1f} {peer:<24} {peer_ms:10.1f} {peer_ms / vorn_ms:8.2f}",
          flush=True)


def check(name, got, expected, tolerance, mean_tolerance=None):
    diff = np.abs(got.astype(np.float64) - expected.astype(np.float64))
    worst = float(diff.max()) if diff.size else 0.0
    if got.shape != expected.shape or worst > tolerance or (mean_tolerance is not None and diff.mean() > mean_tolerance):
        raise SystemExit(f"{name}: results differ (shapes {got.shape} {expected.shape}, max {worst}, mean {diff.mean()})")


def smooth_plane(shape, dtype, rng):
    ys, xs = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float32)
    plane = 30000 + 20000 * np.sin(xs / 37.0) * np.cos(ys / 29.0) + rng.normal(0, 50, shape)
    return plane.astype(dtype)


def warps_2d(n, repeats, scipy_repeats, threads):
    rng = np.random.default_rng(0)
    for dtype in (np.uint16, np.float32):
        plane = smooth_plane((n, n), dtype, rng)
        t = tr.Transform("Rigid2D")
        t.rotationCenter = [n / 2, n / 2]
        t.setParameters([3.25, -2.5, 0.05])
        t.boundaryMode = CLAMP
        m = t.matrix
        scipy_matrix, scipy_offset = np.array([[m[1, 1], m[1, 0]], [m[0, 1], m[0, 0]]]), np.array([m[1, 2], m[0, 2]])
        # Gradient bound of the smooth plane: OpenCV's 1/32-voxel coordinates move a value by that much.
        quantisation = 20000 * (1 / 37.0 + 1 / 29.0) / 32 + 2 * 50 / 32 + 1
        for name, interpolant, cv_flag, order in (("Linear", LINEAR, cv2.INTER_LINEAR, 1),
                                                  ("Cubic", CUBIC, cv2.INTER_CUBIC, 3)):
            t.interpolant = interpolant
            ours = t.warp2D(plane)
            peer = cv2.warpAffine(plane, m[:2], (n, n), flags=cv_flag | cv2.WARP_INVERSE_MAP,
                                  borderMode=cv2.BORDER_REPLICATE)
            if interpolant == LINEAR:
                check(f"warp2D {name} vs cv2", ours, peer, quantisation)
            else:
                check(f"warp2D {name} vs cv2", ours, peer, 2 * quantisation + 600, mean_tolerance=quantisation)
            vorn_ms = median_ms(lambda: t.warp2D(plane), repeats)
            cv_ms = median_ms(lambda: cv2.warpAffine(plane, m[:2], (n, n), flags=cv_flag | cv2.WARP_INVERSE_MAP,
                                                     borderMode=cv2.BORDER_REPLICATE), repeats)
            label = f"warp2D Rigid {name}"
            row(label, (n, n), np.dtype(dtype).name, vorn_ms, f"cv2.warpAffine {threads}t", cv_ms)
            if scipy_repeats:
                scipy_run = lambda: ndi.affine_transform(plane, scipy_matrix, scipy_offset, order=order, mode="nearest")
                expected = scipy_run()
                if interpolant == LINEAR:
                    check(f"warp2D {name} vs SciPy", ours, expected, 1.0 if dtype == np.uint16 else 0.02)
                else:
                    check(f"warp2D {name} vs SciPy", ours, expected, 2000, mean_tolerance=50)
                row(label, (n, n), np.dtype(dtype).name, vorn_ms, "scipy affine_transform 1t",
                    median_ms(scipy_run, scipy_repeats))


def warps_3d(shape, repeats, scipy_repeats, threads):
    rng = np.random.default_rng(1)
    zs, ys, xs = np.mgrid[0:shape[0], 0:shape[1], 0:shape[2]].astype(np.float32)
    volume = (30000 + 20000 * np.sin(xs / 17.0) * np.cos(ys / 13.0) * np.cos(zs / 11.0)
              + rng.normal(0, 50, shape)).astype(np.uint16)
    del zs, ys, xs
    t = tr.Transform("Rigid3D")
    t.rotationCenter = [shape[2] / 2, shape[1] / 2, shape[0] / 2]
    t.setParameters([1.5, -2.25, 0.75, 0.02, -0.03, 0.05])
    t.boundaryMode = CLAMP
    m = t.matrix
    order3 = [2, 1, 0]
    scipy_matrix, scipy_offset = m[np.ix_(order3, order3)], m[order3, 3]
    for name, interpolant, order in (("Linear", LINEAR, 1), ("Cubic", CUBIC, 3)):
        t.interpolant = interpolant
        ours = t.warp3D(volume)
        vorn_ms = median_ms(lambda: t.warp3D(volume), repeats)
        run = lambda: ndi.affine_transform(volume, scipy_matrix, scipy_offset, order=order, mode="nearest")
        expected = run()
        if interpolant == LINEAR:
            check(f"warp3D {name} vs SciPy", ours, expected, 1.0)
        else:
            check(f"warp3D {name} vs SciPy", ours, expected, 2000, mean_tolerance=50)
        row(f"warp3D Rigid {name}", shape, "uint16", vorn_ms, "scipy affine_transform 1t",
            median_ms(run, scipy_repeats))


def filters(n, repeats, threads):
    rng = np.random.default_rng(2)
    plane = rng.normal(0, 100, (n, n))
    g11 = tr.gaussianKernel1D(2.5, 11)
    ours = tr.separableFilter2D(plane, g11, g11, 0.0)
    kernel = np.array(g11)
    peer = cv2.sepFilter2D(plane, cv2.CV_64F, kernel, kernel, borderType=cv2.BORDER_CONSTANT)
    check("separableFilter2D double vs cv2", ours, peer, 1e-9)
    row("separableFilter2D 11", (n, n), "float64", median_ms(lambda: tr.separableFilter2D(plane, g11, g11, 0.0), repeats),
        f"cv2.sepFilter2D {threads}t",
        median_ms(lambda: cv2.sepFilter2D(plane, cv2.CV_64F, kernel, kernel, borderType=cv2.BORDER_CONSTANT), repeats))
    bytes_plane = rng.integers(0, 256, (n, n), dtype=np.uint8)
    g3 = tr.gaussianKernel1D(1.0, 3)
    ours = tr.separableFilter2D(bytes_plane, g3, g3, 0)
    peer = cv2.GaussianBlur(bytes_plane, (3, 3), 1.0, borderType=cv2.BORDER_CONSTANT)
    check("separableFilter2D uint8 vs cv2", ours, peer, 1.0)
    row("separableFilter2D 3", (n, n), "uint8", median_ms(lambda: tr.separableFilter2D(bytes_plane, g3, g3, 0), repeats),
        f"cv2.GaussianBlur {threads}t",
        median_ms(lambda: cv2.GaussianBlur(bytes_plane, (3, 3), 1.0, borderType=cv2.BORDER_CONSTANT), repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (smoke run)")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="threads for vorn and OpenCV (default: every core this process may use)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--scipy-repeats", type=int, default=3, help="repeats of the (single-threaded) SciPy rows")
    parser.add_argument("--filters-only", action="store_true", help="only the rows of the separable filter")
    args = parser.parse_args()
    if args.quick:
        plane, volume, filter_plane, repeats, scipy_repeats = 256, (16, 64, 64), 256, 2, 1
    else:
        plane, volume, filter_plane = 8192, (256, 512, 512), 4096
        repeats, scipy_repeats = args.repeats, args.scipy_repeats
    cv2.setNumThreads(args.threads)
    tr.setMaxThreads(args.threads)
    print(f"{os.cpu_count()} cores; vorn and OpenCV on {args.threads} threads, SciPy on one")
    print(f"{'operation':<24} {'shape':<18} {'dtype':<8} {'vorn ms':>10} {'peer':<24} {'peer ms':>10} {'ratio':>8}")
    if not args.filters_only:
        warps_2d(plane, repeats, scipy_repeats, args.threads)
        warps_3d(volume, repeats, scipy_repeats, args.threads)
    filters(filter_plane, repeats, args.threads)


if __name__ == "__main__":
    main()

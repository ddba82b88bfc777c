#!/usr/bin/python3
"""Speed and accuracy of the registration of img/register side by side with OpenCV, on the same
planes, after checking that the results agree.

Rows, each at one thread and at all cores (oneTBB and OpenCV limited to the same count):
- KelpRegistration::run (Rigid, Mean Squared Differences, LBFGS, 3 levels) of a smooth 2048 x 2048
  float64 plane against the same plane rotated by 2 degrees and shifted by (7.3, -4.1) voxels, against
  cv2.findTransformECC (MOTION_EUCLIDEAN) over a 3-level cv2.pyrDown pyramid on float32 planes;
  both print their largest error against the true shift (voxels) and rotation (degrees);
- cost values per second: one value of the registration cost (warp + metric, Rigid, Linear, Clamp)
  against cv2.warpAffine (INTER_LINEAR, BORDER_REPLICATE) plus the NumPy mean squared difference;
- a translation of (7.3, -4.1) voxels of the same 2048 x 2048 plane, registered with the options of
  the tasks' pair registration (phase-correlation start, overlap-only metric, one-pass gradient,
  levels down to 256 voxels; Mean Squared Differences), against skimage's phase_cross_correlation
  (upsample_factor 100, no normalisation, which suits smooth planes best; SciPy's FFT on the same
  threads);
- an affine map (2 degrees, scales 1.02 and 0.99, shear 0.01, the same shift) of a 512 x 512 plane,
  registered the same way, against scipy.optimize.minimize (Powell) over the six entries of the
  map, warping with scipy.ndimage.affine_transform (linear), mean squared difference over the inner
  plane (one thread: the search has no parallel form).
Each row prints the largest error of the result against the true map (voxels over the inner plane).

Each row prints the median of several timed repeats after one warm-up run and the ratio peer ms /
vorn ms (above 1: vorn is faster). Run with PYTHONPATH holding build/python and build/tests/pymodule.
--quick uses small planes and one repeat (a smoke run).
"""
import argparse
import math
import os
import sys

import numpy as np
from affinesupport import affine_matrix, map_error, powell_affine
from benchtiming import median_ms

# The registration logs every level's solver report at INFO; glog reads this when the module loads.
os.environ.setdefault("GLOG_minloglevel", "1")
here = os.path.dirname(__file__)
for sub in (("python",), ("tests", "pymodule")):
    sys.path.insert(0, os.path.join(here, "..", "..", "build", *sub))
import _vorn_testing  # noqa: E402

import cv2  # noqa: E402
import scipy.fft  # noqa: E402
import scipy.ndimage  # noqa: E402
from skimage.registration import phase_cross_correlation  # noqa: E402
from skimage.transform import EuclideanTransform, warp  # noqa: E402

reg = _vorn_testing.register
tr = _vorn_testing.transform

SHIFT = np.array([7.3, -4.1])
DEGREES = 2.0
PROBE = [1.5, -0.75, 0.01]  # the parameters of the cost-value rows


def planes(size):
    """moving: a smooth plane; fixed: moving sampled at R (p - c) + c + t (the map to recover)."""
    rng = np.random.default_rng(1)
    a = scipy.ndimage.gaussian_filter(rng.random((size, size)), 8.0, mode="wrap")
    moving = (a - a.min()) / np.ptp(a) * 4000
    c = np.array([size * 0.5, size * 0.5])
    theta = math.radians(DEGREES)
    r = np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]])
    fixed = warp(moving, EuclideanTransform(rotation=theta, translation=c + SHIFT - r @ c), order=1, mode="edge",
                 preserve_range=True)
    return np.ascontiguousarray(fixed), np.ascontiguousarray(moving)


def errors(shift, degrees):
    return float(np.max(np.abs(np.asarray(shift) - SHIFT))), abs(degrees - DEGREES)


def ecc_pyramid(fixed, moving, levels):
    """ECC coarse to fine: the warp found on each pyrDown level, its translation doubled, starts the next."""
    fs, ms = [fixed], [moving]
    for _ in range(levels - 1):
        fs.append(cv2.pyrDown(fs[-1]))
        ms.append(cv2.pyrDown(ms[-1]))
    m = np.eye(2, 3, dtype=np.float32)
    m[:, 2] /= 2 ** (levels - 1)
    criteria = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 100, 1e-8)
    for level in range(levels - 1, -1, -1):
        _, m = cv2.findTransformECC(fs[level], ms[level], m, cv2.MOTION_EUCLIDEAN, criteria, None, 1)
        if level:
            m[:, 2] *= 2
    return m.astype(float)


def ecc_errors(m, size):
    c = np.array([size * 0.5, size * 0.5])
    return errors(m[:, 2] - c + m[:, :2] @ c, math.degrees(math.atan2(m[1, 0], m[0, 0])))


def rigid_matrix(p, size):
    """Our Rigid map (fixed -> moving coordinates) as OpenCV's 2 x 3 matrix."""
    c = np.array([size * 0.5, size * 0.5])
    r = np.array([[math.cos(p[2]), -math.sin(p[2])], [math.sin(p[2]), math.cos(p[2])]])
    return np.hstack([r, (c + np.array(p[:2]) - r @ c)[:, None]])


def opencv_cost(fixed32, moving32, matrix):
    w = cv2.warpAffine(moving32, matrix, fixed32.shape[::-1], flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                       borderMode=cv2.BORDER_REPLICATE)
    d = fixed32.astype(np.float64) - w
    return float(np.mean(d * d))


def row(op, shape, threads, vorn_ms, vorn_extra, peer, peer_ms, peer_extra):
    print(f"{op:<26} {str(shape):<13} {threads:>3} {vorn_ms:10.1f} {vorn_extra:<22} {peer:<30} {peer_ms:10.1f} "
          f"{peer_extra:<22} {peer_ms / vorn_ms:7.2f}", flush=True)


def bench_registration(fixed, moving, threads, repeats):
    size = fixed.shape[0]
    start = reg.createTransform("Rigid", size, size)
    found, vorn_ms = reg.timeRegister(fixed, moving, start, "Mean Squared Differences", 3, repeats, True)
    shift_error, angle_error = errors(found[:2], math.degrees(found[2]))
    f32, m32 = fixed.astype(np.float32), moving.astype(np.float32)
    matrix = ecc_pyramid(f32, m32, 3)
    ecc_ms = median_ms(lambda: ecc_pyramid(f32, m32, 3), repeats)
    ecc_shift, ecc_angle = ecc_errors(matrix, size)
    if max(shift_error, ecc_shift) > 1.0 or max(angle_error, ecc_angle) > 0.5:
        raise SystemExit(f"registration failed: vorn {found}, ECC {matrix.tolist()}")
    row("register Rigid 3 levels", fixed.shape, threads, vorn_ms, f"err {shift_error:.1e}px {angle_error:.1e}deg",
        "findTransformECC 3-level", ecc_ms, f"err {ecc_shift:.1e}px {ecc_angle:.1e}deg")


def bench_cost(fixed, moving, threads, repeats):
    size = fixed.shape[0]
    t = reg.createTransform("Rigid", size, size)
    value, vorn_ms = reg.timeCost(fixed, moving, t, 1, PROBE, repeats, True)
    f32, m32 = fixed.astype(np.float32), moving.astype(np.float32)
    matrix = rigid_matrix(PROBE, size)
    expected = opencv_cost(f32, m32, matrix)
    # OpenCV's linear weights are quantised to 1/32: only a loose agreement is expected.
    if not math.isclose(value, expected, rel_tol=2e-2):
        raise SystemExit(f"cost value {value} against OpenCV + NumPy {expected}")
    peer_ms = median_ms(lambda: opencv_cost(f32, m32, matrix), repeats)
    row("cost value (warp+MSD)", fixed.shape, threads, vorn_ms, f"{1000 / vorn_ms:.1f} values/s",
        "warpAffine + NumPy MSD", peer_ms, f"{1000 / peer_ms:.1f} values/s")


AFFINE = [7.3, -4.1, math.radians(2.0), 1.02, 0.99, 0.01, 0.0]  # tx, ty, angle, scaleX, scaleY, shearX, shearY


def sampled(moving, m):
    """The fixed plane: moving sampled (cubic, edges repeated) at m (x, y) of every voxel."""
    rows = m[[1, 0]][:, [1, 0, 2]]
    return scipy.ndimage.affine_transform(moving, rows[:, :2], offset=rows[:, 2], order=3, mode="nearest")


def bench_translation(moving, threads, repeats):
    size = moving.shape[0]
    truth = np.eye(3)
    truth[:2, 2] = SHIFT
    fixed = np.ascontiguousarray(sampled(moving, truth))
    start = reg.createTransform("Translation", size, size)
    found, vorn_ms = reg.timeRegister(fixed, moving, start, "Mean Squared Differences", 1, repeats, True, True)
    m = np.eye(3)
    m[:2, 2] = found
    vorn_error = map_error(m, truth, size)

    def peer():
        with scipy.fft.set_workers(threads):
            return phase_cross_correlation(fixed, moving, upsample_factor=100, normalization=None)[0]
    shift = peer()
    m[:2, 2] = -shift[::-1]
    peer_error = map_error(m, truth, size)
    if max(vorn_error, peer_error) > 0.5:
        raise SystemExit(f"translation failed: vorn {found}, phase correlation {-shift[::-1]}")
    peer_ms = median_ms(peer, repeats)
    row("register Translation", fixed.shape, threads, vorn_ms, f"err {vorn_error:.1e}px", "phase_cross_correlation",
        peer_ms, f"err {peer_error:.1e}px")


def bench_affine(moving, threads, repeats):
    size = moving.shape[0]
    centre = (size * 0.5, size * 0.5)
    truth = affine_matrix(AFFINE, centre)
    fixed = np.ascontiguousarray(sampled(moving, truth))
    start = reg.createTransform("Affine", size, size)
    found, vorn_ms = reg.timeRegister(fixed, moving, start, "Mean Squared Differences", 1, repeats, True, True)
    vorn_error = map_error(affine_matrix(found, centre), truth, size)
    m = powell_affine(fixed, moving)
    peer_error = map_error(m, truth, size)
    if max(vorn_error, peer_error) > 0.5:
        raise SystemExit(f"affine registration failed: vorn {found}, Powell {m.tolist()}")
    peer_ms = median_ms(lambda: powell_affine(fixed, moving), max(1, repeats // 2))
    row("register Affine", fixed.shape, threads, vorn_ms, f"err {vorn_error:.1e}px", "Powell over SciPy warps",
        peer_ms, f"err {peer_error:.1e}px")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small planes, one repeat (a smoke run)")
    args = parser.parse_args()
    size, repeats = (256, 1) if args.quick else (2048, 5)
    fixed, moving = planes(size)
    print(f"{'operation':<26} {'shape':<13} {'thr':>3} {'vorn ms':>10} {'vorn':<22} {'peer':<30} {'peer ms':>10} "
          f"{'peer':<22} {'ratio':>7}")
    for threads in (1, os.cpu_count() or 1):
        cv2.setNumThreads(threads)
        tr.setMaxThreads(threads)
        bench_cost(fixed, moving, threads, repeats)
        bench_registration(fixed, moving, threads, repeats)
        bench_translation(moving, threads, repeats)
        bench_affine(np.ascontiguousarray(moving[:size // 4, :size // 4]), threads, repeats)
    tr.setMaxThreads(0)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Speed of signed distance maps and ROI masks, side by side with SciPy and OpenCV on the same data,
after checking that the results agree.

Rows:
- signed distance map (squared, inside positive) of 256 x 512 x 512 uint8 blobs, against
  scipy.ndimage.distance_transform_edt of the same border (SciPy runs on one thread): once with
  ITK on one thread (in a child process, since ITK's thread pool is sized when first used), once
  on all cores; the map is checked to equal SciPy's exactly;
- the same in 2-D on 4096 x 4096, also against cv2.distanceTransform (L2, precise mask), which
  measures to the background and so is only a speed peer;
- ZROIUtils.polygonToMask of a 2000-vertex polygon over 4000 x 4000 pixels, against cv2.fillPoly on
  the 5 x canvas plus a NumPy block sum with the same majority (13 of 25);
- a 1000-segment line (width 2) through ZROIUtils.shapeToMask, against cv2.polylines 10 subpixels
  thick on the 5 x canvas plus the same block sum. OpenCV's edge rules differ from the centre rule,
  so these two are checked to agree on all but a small fraction of the pixels.

The vorn column times the call from Python, the copies into and out of the test-only module
included for the maps. Each row prints the median of several repeats after one warm-up run and
the ratio peer ms / vorn ms (above 1: vorn is faster).

Run with PYTHONPATH holding build/python and build/tests/pymodule. --quick uses small sizes (a smoke
run).
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
try:
    import _tessera
    import _vorn_testing
except ImportError:
    sys.path[:0] = [os.path.join(HERE, "..", "..", "build", "python"),
                    os.path.join(HERE, "..", "..", "build", "tests", "pymodule")]
    import _tessera
    import _vorn_testing

import cv2
import scipy.ndimage as ndi

from segment_benchmark import median_ms  # noqa: E402 (after the module path is set)

seg = _vorn_testing.segment
ROI = _tessera.ZROIUtils


def row(op, shape, dtype, vorn_ms, peer, peer_ms):
    print(f"{op:<36} {str(shape):<18} {dtype:<6} {vorn_ms:10.1f} {peer:<34} {peer_ms:10.1f} "
          f"{peer_ms / vorn_ms:8.2f}", flush=True)


def blobs(shape, seed):
    rng = np.random.default_rng(seed)
    return (ndi.gaussian_filter(rng.random(shape, dtype=np.float32), 3) > 0.5).astype(np.uint8)


def border_of(a):
    obj = a != 0
    return obj, obj & ndi.binary_dilation(~obj, np.ones((3,) * a.ndim, bool), border_value=0)


def vorn_map(a):
    (m,) = seg.signed_distance_map([a.reshape((1,) * (4 - a.ndim) + a.shape)])
    return m.reshape(a.shape)


def check_map(a):
    obj, border = border_of(a)
    d2 = ndi.distance_transform_edt(~border) ** 2
    if not np.array_equal(vorn_map(a), np.where(obj, d2, -d2).astype(np.float32)):
        raise SystemExit(f"distance map of {a.shape}: results differ from SciPy")
    return ~border


def one_thread_child(shape, repeats):
    """In a child process: ITK on one thread, the map's median time."""
    seg.itk_threads(1)
    a = blobs(shape, 1)
    print(json.dumps(median_ms(lambda: vorn_map(a), repeats)))


def distance_maps(shape3, shape2, repeats, quick):
    a = blobs(shape3, 1)
    background = check_map(a)
    scipy_ms = median_ms(lambda: ndi.distance_transform_edt(background), repeats)
    command = [sys.executable, os.path.abspath(__file__), "--one-thread-child", "--repeats", str(repeats)]
    child = subprocess.run(command + (["--quick"] if quick else []), capture_output=True, text=True, check=True,
                           env=os.environ)
    one = json.loads(child.stdout.strip().splitlines()[-1])
    row("signed distance map, ITK 1 thread", shape3, "uint8", one, "scipy distance_transform_edt", scipy_ms)
    cores = median_ms(lambda: vorn_map(a), repeats)
    row(f"signed distance map, {os.cpu_count()} cores", shape3, "uint8", cores, "scipy distance_transform_edt",
        scipy_ms)

    b = blobs(shape2, 2)
    background = check_map(b)
    vorn_ms = median_ms(lambda: vorn_map(b), repeats)
    row("signed distance map 2-D", shape2, "uint8", vorn_ms, "scipy distance_transform_edt",
        median_ms(lambda: ndi.distance_transform_edt(background), repeats))
    mask = b.copy()
    row("signed distance map 2-D", shape2, "uint8", vorn_ms, "cv2.distanceTransform L2 precise",
        median_ms(lambda: cv2.distanceTransform(mask, cv2.DIST_L2, cv2.DIST_MASK_PRECISE), repeats))


def block_majority(canvas, size):
    h, w = size
    counts = canvas[: h * 5, : w * 5].reshape(h, 5, w, 5).sum(axis=(1, 3), dtype=np.uint8)
    return counts >= 13


def placed(result, size):
    """The vorn mask (with its position) on a full canvas of the given (height, width)."""
    mask, x, y = result
    out = np.zeros(size, bool)
    if mask.info.width:
        out[y:y + mask.info.height, x:x + mask.info.width] = mask.data[0].reshape(mask.info.height, mask.info.width)
    return out


def agree(name, got, expected, fraction):
    """OpenCV sets the pixels along its edges more readily (its thick lines are a little wider): the
    masks may differ there, in at most the given fraction of OpenCV's pixels."""
    differ = np.count_nonzero(got != expected)
    if differ > fraction * max(np.count_nonzero(expected), 1):
        raise SystemExit(f"{name}: {differ} of {np.count_nonzero(expected)} pixels differ from OpenCV")


def roi_masks(side, vertices, segments, repeats):
    size = (side, side)
    rng = np.random.default_rng(3)
    angle = np.sort(rng.uniform(0, 2 * np.pi, vertices))
    radius = (side / 2 - 10) * (0.75 + 0.25 * rng.random(vertices))
    polygon = np.stack([side / 2 + radius * np.cos(angle), side / 2 + radius * np.sin(angle)], axis=1)
    polygon = np.vstack([polygon, polygon[:1]])
    fixed = np.round((polygon[:-1] * 5 - 0.5) * 16).astype(np.int32)  # subpixel centres, 4 fraction bits

    def cv_polygon():
        canvas = np.zeros((side * 5, side * 5), np.uint8)
        cv2.fillPoly(canvas, [fixed], 1, cv2.LINE_8, 4)
        return block_majority(canvas, size)

    agree("polygon", placed(ROI.polygonToMask(polygon), size), cv_polygon(), 0.01)
    row(f"polygonToMask, {vertices} vertices", size, "uint8", median_ms(lambda: ROI.polygonToMask(polygon), repeats),
        "cv2.fillPoly 5x + block sums", median_ms(cv_polygon, repeats))

    tau = np.linspace(0, 2 * np.pi, segments + 1)
    line = np.stack([side / 2 + (side / 2 - 10) * np.sin(3 * tau), side / 2 + (side / 2 - 10) * np.sin(4 * tau + 0.3)],
                    axis=1)
    shapes = [(line, "Line", True)]
    line_fixed = np.round((line * 5 - 0.5) * 16).astype(np.int32)

    def cv_line():
        canvas = np.zeros((side * 5, side * 5), np.uint8)
        cv2.polylines(canvas, [line_fixed], False, 1, 10, cv2.LINE_8, 4)
        return block_majority(canvas, size)

    agree("line", placed(ROI.shapeToMask(shapes), size), cv_line(), 0.12)
    row(f"line of {segments} segments", size, "uint8", median_ms(lambda: ROI.shapeToMask(shapes), repeats),
        "cv2.polylines 5x + block sums", median_ms(cv_line, repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--one-thread-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    repeats = 2 if args.quick else args.repeats
    shape3 = (32, 64, 64) if args.quick else (256, 512, 512)
    shape2 = (256, 256) if args.quick else (4096, 4096)
    if args.one_thread_child:
        one_thread_child(shape3, repeats)
        return
    print(f"{os.cpu_count()} cores; SciPy and OpenCV's fills on one thread")
    print(f"{'operation':<36} {'shape':<18} {'dtype':<6} {'vorn ms':>10} {'peer':<34} {'peer ms':>10} {'ratio':>8}")
    distance_maps(shape3, shape2, repeats, args.quick)
    if args.quick:
        roi_masks(400, 200, 100, repeats)
    else:
        roi_masks(4000, 2000, 1000, repeats)


if __name__ == "__main__":
    main()

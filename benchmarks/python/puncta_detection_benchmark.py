#!/usr/bin/python3
"""Speed and accuracy of vorn's detection of puncta in one 8-bit image (splitComponent: per-plane
smoothing, threshold, components, watershed and mixture splits), side by side with a scikit-image
pipeline: per-plane gaussian of sigma 1, the same threshold, `label` with 26-connectivity and the
intensity-weighted centroids of `regionprops`.

The volume (1024 x 1024 x 64 uint8; --quick: 192 x 192 x 16) holds Gaussian spots (sigma 1.2,
peak 120 to 220) at random sub-voxel positions at least 7 voxels apart, 5000 of them (--quick: 60).
Detected centres are matched to the true ones within 2 voxels: recall, precision and the mean
centroid error of the matches are printed for both, with the wall times on all cores and the ratio
vorn ms / scikit-image ms, vorn with INFO records dropped and kept (collected as lines).
Run with PYTHONPATH holding the test-only module (build/tests/pymodule).
"""
import argparse
import os
import sys
import time

import numpy as np
from scipy.spatial import cKDTree
from skimage.filters import gaussian
from skimage.measure import label, regionprops

try:
    import _vorn_testing
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests", "pymodule"))
    import _vorn_testing

puncta = _vorn_testing.puncta
THRESHOLD = 30
SIGMA = 1.2


def make_volume(shape, count, rng):
    depth, height, width = shape
    truth = []
    tree_points = []
    attempts = 0
    while len(truth) < count and attempts < count * 50:
        attempts += 1
        p = np.array([rng.uniform(4, width - 5), rng.uniform(4, height - 5), rng.uniform(3, depth - 4)])
        if tree_points and np.min(np.linalg.norm(np.array(tree_points) - p, axis=1)) < 7.0:
            continue
        truth.append(p)
        tree_points.append(p)
    volume = np.zeros(shape, np.float64)
    r = 4
    for (x, y, z), amplitude in zip(truth, rng.uniform(120, 220, len(truth))):
        x0, y0, z0 = int(x) - r, int(y) - r, int(z) - r
        zz, yy, xx = np.mgrid[max(z0, 0):min(z0 + 2 * r + 1, depth), max(y0, 0):min(y0 + 2 * r + 1, height),
                              max(x0, 0):min(x0 + 2 * r + 1, width)]
        volume[zz, yy, xx] += amplitude * np.exp(-((xx - x) ** 2 + (yy - y) ** 2 + (zz - z) ** 2) / (2 * SIGMA ** 2))
    return np.clip(np.round(volume), 0, 255).astype(np.uint8), np.array(truth)


def skimage_pipeline(volume):
    smooth = np.empty(volume.shape, np.float64)
    for z in range(volume.shape[0]):
        smooth[z] = gaussian(volume[z].astype(np.float64), sigma=1.0, truncate=1.0, mode="constant", cval=0.0,
                             preserve_range=True)
    labels = label(np.round(smooth) > THRESHOLD, connectivity=3)
    props = regionprops(labels, intensity_image=volume.astype(np.float64))
    return np.array([p.weighted_centroid[::-1] for p in props]).reshape(-1, 3)


def vorn_detection(volume, keep_info):
    out = puncta.splitComponent(volume, volume.copy(), THRESHOLD, keepInfo=keep_info)
    found = [(p["x"], p["y"], p["z"]) for p in out["puncta"] + out["filtered"]]
    return np.array(found).reshape(-1, 3), len(out["log"])


def scores(found, truth):
    if len(found) == 0:
        return 0.0, 0.0, float("nan")
    d, i = cKDTree(found).query(truth, distance_upper_bound=2.0)
    hit = np.isfinite(d)
    matched = len(set(i[hit].tolist()))
    return hit.mean(), matched / len(found), float(d[hit].mean()) if hit.any() else float("nan")


def timed(run):
    start = time.perf_counter()
    result = run()
    return (time.perf_counter() - start) * 1000.0, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes (smoke run)")
    args = parser.parse_args()
    rng = np.random.default_rng(11)
    shape, count = ((16, 192, 192), 60) if args.quick else ((64, 1024, 1024), 5000)
    volume, truth = make_volume(shape, count, rng)

    peer_ms, peer_found = timed(lambda: skimage_pipeline(volume))
    print(f"{'op':<28} {'shape':<16} {'ms':>10} {'recall':>7} {'precision':>9} {'error':>7} {'ratio':>7}")
    recall, precision, error = scores(peer_found, truth)
    print(f"{'skimage pipeline':<28} {str(shape):<16} {peer_ms:10.1f} {recall:7.3f} {precision:9.3f} {error:7.3f}"
          f" {1.0:7.2f}")
    for keep_info in (False, True):
        ms, (found, lines) = timed(lambda: vorn_detection(volume, keep_info))
        recall, precision, error = scores(found, truth)
        name = "splitComponent INFO " + ("on" if keep_info else "off")
        print(f"{name:<28} {str(shape):<16} {ms:10.1f} {recall:7.3f} {precision:9.3f} {error:7.3f}"
              f" {ms / peer_ms:7.2f}")
        if keep_info:
            print(f"# {lines} INFO lines kept")
    print("# ratio: vorn ms / scikit-image ms (below 1: vorn is faster)")


if __name__ == "__main__":
    main()

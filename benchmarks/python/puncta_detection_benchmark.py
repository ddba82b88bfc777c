#!/usr/bin/python3
"""Speed and accuracy of vorn's detection of puncta in one 8-bit image (splitComponent: per-plane
smoothing, threshold, components, watershed and mixture splits), side by side with the scikit-image
pipeline a user would write: per-plane gaussian of sigma 1 (3 taps), the threshold, `label`,
`peak_local_max` in each component, `watershed` from those peaks and the intensity-weighted
centroids of `regionprops`.

Synthetic volumes of Gaussian spots (sigma 1.2, peak 120 to 220, random sub-voxel centres) on a
noisy background (20 +- 4):
- 64 x 1024 x 1024, 5000 spots at least 7 voxels apart, all cores;
- 32 x 512 x 512, 372 spots: 340 apart, 10 touching pairs 4 voxels apart and a cluster of 12, on 4
  cores (vorn's workers capped at 4; scikit-image runs on one);
- one plane 512 x 512 with the same layout in two dimensions, 4 cores.
Both sides use one threshold, the triangle threshold of the volume plus 3 (as the detection task
chooses it), found once outside the timings. Detected centres are matched to the true ones within 2
voxels: recall, precision, the mean centre error of the matches and the touching pairs split into
two (both spots matched, by different centres) are printed for both. Times are medians of several
runs after a warm-up, vorn with INFO records dropped (a quiet run; one row with them kept); the
ratio is scikit-image ms / vorn ms (above 1: vorn is faster). --quick: small volumes, one run (the
smoke run). Run with PYTHONPATH holding the test-only module (build/tests/pymodule).
"""
import argparse
import os
import sys

import numpy as np
from scipy.spatial import cKDTree
from skimage.feature import peak_local_max
from skimage.filters import gaussian, threshold_triangle
from skimage.measure import label, regionprops
from skimage.segmentation import watershed

try:
    import _vorn_testing
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests", "pymodule"))
    import _vorn_testing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchtiming import median_ms  # noqa: E402

puncta = _vorn_testing.puncta
SIGMA = 1.2
SPACING = 7.0
PAIR_DISTANCE = 4.0


def spread_centres(count, low, high, rng, taken):
    """Up to count random centres in the box [low, high) at least SPACING from each other and from taken."""
    out = []
    attempts = 0
    while len(out) < count and attempts < count * 50:
        attempts += 1
        p = rng.uniform(low, high)
        if taken and np.min(np.linalg.norm(np.array(taken) - p, axis=1)) < SPACING:
            continue
        out.append(p)
        taken.append(p)
    return out


def layout(shape, singles, pairs, cluster, rng):
    """True centres (x, y, z) of the spots and the index pairs of the touching ones. A 2-D shape has
    depth 1 and every z 0."""
    depth, height, width = shape
    flat = depth == 1
    margin = np.array([5.0, 5.0, 0.0 if flat else 3.0])
    low, high = margin, np.array([width, height, 1 if flat else depth], float) - margin - (0 if flat else 1)
    taken = []
    centres = []
    touching = []
    if cluster:
        # A ring of cluster spots PAIR_DISTANCE apart in the middle plane, kept clear of the others.
        mid = np.array([width / 2, height / 2, 0 if flat else depth / 2])
        radius = PAIR_DISTANCE / (2 * np.sin(np.pi / cluster))
        for k in range(cluster):
            a = 2 * np.pi * k / cluster
            centres.append(mid + radius * np.array([np.cos(a), np.sin(a), 0.0]))
        taken.append(mid)
        taken.extend(mid + (radius + SPACING) * np.array([np.cos(a), np.sin(a), 0.0])
                     for a in np.linspace(0, 2 * np.pi, 24, endpoint=False))
    inset = np.array([PAIR_DISTANCE, PAIR_DISTANCE, 0.0])
    for p in spread_centres(pairs, low + inset, high - inset, rng, taken):
        a = rng.uniform(0, 2 * np.pi)
        step = PAIR_DISTANCE / 2 * np.array([np.cos(a), np.sin(a), 0.0])
        touching.append((len(centres), len(centres) + 1))
        centres.extend([p - step, p + step])
        taken.extend([p - 2 * step, p + 2 * step])
    centres.extend(spread_centres(singles, low, high, rng, taken))
    centres = np.array(centres)
    if flat:
        centres[:, 2] = 0.0
    return centres, touching


def render(shape, centres, rng):
    depth, height, width = shape
    volume = rng.normal(20.0, 4.0, shape)
    r = 4
    for (x, y, z), amplitude in zip(centres, rng.uniform(120, 220, len(centres))):
        x0, y0, z0 = int(x) - r, int(y) - r, int(z) - r
        zz, yy, xx = np.mgrid[max(z0, 0):min(z0 + 2 * r + 1, depth), max(y0, 0):min(y0 + 2 * r + 1, height),
                              max(x0, 0):min(x0 + 2 * r + 1, width)]
        volume[zz, yy, xx] += amplitude * np.exp(-((xx - x) ** 2 + (yy - y) ** 2 + (zz - z) ** 2) / (2 * SIGMA ** 2))
    return np.clip(np.round(volume), 0, 255).astype(np.uint8)


def skimage_pipeline(volume, threshold):
    smooth = np.empty(volume.shape, np.uint8)
    for z in range(volume.shape[0]):
        smooth[z] = np.round(gaussian(volume[z].astype(np.float64), sigma=1.0, truncate=1.0, mode="constant",
                                      cval=0.0, preserve_range=True))
    image = smooth[0] if volume.shape[0] == 1 else smooth
    intensity = volume[0] if volume.shape[0] == 1 else volume
    mask = image > threshold
    labels = label(mask, connectivity=image.ndim)
    peaks = peak_local_max(image, min_distance=2, labels=labels, exclude_border=False)
    markers = np.zeros(image.shape, np.int32)
    markers[tuple(peaks.T)] = np.arange(1, len(peaks) + 1)
    regions = watershed(-image.astype(np.int16), markers, mask=mask)
    centres = [p.weighted_centroid[::-1] for p in regionprops(regions, intensity_image=intensity.astype(np.float64))]
    found = np.array(centres, float).reshape(-1, image.ndim)
    return found if image.ndim == 3 else np.column_stack([found, np.zeros(len(found))])


def vorn_detection(volume, threshold, keep_info=False):
    out = puncta.splitComponent(volume, volume.copy(), threshold, keepInfo=keep_info)
    found = [(p["x"], p["y"], p["z"]) for p in out["puncta"] + out["filtered"]]
    return np.array(found, float).reshape(-1, 3)


def scores(found, truth, touching):
    """recall, precision, mean centre error, touching pairs split."""
    if len(found) == 0:
        return 0.0, 0.0, float("nan"), 0
    d, i = cKDTree(found).query(truth, distance_upper_bound=2.0)
    hit = np.isfinite(d)
    matched = len(set(i[hit].tolist()))
    split = sum(1 for a, b in touching if hit[a] and hit[b] and i[a] != i[b])
    return hit.mean(), matched / len(found), float(d[hit].mean()) if hit.any() else float("nan"), split


def row(name, shape, threads, ms, peer_ms, score, touching):
    recall, precision, error, split = score
    pairs = f"{split}/{len(touching)}" if touching else "-"
    ratio = f"{peer_ms / ms:7.2f}" if peer_ms else ""
    print(f"{name:<24} {str(shape):<16} {threads:>7} {ms:10.1f} {recall:7.3f} {precision:9.3f} {error:7.3f}"
          f" {pairs:>6} {ratio}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one run (smoke run)")
    args = parser.parse_args()
    repeats = 1 if args.quick else 3
    cases = [((16, 192, 192), 60, 0, 0, "all"), ((8, 128, 128), 40, 3, 6, 4), ((1, 128, 128), 40, 3, 6, 4)] \
        if args.quick else \
        [((64, 1024, 1024), 5000, 0, 0, "all"), ((32, 512, 512), 340, 10, 12, 4), ((1, 512, 512), 340, 10, 12, 4)]
    print(f"{'op':<24} {'shape':<16} {'threads':>7} {'ms':>10} {'recall':>7} {'precision':>9} {'error':>7}"
          f" {'pairs':>6} {'ratio':>7}")
    for k, (shape, singles, pairs, cluster, threads) in enumerate(cases):
        rng = np.random.default_rng(11 + k)
        truth, touching = layout(shape, singles, pairs, cluster, rng)
        volume = render(shape, truth, rng)
        threshold = int(threshold_triangle(volume)) + 3
        _vorn_testing.segment.limit_threads(0 if threads == "all" else threads)
        try:
            vorn_ms = median_ms(lambda: vorn_detection(volume, threshold), repeats)
            peer_ms = median_ms(lambda: skimage_pipeline(volume, threshold), repeats)
            row("scikit-image pipeline", shape, 1, peer_ms, 0.0, scores(skimage_pipeline(volume, threshold), truth,
                                                                        touching), touching)
            row("vorn splitComponent", shape, threads, vorn_ms, peer_ms,
                scores(vorn_detection(volume, threshold), truth, touching), touching)
            if k == 1:
                info_ms = median_ms(lambda: vorn_detection(volume, threshold, True), repeats)
                row("vorn, INFO lines kept", shape, threads, info_ms, peer_ms,
                    scores(vorn_detection(volume, threshold, True), truth, touching), touching)
        finally:
            _vorn_testing.segment.limit_threads(0)
    print("# ratio: scikit-image ms / vorn ms (above 1: vorn is faster); pairs: touching pairs split in two")


if __name__ == "__main__":
    main()

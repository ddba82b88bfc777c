#!/usr/bin/python3
"""Speed of connected-component labelling and regional maxima, side by side with SciPy and
scikit-image on the same data, after checking that the results agree; everything on one thread.

Rows:
- components + label image of a random 512 x 512 x 128 mask (density 0.3, connectivity 26) and of a
  mask that is one component, against scipy.ndimage.label and skimage.measure.label;
- regional maxima (connectivity 18) of a smoothed 1024 x 1024 x 64 uint8 volume, against
  skimage.morphology.local_maxima (connectivity 2).

The vorn column times the call through the test-only module, including the copy of the input into
an image (the label image comes back without a copy). Each row prints the median of several timed
repeats after one warm-up run, and the ratio peer ms / vorn ms (above 1: vorn is faster).

Run with PYTHONPATH pointing at the built test-only module (build/tests/pymodule). --quick uses
small volumes (a smoke run).
"""
import argparse
import os
import sys

import numpy as np

try:
    import _vorn_testing
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests", "pymodule"))
    import _vorn_testing

import scipy.ndimage as ndi
import skimage.measure
import skimage.morphology
from benchtiming import median_ms

seg = _vorn_testing.segment


def row(op, shape, dtype, vorn_ms, peer, peer_ms):
    print(f"{op:<34} {str(shape):<16} {dtype:<6} {vorn_ms:10.1f} {peer:<30} {peer_ms:10.1f} {peer_ms / vorn_ms:8.2f}",
          flush=True)


def check(name, got, expected):
    if got.shape != expected.shape or not np.array_equal(got, expected):
        raise SystemExit(f"{name}: results differ")


def labelling(name, mask, repeats):
    structure = ndi.generate_binary_structure(3, 3)
    labels, count = seg.label_image(mask, 26)
    expected, expected_count = ndi.label(mask, structure)
    if count != expected_count:
        raise SystemExit(f"{name}: {count} components, SciPy finds {expected_count}")
    check(f"{name} (SciPy)", labels[0], expected)
    check(f"{name} (scikit-image)", labels[0], skimage.measure.label(mask, connectivity=3))
    del labels, expected
    vorn_ms = median_ms(lambda: seg.label_image(mask, 26), repeats)
    row(name, mask.shape, "uint8", vorn_ms, "scipy.ndimage.label",
        median_ms(lambda: ndi.label(mask, structure), repeats))
    row(name, mask.shape, "uint8", vorn_ms, "skimage.measure.label",
        median_ms(lambda: skimage.measure.label(mask, connectivity=3), repeats))


def smooth_volume(shape, rng):
    a = ndi.gaussian_filter(rng.random(shape, dtype=np.float32), 2)
    return np.clip((a - a.mean()) * 1200 + 128, 0, 255).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small volumes and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    repeats = 2 if args.quick else args.repeats
    mask_shape = (16, 64, 64) if args.quick else (128, 512, 512)
    volume_shape = (8, 128, 128) if args.quick else (64, 1024, 1024)

    seg.limit_threads(1)
    rng = np.random.default_rng(0)
    print(f"{os.cpu_count()} cores; vorn, SciPy and scikit-image on one thread each")
    print(f"{'operation':<34} {'shape (Z,Y,X)':<16} {'dtype':<6} {'vorn ms':>10} {'peer':<30} {'peer ms':>10} "
          f"{'ratio':>8}")

    labelling("components + toLabelImg, random", (rng.random(mask_shape) < 0.3).astype(np.uint8), repeats)
    labelling("components + toLabelImg, one", np.ones(mask_shape, np.uint8), repeats)

    volume = smooth_volume(volume_shape, rng)
    got = seg.regional_maxima(volume, 18)[0].astype(bool)
    expected = skimage.morphology.local_maxima(volume, connectivity=2, allow_borders=True)
    check("regional maxima", got, expected & (volume != 0))
    row("regional maxima, conn 18", volume.shape, "uint8", median_ms(lambda: seg.regional_maxima(volume, 18), repeats),
        "skimage local_maxima", median_ms(
            lambda: skimage.morphology.local_maxima(volume, connectivity=2, allow_borders=True), repeats))


if __name__ == "__main__":
    main()

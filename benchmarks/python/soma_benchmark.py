#!/usr/bin/python3
"""Speed of soma detection (the threshold of an 8-bit dendrite volume, its opening plane by plane
with the ellipse of the default 2.6 um tube radius, and its dilations by the two growth boxes into
voxel lists), side by side with SciPy on the same data, after checking that the results agree.

Rows: vorn on one work unit and on all logical processors, each against SciPy (one thread): the
threshold, scipy.ndimage.binary_opening with the same explicit ellipse as a (1, 2ry + 1, 2rx + 1)
element (plane by plane), binary_dilation by the two boxes and np.nonzero of both masks (vorn's
result is its two voxel lists). Each row prints the median of several timed repeats after one warm-up
run (SciPy, which takes about a minute on the full volume, one timed run by default), and the ratio
peer ms / vorn ms (above 1: vorn is faster). The vorn column excludes the copy of
the input into an image.

Run with PYTHONPATH pointing at the built test-only module (build/tests/pymodule). --quick uses a
small volume (a smoke run).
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

import scipy.ndimage as ndi
from benchtiming import median_ms

puncta = _vorn_testing.puncta

VOXEL = (0.2, 0.2, 1.0)
TUBE = 2.6
THRESHOLD = 100.0


def dendrite_volume(shape, rng):
    """Somata (bright ellipsoids, 5 to 12 um wide) and dendrites (segments one to eight voxels
    thick, each within a plane or two) on a dim noisy background."""
    d, h, w = shape
    v = rng.integers(0, 80, shape, dtype=np.uint8)
    scale = min(h, w) / 1024
    for _ in range(max(4, int(16 * scale * scale))):
        cz, cy, cx = rng.integers(0, d), rng.integers(0, h), rng.integers(0, w)
        r = rng.uniform(25, 60) * max(scale, 0.5)
        z0, z1 = max(0, int(cz - r / 5)), min(d, int(cz + r / 5) + 1)
        y0, y1 = max(0, int(cy - r)), min(h, int(cy + r) + 1)
        x0, x1 = max(0, int(cx - r)), min(w, int(cx + r) + 1)
        z, y, x = np.ogrid[z0:z1, y0:y1, x0:x1]
        inside = (x - cx) ** 2 + (y - cy) ** 2 + (5 * (z - cz)) ** 2 <= r * r
        v[z0:z1, y0:y1, x0:x1][inside] = rng.integers(140, 256, int(inside.sum()), dtype=np.uint8)
    for _ in range(int(400 * scale) + 4):
        z = rng.integers(0, d)
        y0, x0 = rng.integers(0, h), rng.integers(0, w)
        angle, length = rng.uniform(0, math.pi), rng.uniform(50, 400) * scale
        t = np.linspace(0.0, 1.0, int(length) + 2)
        ys = np.clip((y0 + t * length * math.sin(angle)).astype(int), 0, h - 1)
        xs = np.clip((x0 + t * length * math.cos(angle)).astype(int), 0, w - 1)
        half = int(rng.integers(0, 4))
        for dy in range(-half, half + 1):
            for dx in range(-half, half + 1):
                v[z, np.clip(ys + dy, 0, h - 1), np.clip(xs + dx, 0, w - 1)] = 200
    return v


def ellipse(rx, ry):
    dy, dx = np.mgrid[-ry:ry + 1, -rx:rx + 1]
    tx = dx.astype(float) ** 2 / rx ** 2 if rx else np.where(dx == 0, 0.0, 2.0)
    ty = dy.astype(float) ** 2 / ry ** 2 if ry else np.where(dy == 0, 0.0, 2.0)
    return tx + ty <= 1.0


def box(g):
    return np.ones((2 * g[2] + 1, 2 * g[1] + 1, 2 * g[0] + 1), bool)


def scipy_soma(volume, elements):
    (rx, ry), g1, g2 = elements
    opened = ndi.binary_opening(volume >= math.trunc(THRESHOLD), structure=ellipse(rx, ry)[None])
    a = ndi.binary_dilation(opened, structure=box(g1))
    b = ndi.binary_dilation(opened, structure=box(g2))
    return a, b, np.nonzero(a), np.nonzero(b)


def check(volume, elements, rows_a, rows_b, a, b):
    """vorn's lists against SciPy's masks where the x-y border (ITK's erosion counts outside voxels
    as foreground, SciPy's as background) does not reach."""
    (rx, ry), _, g2 = elements
    mx, my = 2 * rx + g2[0], 2 * ry + g2[1]
    core = (slice(None), slice(my, volume.shape[1] - my), slice(mx, volume.shape[2] - mx))
    for name, rows, expected in (("A", rows_a, a), ("B", rows_b, b)):
        got = np.zeros(volume.shape, bool)
        got[rows[:, 2], rows[:, 1], rows[:, 0]] = True
        if not np.array_equal(got[core], expected[core]):
            raise SystemExit(f"soma detection {name}: results differ from SciPy's")
    if not a.any():
        raise SystemExit("soma detection: the fixture has no soma")


def row(op, shape, vorn_ms, peer, peer_ms):
    print(f"{op:<34} {str(shape):<16} {'uint8':<6} {vorn_ms:10.1f} {peer:<30} {peer_ms:10.1f} {peer_ms / vorn_ms:8.2f}",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a small volume and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, default=3, help="timed repeats of vorn")
    parser.add_argument("--peer-repeats", type=int, default=1, help="timed repeats of SciPy (slow)")
    args = parser.parse_args()
    repeats = 1 if args.quick else args.repeats
    shape = (8, 160, 192) if args.quick else (64, 1024, 1024)

    rng = np.random.default_rng(0)
    volume = dendrite_volume(shape, rng)
    elements = puncta.soma_elements(*VOXEL, TUBE)
    print(f"{os.cpu_count()} cores; voxel size {VOXEL} um, tube radius {TUBE} um: ellipse radii {elements[0]}, "
          f"boxes {elements[1]} and {elements[2]}; SciPy on one thread")
    print(f"{'operation':<34} {'shape (Z,Y,X)':<16} {'dtype':<6} {'vorn ms':>10} {'peer':<30} {'peer ms':>10} "
          f"{'ratio':>8}")

    # SciPy's run of the full volume takes about a minute: its last timed run gives the masks checked.
    peer = {}

    def run_peer():
        peer["masks"] = scipy_soma(volume, elements)

    peer_ms = median_ms(run_peer, 1 if args.quick else args.peer_repeats)
    a, b = peer["masks"][:2]
    for name, multithreading in (("soma detection, 1 work unit", False), ("soma detection, all cores", True)):
        rows_a, rows_b, vorn_ms = puncta.detect_soma(volume, *VOXEL, TUBE, THRESHOLD, multithreading, repeats)
        check(volume, elements, rows_a, rows_b, a, b)
        row(name, shape, vorn_ms, "scipy opening + dilations", peer_ms)


if __name__ == "__main__":
    main()

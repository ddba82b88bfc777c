#!/usr/bin/python3
"""Speed of the sections registration (ZSectionsRegistration) side by side with an OpenCV script
doing the same work on the same stack, at the same number of threads.

The stack: 50 sections of 1024 x 1024 uint16, each a smooth image moved by a small rigid step from
the one before, written as one TIFF. Rows, for numNeighbors 1 and 2, each split into the three
phases of a run as the run's log times them:
- statistics: per section min, max and the mean, median and deviation of the positive voxels of
  the reference channel (the peer: tifffile reads and NumPy, one thread per section);
- pairs: every pair registered (Rigid, Log Absolute Differences, LBFGS, one level) on planes
  normalised and smoothed the same way (the peer: cv2.GaussianBlur and cv2.findTransformECC,
  MOTION_EUCLIDEAN, on the same smoothed float32 planes);
- output: every section warped by its resolved transform (cubic, constant border) and the stack
  written as the task writes it, LZW-compressed pages (the peer: cv2.warpAffine INTER_CUBIC and
  Pillow's libtiff LZW writer; tifffile needs imagecodecs, which is not installed, to write LZW).

Two more rows time the pairs phase against a baseline a user would write, at 4 threads each (our
task under a thread cap; SciPy's FFT workers or a pool of 4 workers for the peer), and print the
largest residual of the sections chained from section 0 against their true maps (voxels, over the
inner plane):
- Translation: 20 sections of 512 x 512, crops of one smooth image each moved by a shift of its own
  within 6 voxels, against skimage's phase_cross_correlation (Hann window, no normalisation, which
  suits smooth images best; upsample_factor 20) pair by pair;
- Affine: 8 sections of 256 x 256, neighbouring planes of a smooth random volume each cut through
  a mild affine map of its own, against scipy.optimize.minimize (Powell) over the six entries of an
  affine map, warping with scipy.ndimage.affine_transform (linear) and comparing the mean squared
  difference over the inner plane.
Our task runs these with background removal off (the images are smooth throughout).

Each row prints vorn ms, the peer's ms and the ratio peer / vorn (above 1: vorn is faster). One run
each: the phases are long. Run with PYTHONPATH holding build/python and build/tests/pymodule. --quick uses
small stacks (a smoke run, never timed).
"""
import argparse
import datetime
import functools
import os
import re
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from affinesupport import affine_matrix, map_error, powell_affine

here = os.path.dirname(__file__)
for sub in (("python",), ("tests", "pymodule")):
    sys.path.insert(0, os.path.join(here, "..", "..", "build", *sub))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "python"))
import _tessera as t  # noqa: E402
import _vorn_testing  # noqa: E402

import cv2  # noqa: E402
import PIL.Image  # noqa: E402
import scipy.fft  # noqa: E402
import scipy.ndimage  # noqa: E402
import tifffile  # noqa: E402
from sectionsfixtures import affine_stack  # noqa: E402
from skimage.filters import window  # noqa: E402
from skimage.registration import phase_cross_correlation  # noqa: E402
from skimage.transform import EuclideanTransform, warp  # noqa: E402

STAMP = re.compile(r"^[IWEF](\d{8} \d\d:\d\d:\d\d\.\d+) \S+ \S+\] (.*)$")


def make_stack(depth, size):
    rng = np.random.default_rng(5)
    big = scipy.ndimage.gaussian_filter(rng.normal(size=(size + size // 2,) * 2), size / 64.0)
    big = 200.0 + 3000.0 * (big - big.min()) / np.ptp(big)
    centre = np.array([big.shape[1] / 2.0, big.shape[0] / 2.0])
    cut = (big.shape[0] - size) // 2
    m = np.eye(3)
    sections = []
    for k in range(depth):
        sections.append(warp(big, EuclideanTransform(matrix=np.linalg.inv(m)), order=1, mode="edge",
                             preserve_range=True)[cut:cut + size, cut:cut + size])
        a = np.deg2rad(0.5 if k % 2 else -0.5)
        r = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
        step = np.eye(3)
        step[:2, :2] = r
        step[:2, 2] = centre - r @ centre + [2.0 * (-1) ** k, 1.5]
        m = step @ m
    return np.round(np.stack(sections)).astype(np.uint16)


def phases(log_path, end):
    """(statistics, pairs, output) seconds from the run's log lines; end is the run's end (UTC)."""
    marks = {}
    for line in open(log_path, encoding="utf-8", errors="replace"):
        m = STAMP.match(line.rstrip("\n"))
        if not m:
            continue
        when = datetime.datetime.strptime(m.group(1)[:24], "%Y%m%d %H:%M:%S.%f")
        text = m.group(2)
        if text.startswith("Optimizer: "):
            marks.setdefault("stats", when)
        elif text.startswith("Registering Image "):
            marks.setdefault("pairs", when)
        elif text == "transform resolve summary:":
            marks.setdefault("output", when)
    return ((marks["pairs"] - marks["stats"]).total_seconds(), (marks["output"] - marks["pairs"]).total_seconds(),
            (end - marks["output"]).total_seconds())


def quietly(run):
    """run() with standard error closed: a run's log goes to its log file (which the timing reads),
    not to the terminal."""
    saved = os.dup(2)
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 2)
    try:
        run()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(quiet)


def vorn_run(path, result, neighbors, folder):
    task = t.ZSectionsRegistration()
    task.setInputOutput([path], result, 0)
    task.setNumNeighbors(neighbors)
    log = os.path.join(folder, f"run{neighbors}.log")
    task.setLogFile(log)
    quietly(task.run)
    return phases(log, datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None))


def peer_statistics(path, depth, threads):
    def one(z):
        plane = tifffile.imread(path, key=z)
        positive = plane[plane > 0].astype(np.float64)
        return plane.min(), plane.max(), positive.mean(), np.median(positive), positive.std(ddof=1)
    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(one, range(depth)))


def prepared(plane, stats):
    bg = stats[3]
    p = plane.astype(np.float64)
    lo = p.min()
    p[p < bg] = lo
    up = bg + 3.0 * stats[4]
    p = np.minimum(p, up)
    p = (p - p.min()) / max(p.max() - p.min(), 1e-12)
    return cv2.GaussianBlur(p.astype(np.float32), (11, 11), 2.5, borderType=cv2.BORDER_CONSTANT)


def peer_pairs(path, depth, neighbors, stats):
    criteria = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 100, 1e-6)
    results = {}
    for i in range(depth):
        for j in range(i + 1, min(i + neighbors, depth - 1) + 1):
            a = prepared(tifffile.imread(path, key=i), stats[i])
            b = prepared(tifffile.imread(path, key=j), stats[j])
            _, m = cv2.findTransformECC(a, b, np.eye(2, 3, dtype=np.float32), cv2.MOTION_EUCLIDEAN, criteria, None, 1)
            results[(i, j)] = m
    return results


def peer_output(path, depth, pairs, stats, result):
    g = np.eye(3)
    out = []
    for k in range(depth):
        if k:
            step = np.vstack([pairs[(k - 1, k)], [0, 0, 1]])
            g = step @ g
        plane = tifffile.imread(path, key=k)
        out.append(cv2.warpAffine(plane, g[:2], plane.shape[::-1], flags=cv2.INTER_CUBIC | cv2.WARP_INVERSE_MAP,
                                  borderMode=cv2.BORDER_CONSTANT, borderValue=float(stats[k][0])))
    pages = [PIL.Image.fromarray(plane) for plane in out]
    pages[0].save(result, format="TIFF", compression="tiff_lzw", save_all=True, append_images=pages[1:])


def translation_stack(depth, size):
    """Crops of one smooth image, each moved by a shift of its own within 6 voxels (not on a grid of
    fractions), and the maps from section coordinates to the image's."""
    rng = np.random.default_rng(6)
    big = scipy.ndimage.gaussian_filter(rng.normal(size=(2 * size, 2 * size)), size / 64.0)
    big = 200.0 + 3000.0 * (big - big.min()) / np.ptp(big)
    cut = size // 2
    sections, maps = [], []
    for _ in range(depth):
        offset = rng.uniform(-6, 6, 2)
        moved = scipy.ndimage.shift(big, (offset[1], offset[0]), order=3, mode="nearest")
        sections.append(moved[cut:cut + size, cut:cut + size])
        m = np.eye(3)
        m[:2, 2] = cut - offset
        maps.append(m)
    return np.round(np.stack(sections)).astype(np.uint16), maps


def chained_residual(pair_maps, maps, size):
    """The largest distance, over the inner plane of every section, between the pair maps chained
    from section 0 and the true map of that section onto section 0's frame."""
    chained, worst = np.eye(3), 0.0
    for k, m in enumerate(pair_maps, start=1):
        chained = m @ chained
        worst = max(worst, map_error(chained, np.linalg.inv(maps[k]) @ maps[0], size))
    return worst


def vorn_pair_maps(stack, transform, folder, threads, metric=None):
    """Our run (one level, no background removal) of the stack: the pairs phase in seconds and each
    pair's map from its logged parameters."""
    path = os.path.join(folder, f"{transform}.tif")
    tifffile.imwrite(path, stack, photometric="minisblack")
    task = t.ZSectionsRegistration()
    task.setInputOutput([path], os.path.join(folder, f"{transform}-out.tif"), 0)
    task.setTransform(transform)
    task.setRemoveBackground(False)
    if metric:
        task.setMetric(metric)
    log = os.path.join(folder, f"{transform}.log")
    task.setLogFile(log)
    _vorn_testing.transform.setMaxThreads(threads)
    try:
        quietly(task.run)
    finally:
        _vorn_testing.transform.setMaxThreads(0)
    seconds = phases(log, datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None))[1]
    centre = (stack.shape[2] / 2.0, stack.shape[1] / 2.0)
    maps = []
    for block in open(log, encoding="utf-8").read().split("Registering Image ")[1:]:
        p = [float(v) for v in re.findall(r"Final Parameters: \[(.*)\]", block)[-1].split(", ")]
        if transform == "Translation":
            p = [p[0], p[1], 0.0, 1.0, 1.0, 0.0, 0.0]
        maps.append(affine_matrix(p, centre))
    return seconds, maps


def peer_translations(stack, threads):
    """Pair by pair phase correlation of the Hann-windowed sections: each pair's map."""
    hann = window("hann", stack.shape[1:])
    maps = []
    with scipy.fft.set_workers(threads):
        for k in range(len(stack) - 1):
            a, b = (stack[i].astype(np.float64) for i in (k, k + 1))
            shift, _, _ = phase_cross_correlation((a - a.mean()) * hann, (b - b.mean()) * hann, upsample_factor=20,
                                                  normalization=None)
            m = np.eye(3)
            m[:2, 2] = -shift[::-1]
            maps.append(m)
    return maps


def peer_affine(stack, threads):
    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(lambda k: powell_affine(stack[k].astype(np.float64), stack[k + 1].astype(np.float64)),
                             range(len(stack) - 1)))


def bench_baselines(quick, folder):
    threads = 4
    print(f"{'pairs of':<12} {'sections':>9} {'vorn ms':>10} {'resid px':>9} {'peer':<24} {'peer ms':>10} "
          f"{'resid px':>9} {'ratio':>7}   ({threads} threads each)")
    for transform, make, depth, size, peer_name, peer in (
            ("Translation", translation_stack, 6 if quick else 20, 128 if quick else 512,
             "phase_cross_correlation", peer_translations),
            ("Affine", functools.partial(affine_stack, 11), 4 if quick else 8, 96 if quick else 256,
             "Powell over SciPy warps", peer_affine)):
        stack, maps = make(depth, size)
        vorn_s, vorn_maps = vorn_pair_maps(stack, transform, folder, threads)
        start = time.perf_counter()
        peer_maps = peer(stack, threads)
        peer_s = time.perf_counter() - start
        print(f"{transform:<12} {f'{depth} x {size}':>9} {vorn_s * 1000:10.1f} {chained_residual(vorn_maps, maps, size):9.3f} "
              f"{peer_name:<24} {peer_s * 1000:10.1f} {chained_residual(peer_maps, maps, size):9.3f} "
              f"{peer_s / max(vorn_s, 1e-9):7.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="6 sections of 128 x 128: a smoke run")
    args = parser.parse_args()
    depth, size = (6, 128) if args.quick else (50, 1024)
    threads = os.cpu_count() or 1
    cv2.setNumThreads(threads)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "stack.tif")
        tifffile.imwrite(path, make_stack(depth, size))
        print(f"{'phase':<12} {'neighbors':>9} {'vorn ms':>10} {'peer ms':>10} {'ratio':>7}   "
              f"({depth} sections of {size} x {size} uint16, {threads} threads)")
        for neighbors in (1, 2):
            vorn = vorn_run(path, os.path.join(folder, "out.tif"), neighbors, folder)
            start = time.perf_counter()
            stats = peer_statistics(path, depth, threads)
            mid = time.perf_counter()
            pairs = peer_pairs(path, depth, neighbors, stats)
            end = time.perf_counter()
            peer_output(path, depth, pairs, stats, os.path.join(folder, "peer.tif"))
            peer = (mid - start, end - mid, time.perf_counter() - end)
            for name, v, p in zip(("statistics", "pairs", "output"), vorn, peer):
                print(f"{name:<12} {neighbors:>9} {v * 1000:10.1f} {p * 1000:10.1f} {p / max(v, 1e-9):7.2f}", flush=True)
            out = t.Kelp(os.path.join(folder, "out.tif")).data[0][0]  # LZW: tifffile needs imagecodecs
            if out.shape != (depth, size, size):
                raise SystemExit(f"unexpected output shape {out.shape}")
        bench_baselines(args.quick, folder)


if __name__ == "__main__":
    main()

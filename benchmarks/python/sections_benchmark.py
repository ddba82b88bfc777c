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
  written (the peer: cv2.warpAffine INTER_CUBIC and tifffile.imwrite).

Each row prints vorn ms, the peer's ms and the ratio peer / vorn (above 1: vorn is faster). One run
each: the phases are long. Run with PYTHONPATH holding build/python. --quick uses 6 sections of 128 x 128 (a smoke
run, never timed).
"""
import argparse
import datetime
import os
import re
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "..", "build", "python"))
import _tessera as t  # noqa: E402

import cv2  # noqa: E402
import scipy.ndimage  # noqa: E402
import tifffile  # noqa: E402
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


def vorn_run(path, result, neighbors, folder):
    task = t.ZSectionsRegistration()
    task.setInputOutput([path], result, 0)
    task.setNumNeighbors(neighbors)
    log = os.path.join(folder, f"run{neighbors}.log")
    task.setLogFile(log)
    # The run's log goes to the log file (which the timing reads), not to the terminal.
    saved = os.dup(2)
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 2)
    try:
        task.run()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(quiet)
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
    tifffile.imwrite(result, np.stack(out))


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


if __name__ == "__main__":
    main()

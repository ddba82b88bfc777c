#!/usr/bin/python3
"""Speed and peak memory of the region graph of the puncta assignment side by side with NumPy and SciPy,
after checking that the distances agree.

One row per phase on a random uint8 box (64 x 64 x 32, connectivity 26, the sigmoid rule of the
assignment): KelpGraph build against the same undirected edge list built with NumPy and turned into a
CSR matrix (both directions), and KelpGraph.shortestPath from the box centre against
scipy.sparse.csgraph.dijkstra from the same vertex; a last row sums both phases. Each prints the
median of several repeats after a warm-up, the ratio peer ms / vorn ms (above 1: vorn is faster) and
the peak resident memory each side adds for both phases (measured in a fresh interpreter), in bytes
per voxel. Run with PYTHONPATH holding build/tests/pymodule. --quick: a 16 x 16 x 8 box, one repeat
(the smoke run).
"""
import argparse
import itertools
import os
import subprocess
import sys

import numpy as np
import scipy.sparse
import scipy.sparse.csgraph
from benchtiming import median_ms

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "..", "build", "tests", "pymodule"))
import _vorn_testing  # noqa: E402

THR, SCALE = 117.0, 120.0 / 9.2
DBL_MAX = np.finfo(np.float64).max


def box_of(shape):
    return np.random.default_rng(7).integers(0, 256, shape, dtype=np.uint8)


def centre(shape):
    return (shape[2] // 2, shape[1] // 2, shape[0] // 2, 0, 0)


def scipy_graph(box):
    """The CSR matrix of the 26-neighbour graph with the sigmoid weights, each edge in both directions."""
    d, h, w = box.shape
    index = np.arange(box.size).reshape(box.shape)
    sig = 1.0 / (1.0 + np.exp((box.astype(np.float64) - THR) / SCALE))
    rows, cols, weights = [], [], []
    for dz, dy, dx in itertools.product((-1, 0, 1), repeat=3):
        if (dz, dy, dx) >= (0, 0, 0):
            continue
        src = tuple(slice(max(0, -o), n - max(0, o)) for o, n in zip((dz, dy, dx), (d, h, w)))
        dst = tuple(slice(max(0, o), n - max(0, -o)) for o, n in zip((dz, dy, dx), (d, h, w)))
        rows.append(index[src].ravel())
        cols.append(index[dst].ravel())
        weights.append((sig[src] + sig[dst] + 0.00001).ravel() * np.sqrt(dx * dx + dy * dy + dz * dz))
    r, c, wt = np.concatenate(rows), np.concatenate(cols), np.concatenate(weights)
    return scipy.sparse.csr_matrix((np.concatenate([wt, wt]), (np.concatenate([r, c]), np.concatenate([c, r]))),
                                   shape=(box.size, box.size))


def scipy_search(graph, shape):
    x, y, z = centre(shape)[:3]
    return scipy.sparse.csgraph.dijkstra(graph, directed=True, indices=x + shape[2] * (y + shape[1] * z))


def vorn_run(box):
    g = _vorn_testing.puncta.KelpGraph(box)
    g.build("sigmoid", [THR, SCALE])
    return g.shortest_path(centre(box.shape))


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def high_water_bytes():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) * 1024


def measure_peak(side, shape):
    box = box_of(shape)
    run = (lambda: vorn_run(box)) if side == "vorn" else (lambda: scipy_search(scipy_graph(box), shape))
    before = rss_bytes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark restarts at the present resident size
    run()
    print(max(high_water_bytes() - before, 0))


def peak_per_voxel(side, shape):
    out = subprocess.run([sys.executable, __file__, "--peak", side, ",".join(map(str, shape))], capture_output=True,
                         text=True, check=True)
    return int(out.stdout.split()[-1]) / float(np.prod(shape))


def row(phase, shape, vorn_ms, vorn_b, peer, peer_ms, peer_b):
    b = lambda v: f"{v:8.0f}" if v == v else f"{'':8}"  # noqa: E731
    print(f"{phase:<14} {str(shape):<14} {vorn_ms:9.2f} {b(vorn_b)} {peer:<34} {peer_ms:9.2f} {b(peer_b)} "
          f"{peer_ms / vorn_ms:7.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small box, one repeat (smoke run)")
    parser.add_argument("--peak", nargs=2, metavar=("SIDE", "SHAPE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak:
        measure_peak(args.peak[0], tuple(map(int, args.peak[1].split(","))))
        return
    shape, repeats = ((8, 16, 16), 1) if args.quick else ((32, 64, 64), 7)
    box = box_of(shape)

    want = scipy_search(scipy_graph(box), shape)
    got = vorn_run(box)
    want = np.where(np.isinf(want), DBL_MAX, want)
    if not np.allclose(got, want, rtol=1e-12, atol=0):
        raise SystemExit(f"distances differ: largest difference {np.max(np.abs(got - want))}")

    g = _vorn_testing.puncta.KelpGraph(box)
    build_ms, search_ms = g.timed("sigmoid", [THR, SCALE], centre(shape), repeats)
    graph = scipy_graph(box)
    peer_build_ms = median_ms(lambda: scipy_graph(box), repeats)
    peer_search_ms = median_ms(lambda: scipy_search(graph, shape), repeats)
    vorn_b, peer_b = peak_per_voxel("vorn", shape), peak_per_voxel("scipy", shape)
    print(f"{'phase':<14} {'shape (z,y,x)':<14} {'vorn ms':>9} {'B/voxel':>8} {'peer':<34} {'peer ms':>9} "
          f"{'B/voxel':>8} {'ratio':>7}")
    row("build", shape, build_ms, float("nan"), "NumPy edge list + CSR", peer_build_ms, float("nan"))
    row("shortest path", shape, search_ms, float("nan"), "scipy.sparse.csgraph.dijkstra", peer_search_ms,
        float("nan"))
    row("both", shape, build_ms + search_ms, vorn_b, "NumPy + SciPy", peer_build_ms + peer_search_ms, peer_b)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Speed of loading SWC files side by side with NumPy and networkx.

The files: one random tree of N nodes written in ascending id order (every parent before its
children) and the same tree with the ids reversed (every child's id below its parent's: a placement
by passes would need one pass per level). vorn loads each with ZSwc(filename); the peer reads the
numbers with np.loadtxt and builds a networkx DiGraph from the parent ids. Both are first checked to
find the same parent of every node (vorn's through a saved file). Each row prints the median of
several repeats after a warm-up (vorn and the peer in turns) and the ratio peer ms / vorn ms (above
1: vorn is faster). Run with PYTHONPATH pointing at the built module (build/python). --quick: 2000
nodes, one repeat (the smoke run).
"""
import argparse
import os
import sys
import tempfile

import networkx as nx
import numpy as np

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jpegxr_benchmark import median_ms  # noqa: E402


def write_tree(path, n, descending):
    rng = np.random.default_rng(0)
    # A deep tree: each node hangs below one of the last few nodes.
    parents = np.array([-1] + [max(0, k - int(rng.integers(1, 4))) for k in range(1, n)])
    ids = np.arange(1, n + 1)
    if descending:
        ids = n + 1 - ids
    parent_ids = np.where(parents < 0, -1, ids[np.maximum(parents, 0)])
    xyz = rng.normal(size=(n, 3)) * 100.0
    radius = rng.uniform(0.1, 5.0, n)
    with open(path, "w") as f:
        f.write("#id type x y z radius parentID\n")
        for k in range(n):
            f.write(f"{ids[k]} 3 {xyz[k, 0]!r} {xyz[k, 1]!r} {xyz[k, 2]!r} {radius[k]!r} {parent_ids[k]}\n")
    return dict(zip(ids.tolist(), parent_ids.tolist()))


def peer_load(path):
    table = np.loadtxt(path, comments="#", ndmin=2)
    graph = nx.DiGraph()
    graph.add_nodes_from(table[:, 0].astype(np.int64).tolist())
    ids = set(table[:, 0].astype(np.int64).tolist())
    graph.add_edges_from((int(p), int(i)) for i, p in zip(table[:, 0], table[:, 6]) if int(p) in ids)
    return graph


def check(folder, path, parents):
    out = os.path.join(folder, "saved.swc")
    t.ZSwc(path).save(out)
    saved = np.loadtxt(out, comments="#", ndmin=2)
    assert {int(i): int(p) for i, p in zip(saved[:, 0], saved[:, 6])} == parents
    graph = peer_load(path)
    assert {i: next(iter(graph.predecessors(i)), -1) for i in graph.nodes} == parents


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    args = parser.parse_args()
    n, repeats = (2000, 1) if args.quick else (100000, 5)
    print(f"{'operation':<16} {'nodes':<8} {'vorn ms':>10} {'peer':<16} {'peer ms':>10} {'ratio':>8}")
    with tempfile.TemporaryDirectory() as folder:
        for order in ("ascending", "descending"):
            path = os.path.join(folder, f"{order}.swc")
            parents = write_tree(path, n, order == "descending")
            check(folder, path, parents)
            vorn_ms, peer_ms = median_ms(lambda: t.ZSwc(path), lambda: peer_load(path), repeats)
            print(f"{'load ' + order:<16} {n:<8} {vorn_ms:10.1f} {'loadtxt+networkx':<16} {peer_ms:10.1f} "
                  f"{peer_ms / vorn_ms:8.2f}", flush=True)
    print("ratio: peer ms / vorn ms (above 1: vorn is faster)")


if __name__ == "__main__":
    main()

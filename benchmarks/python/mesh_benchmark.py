#!/usr/bin/python3
"""Speed and peak memory of the mesh label image and the mesh builders side by side with VTK.

toLabelImg: 147 spheres (resolution 16, apart from each other) into a 100^3 label image, and one
sphere (radius 0.4 N, resolution 32) into an N^3 image; the peer fills the same surface on the same
grid with vtkPolyDataToImageStencil (VTK's default threads; ours on all cores). Both are first
checked to give the same voxels. createPunctaMesh: 10,000 spheres of resolution 8 (500,000 vertices,
2.88 million indices); the peer takes one vtkSphereSource and tiles it with NumPy (translated and
scaled per punctum). createSwcMesh: random trees of 1,000, 10,000 and 100,000 nodes; the peer column
is the time and memory of loading the same tree (ZSwc), and the last columns give the time per node
(us) and the memory per node (KB), which stay level when the cost grows linearly with the tree.
Each side runs in a child process of its own, so its peak memory is its own: the rows print the
time (ms, median of the repeats), the growth of the peak resident size over the state before the
work (MB) and the ratios peer / vorn (above 1: vorn is faster or smaller). Run with PYTHONPATH
pointing at the built module (build/python). --quick: small sizes, one repeat (the smoke run).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

import vtk  # noqa: E402
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy  # noqa: E402


def sphere_mesh(n):
    c = n / 2.0
    return t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(c + 0.31, c + 0.17, c + 0.23, 0.4 * n)]), 32)


def spheres_apart(count, n):
    """`count` spheres on a grid of cells in an n^3 box, each inside its own cell."""
    rng = np.random.default_rng(3)
    side = int(np.ceil(count ** (1 / 3)))
    cell = n / side
    out = []
    for k in range(count):
        i, j, l = k % side, (k // side) % side, k // (side * side)
        r = rng.uniform(0.25, 0.4) * cell
        jitter = rng.uniform(-0.05, 0.05, 3) * cell
        out.append(t.ZPunctum(float((i + 0.5) * cell + jitter[0]), float((j + 0.5) * cell + jitter[1]),
                              float((l + 0.5) * cell + jitter[2]), float(r)))
    return t.ZMesh.createPunctaMesh(t.ZPuncta(out), 16)


def surface_of(mesh):
    pd = vtk.vtkPolyData()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(mesh.vertices, deep=True))
    pd.SetPoints(points)
    cells = vtk.vtkCellArray()
    offsets = np.arange(0, len(mesh.indices) + 1, 3, dtype=np.int64)
    cells.SetData(numpy_to_vtk(offsets, deep=True), numpy_to_vtk(mesh.indices.astype(np.int64), deep=True))
    pd.SetPolys(cells)
    return pd


def vtk_stencil(surface, n):
    """The surface filled on the voxel grid of n^3 voxels (or of the (width, height, depth) n) by
    vtkPolyDataToImageStencil: 1 inside, 0 outside, as a (z, y, x) array."""
    w, h, d = n if isinstance(n, tuple) else (n, n, n)
    stencil = vtk.vtkPolyDataToImageStencil()
    stencil.SetInputData(surface)
    stencil.SetOutputOrigin(0, 0, 0)
    stencil.SetOutputSpacing(1, 1, 1)
    stencil.SetOutputWholeExtent(0, w - 1, 0, h - 1, 0, d - 1)
    image = vtk.vtkImageData()
    image.SetDimensions(w, h, d)
    image.AllocateScalars(vtk.VTK_UNSIGNED_CHAR, 1)
    image.GetPointData().GetScalars().Fill(0)
    fill = vtk.vtkImageStencil()
    fill.SetInputData(image)
    fill.SetStencilConnection(stencil.GetOutputPort())
    fill.ReverseStencilOn()
    fill.SetBackgroundValue(1)
    fill.Update()
    return vtk_to_numpy(fill.GetOutput().GetPointData().GetScalars()).reshape(d, h, w)


def random_puncta(count):
    rng = np.random.default_rng(0)
    return rng.uniform(0, 500, size=(count, 3)), rng.uniform(1, 4, count)


def vtk_tiled_spheres(xyz, r):
    """One sphere source's points and triangles, translated and scaled per punctum with NumPy."""
    source = vtk.vtkSphereSource()
    source.SetThetaResolution(8)
    source.SetPhiResolution(8)
    source.LatLongTessellationOff()
    source.Update()
    out = source.GetOutput()
    unit = vtk_to_numpy(out.GetPoints().GetData()).astype(np.float64)
    triangles = vtk_to_numpy(out.GetPolys().GetConnectivityArray())
    vertices = (xyz[:, None, :] + r[:, None, None] * unit[None]).astype(np.float32).reshape(-1, 3)
    indices = (triangles[None, :] + (np.arange(len(xyz)) * len(unit))[:, None]).astype(np.uint32).ravel()
    return vertices, indices


def write_tree(n, path):
    """A soma and a random tree of n nodes: chains that branch with probability 0.1 per node."""
    rng = np.random.default_rng(1)
    parents = np.arange(-1, n - 1)  # node i + 1 hangs from node i, or from an earlier random node
    branch = rng.random(n) < 0.1
    parents[branch] = (rng.random(branch.sum()) * np.arange(n)[branch]).astype(np.int64)
    steps = rng.normal(0, 2, (n, 3))
    pos = np.zeros((n + 1, 3))
    for i in range(1, n):
        pos[i + 1] = pos[parents[i] + 1] + steps[i]
    radius = rng.uniform(0.5, 1.5, n)
    with open(path, "w") as f:
        f.write("1 1 0 0 0 5 -1\n")
        for i in range(1, n):
            f.write("%d 3 %.3f %.3f %.3f %.3f %d\n" % (i + 1, *pos[i + 1], radius[i], parents[i] + 1))


def child(case, side, size, repeats):
    """Runs one side in this process; prints its median ms and peak growth in MB as JSON."""
    if case == "label":
        mesh = sphere_mesh(size)
        surface = surface_of(mesh)
        work = (lambda: mesh.toLabelImg(size, size, size)) if side == "vorn" else (lambda: vtk_stencil(surface, size))
    elif case == "spheres":
        mesh = spheres_apart(147, size)
        surface = surface_of(mesh)
        work = (lambda: mesh.toLabelImg(size, size, size)) if side == "vorn" else (lambda: vtk_stencil(surface, size))
    elif case == "puncta":
        xyz, r = random_puncta(size)
        puncta = t.ZPuncta([t.ZPunctum(*map(float, p), float(q)) for p, q in zip(xyz, r)])
        work = (lambda: t.ZMesh.createPunctaMesh(puncta, 8)) if side == "vorn" else (lambda: vtk_tiled_spheres(xyz, r))
    else:
        folder = tempfile.TemporaryDirectory()
        path = os.path.join(folder.name, "tree.swc")
        write_tree(size, path)
        swc = t.ZSwc(path)
        work = (lambda: t.ZMesh.createSwcMesh(swc)) if side == "vorn" else (lambda: t.ZSwc(path))
    if case == "puncta":
        work()  # the first call makes the sphere's template
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = work()
        times.append((time.perf_counter() - start) * 1000.0)
        del result
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"ms": float(np.median(times)), "mb": (peak - before) / 1024.0}))


def run_child(case, side, size, repeats):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", case, side, str(size), str(repeats)],
                         check=True, capture_output=True, text=True, env=os.environ).stdout
    return json.loads(out.strip().splitlines()[-1])


def check(n, count):
    for mesh in (sphere_mesh(n), spheres_apart(147, n)):
        assert np.array_equal(mesh.toLabelImg(n, n, n).data[0][0], vtk_stencil(surface_of(mesh), n))
    xyz, r = random_puncta(count)
    ours = t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(*map(float, p), float(q)) for p, q in zip(xyz, r)]), 8)
    vertices, indices = vtk_tiled_spheres(xyz, r)
    assert ours.vertices.shape == vertices.shape and ours.indices.shape == indices.shape


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        case, side, size, repeats = args.child
        child(case, side, int(size), int(repeats))
        return
    if args.quick:
        n, grid, count, trees, repeats = 32, 40, 200, (300, 1000), 1
    else:
        n, grid, count, trees, repeats = 256, 100, 10000, (1000, 10000, 100000), 5
    check(min(n, 48), min(count, 500))
    print(f"{'operation':<26} {'vorn ms':>9} {'vorn MB':>8} {'peer':<26} {'peer ms':>9} {'peer MB':>8} "
          f"{'time':>6} {'memory':>7}")
    rows = [("spheres", grid, f"toLabelImg 147 spheres {grid}^3", "vtkPolyDataToImageStencil"),
            ("label", n, f"toLabelImg {n}^3", "vtkPolyDataToImageStencil"),
            ("puncta", count, f"createPunctaMesh {count}", "vtkSphereSource + NumPy")]
    rows += [("tree", size, f"createSwcMesh {size} nodes", "ZSwc load") for size in trees]
    for case, size, label, peer in rows:
        ours = run_child(case, "vorn", size, repeats if case != "tree" or size < 100000 else 3)
        theirs = run_child(case, "peer", size, repeats)
        memory = theirs["mb"] / ours["mb"] if ours["mb"] > 0 else float("inf")
        line = (f"{label:<26} {ours['ms']:9.1f} {ours['mb']:8.1f} {peer:<26} {theirs['ms']:9.1f} {theirs['mb']:8.1f} "
                f"{theirs['ms'] / ours['ms']:6.2f} {memory:7.2f}")
        if case == "tree":
            line += f"   per node: {1000 * ours['ms'] / size:6.1f} us {1024 * ours['mb'] / size:6.2f} KB"
        print(line, flush=True)
    print("ratios: peer / vorn (above 1: vorn is faster, or needs less memory)")


if __name__ == "__main__":
    main()
